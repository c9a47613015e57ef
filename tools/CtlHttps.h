// kelvimoran-ctl's HTTPS commands: the local CA of the responder it controls
// (export; install and uninstall in the platform's trust stores) and the
// HTTPS lines of status.
#pragma once

#include <ostream>
#include <string>

/// "ca export|install|uninstall": the exit code (0 done, 1 failed, with the
/// reason on err).
int RunCaCommand(const std::string& what, std::ostream& out, std::ostream& err);

/// The status lines about HTTPS when option.ini in directory asks for it
/// (HTTPS=1): whether 127.0.0.1:443 answers with a certificate of the local
/// CA, and if not, why; and when the CA ends within a year. Empty when HTTPS
/// is not asked for.
std::string HttpsStatus(const std::string& directory);
