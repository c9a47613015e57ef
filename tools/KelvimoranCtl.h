// The companion program's commands: switch the pop-up closer through
// "option.ini" and message 1775, ask the running instance to re-read the
// option or to stop, tell whether it runs and what it has answered,
// register its start at log-on, and print the version.
#pragma once

#include <ostream>
#include <string>
#include <vector>

/// Runs one command (args without the program name); option.ini lies in
/// directory (ending in a separator). Returns the exit code: 0 done, 1
/// failed (the reason on err) or, for status, not running; 2 bad arguments.
int RunKelvimoranCtl(const std::vector<std::string>& args, const std::string& directory,
                     std::ostream& out, std::ostream& err);
