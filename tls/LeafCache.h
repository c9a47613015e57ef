// Per-host leaf certificates, minted on first use, minted again before they
// run out, and kept in a bounded least-recently-used cache.
#pragma once

#include "tls/LocalCA.h"

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

/// Thread safe: handshakes on many peer threads ask at once, and mints for
/// different hosts run side by side.
class TLeafCache {
public:
  static constexpr size_t kDefaultCapacity = 1024;

  /// Leaves are signed by ca for key (one key for every host); clock says
  /// when they are due for renewal.
  TLeafCache(const TLocalCA& ca, EVP_PKEY* key, size_t capacity = kDefaultCapacity,
             TCertClock clock = SystemCertTime);

  /// The certificate for the canonical host name, minted on a miss or when
  /// less than a third of its validity is left; the least recently used host
  /// drops out when the cache is full.
  std::shared_ptr<X509> ForHost(const std::string& host);
  /// The certificate for clients that name no host or an address: localhost
  /// and 127.0.0.1, renewed in the same way.
  std::shared_ptr<X509> ForDefault();

  size_t Size() const;
  size_t Capacity() const { return FCapacity; }
  /// Certificates minted so far (misses and renewals).
  size_t Minted() const;

private:
  using TOrder = std::list<std::string>; // front: most recently used
  struct TLeaf {
    std::shared_ptr<X509> Cert;
    std::time_t RenewAt = 0; // from then on it is minted again (never when capped by the CA)
  };
  struct TEntry {
    TLeaf Leaf;
    TOrder::iterator Position;
  };

  TLeaf Mint(const std::string& host) const;
  /// Whether leaf must be minted again at now.
  static bool Due(const TLeaf& leaf, std::time_t now);

  const TLocalCA& CA;
  EVP_PKEY* Key; // not owned
  const size_t FCapacity;
  const TCertClock Clock;
  mutable std::mutex Lock;
  TOrder Order;                                    // guarded by Lock
  std::unordered_map<std::string, TEntry> Entries; // guarded by Lock
  TLeaf Default;                                   // guarded by Lock
  size_t MintedCount = 0;                          // guarded by Lock
};
