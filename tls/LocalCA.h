// The local certificate authority: created once per user, never silently
// replaced, and the per-host leaf certificates it signs.
#pragma once

#include "net/IdException.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

/// The CA or a certificate could not be made, read or used.
class ELocalCAError : public EIdException {
public:
  using EIdException::EIdException;
};

struct TX509Free {
  void operator()(X509* x) const;
};
struct TKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;

/// A fresh ECDSA P-256 key.
TKeyPtr NewP256Key();

/// Seconds since the epoch as the certificate code sees them: the system's
/// clock, or a test's.
using TCertClock = std::function<std::time_t()>;
std::time_t SystemCertTime();
/// Start and end of cert's validity, in seconds since the epoch.
std::time_t NotBeforeOf(X509* cert);
std::time_t NotAfterOf(X509* cert);

/// The CA: its certificate and key. Immutable after loading, so thread safe.
class TLocalCA {
public:
  static constexpr const char* kFileName = "ca.pem";

  /// Loads the CA from file, first creating it (an ECDSA P-256 key and a
  /// ten-year self-signed certificate) when no file exists and create is
  /// true. A file that is unreadable or corrupt raises ELocalCAError with the
  /// reason and is left as it is: the user trusted that CA.
  static std::unique_ptr<TLocalCA> LoadOrCreate(const std::string& file, bool create = true);
  /// The CA file in the user's CA folder; ELocalCAError when there is none.
  static std::string DefaultFile();

  ~TLocalCA();

  X509* Certificate() const { return Cert.get(); }
  std::string CertificatePem() const;
  std::string CertificateDer() const;

  /// End of the CA's validity, in seconds since the epoch.
  std::time_t NotAfter() const;
  /// Empty while the CA has more than a year left at now; otherwise one line
  /// saying when it expires or expired.
  std::string ExpiryNotice(std::time_t now) const;

  /// A server certificate for the names (DNS names and IP literals), with
  /// key as its key: CA:FALSE, serverAuth, valid from a day before now for
  /// at most 90 days and never beyond the CA. The names are in the subject
  /// alternative names; the first is also the subject's CN when it fits a
  /// CN (64 bytes), and longer names go without one. Thread safe.
  TX509Ptr IssueLeaf(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips,
                     EVP_PKEY* key, std::time_t now = SystemCertTime()) const;

private:
  TLocalCA(TX509Ptr cert, TKeyPtr key);
  static std::string Create();

  TX509Ptr Cert;
  TKeyPtr Key;
};
