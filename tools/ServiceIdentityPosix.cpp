// The service's identity, as its unit gives it (User=, RuntimeDirectory=,
// XDG_CONFIG_HOME in Environment=).
#include "tools/ServiceIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr const char* kServiceUser = "kelvimoran";
constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
constexpr const char* kServiceRuntimeDirectory = "/run/kelvimoran";
constexpr const char* kConfigVariable = "XDG_CONFIG_HOME";
constexpr const char* kServiceConfigDirectory = "/var/lib/kelvimoran";

/// Sets name to value and returns its former value.
std::optional<std::string> Replace(const char* name, const char* value) {
  std::optional<std::string> saved;
  if (const char* old = std::getenv(name))
    saved = old;
  setenv(name, value, 1);
  return saved;
}

void Restore(const char* name, const std::optional<std::string>& saved) {
  if (saved)
    setenv(name, saved->c_str(), 1);
  else
    unsetenv(name);
}

} // namespace

std::optional<uid_t> ServiceUser() {
  const passwd* service = getpwnam(kServiceUser);
  if (!service || service->pw_uid == 0)
    return std::nullopt;
  return service->pw_uid;
}

TServiceIdentity::TServiceIdentity(uid_t service)
    : SavedRuntime(Replace(kRuntimeVariable, kServiceRuntimeDirectory)),
      SavedConfig(Replace(kConfigVariable, kServiceConfigDirectory)) {
  Switched = seteuid(service) == 0;
}

TServiceIdentity::~TServiceIdentity() {
  // Should root's identity not come back, the tool goes on as the less
  // privileged service user, which can still post to the service.
  if (Switched && seteuid(0) != 0)
    Switched = false;
  Restore(kRuntimeVariable, SavedRuntime);
  Restore(kConfigVariable, SavedConfig);
}
