// The leaf cache: one certificate per host, minted once while cached, the
// least recently used host dropped when full; safe from many threads.
#include "tls/LeafCache.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class LeafCacheTest : public ::testing::Test {
protected:
  TTempFolder Dir{"cache"};
  std::unique_ptr<TLocalCA> CA = TLocalCA::LoadOrCreate(Dir.File("ca.pem"));
  TKeyPtr Key = NewP256Key();
};

TEST_F(LeafCacheTest, HitsReuseMissesMintForExactlyThatHost) {
  TLeafCache cache(*CA, Key.get(), 8);
  std::shared_ptr<X509> a = cache.ForHost("a.example");
  EXPECT_EQ(cache.ForHost("a.example"), a);
  EXPECT_EQ(cache.Minted(), 1u);
  std::shared_ptr<X509> b = cache.ForHost("b.example");
  EXPECT_NE(a, b);
  EXPECT_TRUE(VerifiesFor(a.get(), *CA, "a.example"));
  EXPECT_FALSE(VerifiesFor(a.get(), *CA, "b.example"));
  EXPECT_TRUE(VerifiesFor(b.get(), *CA, "b.example"));
}

TEST_F(LeafCacheTest, LeastRecentlyUsedHostGoesFirst) {
  TLeafCache cache(*CA, Key.get(), 3);
  for (const char* host : {"a", "b", "c"})
    cache.ForHost(host);
  cache.ForHost("a"); // now b is the least recently used
  cache.ForHost("d");
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Minted(), 4u);
  for (const char* host : {"a", "c", "d"})
    cache.ForHost(host);
  EXPECT_EQ(cache.Minted(), 4u) << "a, c and d stayed";
  cache.ForHost("b");
  EXPECT_EQ(cache.Minted(), 5u) << "b was dropped";
  EXPECT_EQ(cache.Size(), 3u);
}

TEST_F(LeafCacheTest, ManyThreadsStayWithinTheBound) {
  TLeafCache cache(*CA, Key.get(), 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 40; ++i) {
        std::string host = "h" + std::to_string((i * 7 + t) % 24) + ".example";
        ASSERT_NE(cache.ForHost(host), nullptr);
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_LE(cache.Size(), 16u);
  EXPECT_GE(cache.Minted(), 24u);
}

} // namespace
