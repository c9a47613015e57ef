// HTTPS commands of kelvimoran-ctl over the local CA and the TLS probe.
#include "tools/CtlHttps.h"

#include "net/IdStack.h"
#include "service/InstanceProtocol.h"
#include "shell/Profile.h"
#include "tls/CaStore.h"
#include "tls/LocalCA.h"
#include "tls/TlsProbe.h"

namespace {

constexpr int32_t kProbeTimeout = 3000;

} // namespace

int RunCaCommand(const std::string& what, std::ostream& out, std::ostream& err) {
  try {
    std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate(TLocalCA::DefaultFile());
    if (what == "export") {
      out << ca->CertificatePem();
      return 0;
    }
    std::string error;
    bool done = what == "install" ? InstallRootCertificate(ca->CertificateDer(), error)
                                  : UninstallRootCertificate(ca->CertificateDer(), error);
    if (!done) {
      err << "kelvimoran-ctl: ca " << what << ": " << error << "\n";
      return 1;
    }
    out << "kelvimoran-ctl: the local CA is "
        << (what == "install" ? "trusted" : "no longer trusted") << " by this user\n";
    return 0;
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
  try {
    // Never creates the CA: status only looks.
    std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate(TLocalCA::DefaultFile(), false);
    AcquireStack();
    try {
      why = ProbeTls("127.0.0.1", 443, "localhost", *ca, kProbeTimeout);
    } catch (const std::exception& e) {
      why = e.what();
    }
    ReleaseStack();
  } catch (const std::exception& e) {
    why = std::string("the local CA: ") + e.what();
  }
  if (why.empty())
    return "HTTPS is answering on 127.0.0.1:443\n";
  return "HTTPS is not answering: " + why + "\n";
}
