// On Linux kelvimoran is a system service: systemd starts it with the
// machine, so there is no start at log-on to register.
#include "tools/Autostart.h"

namespace {

constexpr const char* kNoLogOnStart =
    "on Linux kelvimoran runs as the system service kelvimoran.service, started with the "
    "machine; use systemctl enable|disable kelvimoran";

} // namespace

std::string AutostartCommand(const std::string& directory) { return directory + "kelvimoran"; }

bool SetAutostart(const std::string&, std::string& error) {
  error = kNoLogOnStart;
  return false;
}

bool ClearAutostart(bool& removed, std::string& error) {
  removed = false;
  error = kNoLogOnStart;
  return false;
}

bool ReadAutostart(std::string&, std::string& error) {
  error = kNoLogOnStart;
  return false;
}
