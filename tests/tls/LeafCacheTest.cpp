// The leaf cache: one certificate per host, minted once while cached, the
// least recently used host dropped when full; safe from many threads.
#include "tls/LeafCache.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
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

// Under a clock that the test moves: a leaf is the same until less than a
// third of its life is left, then a fresh one valid at that time; leaves cut
// short by the CA's end are not minted again for nothing.
TEST_F(LeafCacheTest, LeavesAreRenewedByTheClock) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const std::time_t start = std::time(nullptr);
  std::atomic<std::time_t> now{start};
  TLeafCache cache(*CA, Key.get(), 8, [&now] { return now.load(); });
  const std::shared_ptr<X509> first = cache.ForHost("a.example");
  const std::shared_ptr<X509> firstDefault = cache.ForDefault();
  struct Step {
    std::time_t Day;
    bool Renewed;
  };
  for (const Step& step : {Step{30, false}, Step{58, false}, Step{60, true}}) {
    now = start + step.Day * kDay;
    EXPECT_EQ(cache.ForHost("a.example") != first, step.Renewed) << step.Day;
    EXPECT_EQ(cache.ForDefault() != firstDefault, step.Renewed) << step.Day;
  }
  // Long after expiry (the cache was not asked meanwhile).
  now = start + 400 * kDay;
  const size_t minted = cache.Minted();
  for (const std::shared_ptr<X509>& leaf : {cache.ForHost("a.example"), cache.ForDefault()}) {
    EXPECT_LE(NotBeforeOf(leaf.get()), now.load());
    EXPECT_GT(NotAfterOf(leaf.get()), now.load() + 80 * kDay);
  }
  EXPECT_EQ(cache.Minted(), minted + 2);

  // Near the CA's end a leaf ends with it, and stays the same to the end.
  now = CA->NotAfter() - 10 * kDay;
  const std::shared_ptr<X509> late = cache.ForHost("late.example");
  EXPECT_EQ(NotAfterOf(late.get()), CA->NotAfter());
  const size_t lateMinted = cache.Minted();
  for (std::time_t day : {9, 2, -1}) {
    now = CA->NotAfter() - day * kDay;
    EXPECT_EQ(cache.ForHost("late.example"), late) << day;
  }
  EXPECT_EQ(cache.Minted(), lateMinted);
}

TEST_F(LeafCacheTest, CaExpiryIsNoticedWithinAYear) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const std::time_t end = CA->NotAfter();
  EXPECT_NEAR(static_cast<double>(end - std::time(nullptr)), 3650.0 * kDay, 2.0 * kDay);
  EXPECT_EQ(CA->ExpiryNotice(std::time(nullptr)), "");
  EXPECT_EQ(CA->ExpiryNotice(end - 366 * kDay), "");
  const std::string soon = CA->ExpiryNotice(end - 300 * kDay);
  EXPECT_EQ(soon.rfind("the CA expires on 20", 0), 0u) << soon;
  EXPECT_EQ(CA->ExpiryNotice(end + kDay).rfind("the CA expired on 20", 0), 0u);
}

// Mints for distinct hosts run at once, with no lock between them: every
// leaf verifies for its own host.
TEST_F(LeafCacheTest, SixteenThreadsMintAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  TLeafCache cache(*CA, Key.get(), kThreads * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::shared_ptr<X509>> leaves(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads)
          std::this_thread::yield();
        leaves[t] =
            cache.ForHost("r" + std::to_string(round) + "-t" + std::to_string(t) + ".example");
      });
    for (std::thread& t : threads)
      t.join();
    for (int t = 0; t < kThreads; ++t) {
      const std::string host = "r" + std::to_string(round) + "-t" + std::to_string(t) + ".example";
      ASSERT_NE(leaves[t], nullptr) << host;
      EXPECT_TRUE(VerifiesFor(leaves[t].get(), *CA, host)) << host;
    }
  }
  EXPECT_EQ(cache.Minted(), static_cast<size_t>(kThreads * kRounds));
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
