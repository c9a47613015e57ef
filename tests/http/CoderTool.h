// Runs a command-line tool of the host for tests that compare with it.
#pragma once

#include <string>

/// Runs command through the shell and returns its exit status; -1 when
/// commands cannot be run on this platform.
int RunTool(const std::string& command);
