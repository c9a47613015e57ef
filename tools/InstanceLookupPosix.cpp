// The instance of the current user, else, for root, the system service's
// instance: it runs as its own system user with its own runtime directory,
// and the lookup for it runs with that user's effective identity and that
// directory, so it finds the service's windows as the service itself would.
// The instance accepts root's messages besides its own user's.
#include "tools/InstanceLookup.h"

#include "service/InstanceProtocol.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// As in the service unit (User=, RuntimeDirectory=).
constexpr const char* kServiceUser = "kelvimoran";
constexpr const char* kServiceRuntimeDirectory = "/run/kelvimoran";
constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";

/// Takes the service user's effective user id and runtime directory for its
/// lifetime; root only.
class TServiceIdentity {
public:
  explicit TServiceIdentity(uid_t service) {
    if (const char* saved = std::getenv(kRuntimeVariable))
      SavedRuntime = saved;
    setenv(kRuntimeVariable, kServiceRuntimeDirectory, 1);
    Switched = seteuid(service) == 0;
  }
  ~TServiceIdentity() {
    // Should root's identity not come back, the tool goes on as the less
    // privileged service user, which can still post to the service.
    if (Switched && seteuid(0) != 0)
      Switched = false;
    if (SavedRuntime)
      setenv(kRuntimeVariable, SavedRuntime->c_str(), 1);
    else
      unsetenv(kRuntimeVariable);
  }
  TServiceIdentity(const TServiceIdentity&) = delete;
  TServiceIdentity& operator=(const TServiceIdentity&) = delete;
  bool Switched = false;

private:
  std::optional<std::string> SavedRuntime;
};

} // namespace

TWindowHandle FindInstance() {
  TWindowHandle own = FindWindowByClass(kInstanceClass);
  if (own != kNoWindow || geteuid() != 0)
    return own;
  const passwd* service = getpwnam(kServiceUser);
  if (!service || service->pw_uid == 0)
    return kNoWindow;
  TServiceIdentity identity(service->pw_uid);
  return identity.Switched ? FindWindowByClass(kInstanceClass) : kNoWindow;
}
