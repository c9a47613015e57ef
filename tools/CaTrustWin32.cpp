// Windows: the current user's Root store.
#include "tools/CaTrust.h"

#include "tls/CaStore.h"
#include "tls/LocalCA.h"

bool TrustCa(const TLocalCA& ca, bool install, std::ostream& out, std::ostream& err) {
  std::string error;
  // Both directions pass the same DER bytes. On failure only the call's error text is printed and
  // false is returned.
  bool done = install ? InstallRootCertificate(ca.CertificateDer(), error)
                      : UninstallRootCertificate(ca.CertificateDer(), error);
  if (!done) {
    err << "kelvimoran-ctl: the user's Root store: " << error << "\n";
    return false;
  }
  out << "kelvimoran-ctl: the local CA is " << (install ? "trusted" : "no longer trusted")
      << " by this user\n";
  return true;
}
