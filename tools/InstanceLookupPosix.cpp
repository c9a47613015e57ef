// The instance of the current user, else, for root, the system service's
// instance: it runs as its own system user with its own runtime directory,
// and the lookup for it runs with that user's effective identity and that
// directory, so it finds the service's windows as the service itself would.
// The instance accepts root's messages besides its own user's.
#include "tools/InstanceLookup.h"

#include "service/InstanceProtocol.h"
#include "tools/ServiceIdentity.h"

#include <unistd.h>

TWindowHandle FindInstance() {
  TWindowHandle own = FindWindowByClass(kInstanceClass);
  if (own != kNoWindow || geteuid() != 0)
    return own;
  std::optional<uid_t> service = ServiceUser();
  if (!service)
    return kNoWindow;
  TServiceIdentity identity(*service);
  return identity.Switched ? FindWindowByClass(kInstanceClass) : kNoWindow;
}
