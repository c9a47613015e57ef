// The leaf certificate cache.
#include "tls/LeafCache.h"

#include <openssl/x509.h>

TLeafCache::TLeafCache(const TLocalCA& ca, EVP_PKEY* key, size_t capacity)
    : CA(ca), Key(key), CapacityValue(capacity < 1 ? 1 : capacity) {}

std::shared_ptr<X509> TLeafCache::ForHost(const std::string& host) {
  {
    std::lock_guard<std::mutex> g(Lock);
    auto it = Entries.find(host);
    if (it != Entries.end()) {
      Order.splice(Order.begin(), Order, it->second.Position);
      return it->second.Cert;
    }
  }
  // Signed outside the lock so that handshakes for cached hosts never wait
  // on a mint; two first handshakes for one host may both mint, one is kept.
  std::shared_ptr<X509> cert;
  {
    std::lock_guard<std::mutex> mint(MintLock);
    cert.reset(CA.IssueLeaf({host}, {}, Key).release(), X509_free);
  }
  std::lock_guard<std::mutex> g(Lock);
  ++MintedCount;
  auto it = Entries.find(host);
  if (it != Entries.end()) {
    Order.splice(Order.begin(), Order, it->second.Position);
    return it->second.Cert;
  }
  if (Entries.size() >= CapacityValue) {
    Entries.erase(Order.back());
    Order.pop_back();
  }
  Order.push_front(host);
  Entries.emplace(host, TEntry{cert, Order.begin()});
  return cert;
}

size_t TLeafCache::Size() const {
  std::lock_guard<std::mutex> g(Lock);
  return Entries.size();
}

size_t TLeafCache::Minted() const {
  std::lock_guard<std::mutex> g(Lock);
  return MintedCount;
}
