// Trusting the local CA where this machine's browsers look, and taking that
// trust back.
#pragma once

#include <ostream>

class TLocalCA;

/// Adds ca to (install) or removes it from (uninstall) every trust store
/// of this platform that the tool can reach, one line per store on out for
/// what was done and on err for what could not be. True when at least one
/// store holds (install) or no longer holds (uninstall) the CA.
bool TrustCa(const TLocalCA& ca, bool install, std::ostream& out, std::ostream& err);
