// The leaf certificate cache.
#include "tls/LeafCache.h"

#include <openssl/x509.h>

#include <limits>

TLeafCache::TLeafCache(const TLocalCA& ca, EVP_PKEY* key, size_t capacity, TCertClock clock)
    : CA(ca), Key(key), FCapacity(capacity < 1 ? 1 : capacity), Clock(std::move(clock)) {}

TLeafCache::TLeaf TLeafCache::Mint(const std::string& host) const {
  // An empty host stands for the default certificate.
  const std::time_t now = Clock();
  TX509Ptr cert = host.empty() ? CA.IssueLeaf({"localhost"}, {"127.0.0.1"}, Key, now)
                               : CA.IssueLeaf({host}, {}, Key, now);
  TLeaf leaf;
  const std::time_t from = NotBeforeOf(cert.get());
  const std::time_t until = NotAfterOf(cert.get());
  // A leaf cut short by the CA's own end gains nothing from a new mint.
  leaf.RenewAt =
      until < CA.NotAfter() ? until - (until - from) / 3 : std::numeric_limits<std::time_t>::max();
  leaf.Cert.reset(cert.release(), X509_free);
  return leaf;
}

bool TLeafCache::Due(const TLeaf& leaf, std::time_t now) { return now >= leaf.RenewAt; }

std::shared_ptr<X509> TLeafCache::ForDefault() {
  {
    std::lock_guard<std::mutex> g(Lock);
    if (Default.Cert && !Due(Default, Clock()))
      return Default.Cert;
  }
  TLeaf leaf = Mint(std::string());
  std::lock_guard<std::mutex> g(Lock);
  ++MintedCount;
  if (!Default.Cert || Due(Default, Clock()))
    Default = std::move(leaf);
  return Default.Cert;
}

std::shared_ptr<X509> TLeafCache::ForHost(const std::string& host) {
  {
    std::lock_guard<std::mutex> g(Lock);
    auto it = Entries.find(host);
    if (it != Entries.end() && !Due(it->second.Leaf, Clock())) {
      Order.splice(Order.begin(), Order, it->second.Position);
      return it->second.Leaf.Cert;
    }
  }
  // Signed outside the lock so that handshakes for cached hosts never wait
  // on a mint, and mints for different hosts run at once; two first
  // handshakes for one host may both mint, one is kept.
  TLeaf leaf = Mint(host);
  std::lock_guard<std::mutex> g(Lock);
  ++MintedCount;
  auto it = Entries.find(host);
  if (it != Entries.end()) {
    Order.splice(Order.begin(), Order, it->second.Position);
    if (Due(it->second.Leaf, Clock()))
      it->second.Leaf = std::move(leaf);
    return it->second.Leaf.Cert;
  }
  if (Entries.size() >= FCapacity) {
    Entries.erase(Order.back());
    Order.pop_back();
  }
  Order.push_front(host);
  Entries.emplace(host, TEntry{std::move(leaf), Order.begin()});
  return Entries.at(host).Leaf.Cert;
}

size_t TLeafCache::Size() const {
  std::lock_guard<std::mutex> g(Lock);
  return Entries.size();
}

size_t TLeafCache::Minted() const {
  std::lock_guard<std::mutex> g(Lock);
  return MintedCount;
}
