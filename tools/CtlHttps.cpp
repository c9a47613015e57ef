// HTTPS commands of kelvimoran-ctl over the local CA and the TLS probe.
#include "tools/CtlHttps.h"

#include "net/IdStack.h"
#include "service/InstanceProtocol.h"
#include "shell/Profile.h"
#include "tls/LocalCA.h"
#include "tls/TlsProbe.h"
#include "tools/CaTrust.h"
#include "tools/ResponderCa.h"

#include <filesystem>

namespace {

constexpr int32_t kProbeTimeout = 3000;

/// The socket stack for the lifetime of the object.
class TStackUse {
public:
  TStackUse() { AcquireStack(); }
  ~TStackUse() { ReleaseStack(); }
  TStackUse(const TStackUse&) = delete;
  TStackUse& operator=(const TStackUse&) = delete;
};

/// The CA of the responder this tool controls: the service's (see
/// LoadServiceCa), else the user's own. The user's own is made when missing
/// and create is true, except while 127.0.0.1:443 serves certificates (of
/// another CA, as the user has none): then the responder there is not the
/// user's, and a new CA would be one that no responder uses.
std::unique_ptr<TLocalCA> ResponderCa(bool create) {
  if (std::unique_ptr<TLocalCA> service = LoadServiceCa(create))
    return service;
  const std::string file = TLocalCA::DefaultFile();
  std::error_code ec;
  bool exists =
      std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found;
  std::unique_ptr<TLocalCA> own;
  if (exists || !create)
    own = TLocalCA::LoadOrCreate(file, false);
  if (create && !own) {
    std::string served;
    {
      TStackUse stack;
      served = ServedIssuer("127.0.0.1", 443, "localhost", kProbeTimeout);
    }
    if (!served.empty())
      throw ELocalCAError("127.0.0.1:443 serves certificates of another CA (" + served +
                          "), a responder that is not this user's; no CA was made. As root, "
                          "kelvimoran-ctl works with the service's CA");
  }
  if (!own)
    own = TLocalCA::LoadOrCreate(file, true);
  return own;
}

} // namespace

int RunCaCommand(const std::string& what, std::ostream& out, std::ostream& err) {
  try {
    std::unique_ptr<TLocalCA> ca = ResponderCa(true);
    if (what == "export") {
      out << ca->CertificatePem();
      return 0;
    }
    return TrustCa(*ca, what == "install", out, err) ? 0 : 1;
  } catch (const std::exception& e) {
    err << "kelvimoran-ctl: the local CA: " << e.what() << "\n";
    return 1;
  }
}

std::string HttpsStatus(const std::string& directory) {
  if (ReadProfileString(kOptionSection, kHttpsKey, kHttpsOff, directory + kOptionFileName, 3000) !=
      kHttpsOn)
    return {};
  std::string why;
  std::string note;
  try {
    // Never creates the CA: status only looks.
    std::unique_ptr<TLocalCA> ca = ResponderCa(false);
    note = ca->ExpiryNotice(std::time(nullptr));
    if (!note.empty())
      note += "\n";
    TStackUse stack;
    try {
      why = ProbeTls("127.0.0.1", 443, "localhost", *ca, kProbeTimeout);
    } catch (const std::exception& e) {
      why = e.what();
    }
  } catch (const std::exception& e) {
    why = std::string("the local CA: ") + e.what();
  }
  if (why.empty())
    return "HTTPS is answering on 127.0.0.1:443\n" + note;
  return "HTTPS is not answering: " + why + "\n" + note;
}
