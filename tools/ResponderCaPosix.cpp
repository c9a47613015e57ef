// Root's kelvimoran-ctl and the system service: the service's CA, read and
// made as the service user, so the folder's checks hold as they do for the
// service and a new CA belongs to the service.
#include "tools/ResponderCa.h"

#include "service/InstanceProtocol.h"
#include "shell/Window.h"
#include "tools/ServiceIdentity.h"

#include <unistd.h>

std::unique_ptr<TLocalCA> LoadServiceCa(bool create) {
  if (geteuid() != 0 || FindWindowByClass(kInstanceClass) != kNoWindow)
    return nullptr;
  std::optional<uid_t> service = ServiceUser();
  if (!service)
    return nullptr;
  TServiceIdentity identity(*service);
  if (!identity.Switched)
    throw ELocalCAError("cannot take the service user's identity");
  return TLocalCA::LoadOrCreate(TLocalCA::DefaultFile(), create);
}

const char* ServiceCaOwner() { return "the kelvimoran service"; }
