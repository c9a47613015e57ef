// kelvimoran-ctl block: routing ad hosts to the responder through a section
// of the system hosts file that the tool owns.
#pragma once

#include <ostream>
#include <string>
#include <vector>

/// Runs "block" with args (the words after it) on the hosts file at path;
/// "import -" reads standard input. Returns 0 done, 1 failed (the reason on
/// err; the file unchanged), 2 bad arguments.
int RunBlockCommand(const std::vector<std::string>& args, const std::string& path,
                    std::ostream& out, std::ostream& err);

/// The usage lines of block.
std::string BlockUsage();
