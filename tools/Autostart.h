// The start of kelvimoran at log-on of the current user (Windows: a value of
// the user's Run key in the registry).
#pragma once

#include <string>

/// The program name under which the start at log-on is registered.
constexpr const char* kAutostartName = "Kelvimoran";

/// The command that starts the kelvimoran executable in directory (ending
/// in a separator).
std::string AutostartCommand(const std::string& directory);
/// Registers command to run at log-on; false with the reason in error.
bool SetAutostart(const std::string& command, std::string& error);
/// Removes the registration; true when none is left. removed tells whether
/// there was one.
bool ClearAutostart(bool& removed, std::string& error);
/// The registered command; false when there is none (or none possible, with
/// the reason in error).
bool ReadAutostart(std::string& command, std::string& error);
