// Per-host leaf certificates, minted on first use and kept in a bounded
// least-recently-used cache.
#pragma once

#include "tls/LocalCA.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

/// Thread safe: handshakes on many peer threads ask at once.
class TLeafCache {
public:
  static constexpr size_t kDefaultCapacity = 1024;

  /// Leaves are signed by ca for key (one key for every host).
  TLeafCache(const TLocalCA& ca, EVP_PKEY* key, size_t capacity = kDefaultCapacity);

  /// The certificate for the canonical host name, minted on a miss; the
  /// least recently used host drops out when the cache is full.
  std::shared_ptr<X509> ForHost(const std::string& host);

  size_t Size() const;
  size_t Capacity() const { return CapacityValue; }
  /// Certificates minted so far (misses).
  size_t Minted() const;

private:
  using TOrder = std::list<std::string>; // front: most recently used
  struct TEntry {
    std::shared_ptr<X509> Cert;
    TOrder::iterator Position;
  };

  const TLocalCA& CA;
  EVP_PKEY* Key; // not owned
  const size_t CapacityValue;
  mutable std::mutex Lock;
  std::mutex MintLock;                             // one mint at a time: minting shares the CA key
  TOrder Order;                                    // guarded by Lock
  std::unordered_map<std::string, TEntry> Entries; // guarded by Lock
  size_t MintedCount = 0;                          // guarded by Lock
};
