// The responder's statistics: the bounded top-k counter of host names, the
// host name taken from a Host header, counting from many threads at once, and
// the reply that carries them to kelvimoran-ctl.
#include "service/ResponderStats.h"
#include "service/TopNames.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using TCounts = std::vector<std::pair<std::string, uint64_t>>;

TEST(TopNamesTest, CountsExactlyWhileThereIsRoom) {
  // 64 slots is more room than the four distinct names need, so every count is exact.
  TTopNames top(64);
  for (const char* name : {"b", "a", "c", "a", "b", "a", "d"})
    top.Add(name);
  // Counts a=3, b=2, c=1, d=1. The tie between c and d goes to c by name.
  EXPECT_EQ(top.Top(3), (TCounts{{"a", 3}, {"b", 2}, {"c", 1}})) << "ties go by name";
  // Asking for more than exist returns all four names. Asking for 0 returns none.
  EXPECT_EQ(top.Top(10).size(), 4u);
  EXPECT_TRUE(top.Top(0).empty());
}

TEST(TopNamesTest, AFloodOfNamesStaysBoundedAndKeepsTheFrequentOnes) {
  struct TCase {
    size_t Capacity;
    int Distinct;
  };
  // The last case, 99 names in 100 slots, never overflows. The others push 30000 rare names
  // through much smaller tables.
  for (TCase c : {TCase{256, 30000}, TCase{4096, 30000}, TCase{100, 99}}) {
    SCOPED_TRACE(c.Capacity);
    TTopNames top(c.Capacity);
    for (int i = 0; i < c.Distinct; ++i) {
      // frequent.example is added at every tenth i and second.example at every twentieth, so each
      // beats any single rare name.
      if (i % 10 == 0) {
        top.Add("frequent.example");
        if (i % 20 == 0)
          top.Add("second.example");
      }
      top.Add("rare" + std::to_string(i) + ".example");
    }
    // The size bound is the capacity rounded up to a multiple of kShards.
    EXPECT_LE(top.Size(),
              (c.Capacity + TTopNames::kShards - 1) / TTopNames::kShards * TTopNames::kShards);
    TCounts two = top.Top(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].first, "frequent.example");
    // The count may not fall below the true count. For Distinct 99, the multiples of 10 from 0 to
    // 90 give (99+9)/10 = 10 additions.
    EXPECT_GE(two[0].second, static_cast<uint64_t>((c.Distinct + 9) / 10));
    EXPECT_EQ(two[1].first, "second.example");
  }
}

TEST(ResponderStatsTest, HostOfAHostHeader) {
  struct TCase {
    const char* Header;
    const char* Host;
  } cases[] = {
      {"ads.example.com", "ads.example.com"},
      {"Ads.Example.COM:8080", "ads.example.com"},
      {"example.com.", "example.com"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:80", "[::1]"},
      {"[FE80::1]", "[fe80::1]"},
      {"", ""},
      {":80", ""},
      {"bad host", ""},
      {"evil\x1b[2J.example", ""},
      {"a\nb", ""},
      {"[::1", ""},
      {"[zz]", ""},
  };
  // HostOf lower-cases, drops a port and a trailing dot, and keeps IPv6 brackets. Blanks, control
  // bytes, unclosed or non-hex brackets, or an empty host yield "".
  for (const TCase& c : cases)
    EXPECT_EQ(TResponderStats::HostOf(c.Header), c.Host) << c.Header;
  // A 254-byte name is rejected as too long.
  EXPECT_EQ(TResponderStats::HostOf(std::string(254, 'a')), "") << "longer than a host name";
}

TEST(ResponderStatsTest, ThreadsCountingAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  TResponderStats stats;
  std::vector<std::thread> threads;
  // 8 threads × 20000 = 160000 adds per counter. Odd t counts GET and even t counts HEAD, so each
  // gets 4 × 20000.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kEach; ++i) {
        stats.Add(TStat::BannersHttp);
        stats.Add(t % 2 ? TStat::RequestsGet : TStat::RequestsHead);
        // Both spellings reduce to shared.example, so the report holds a single host with all
        // 160000 adds.
        stats.AddHost(i % 2 ? "shared.example" : "Shared.Example:80");
      }
    });
  for (std::thread& t : threads)
    t.join();
  TStatsReport report = stats.Report();
  EXPECT_EQ(report.Count(TStat::BannersHttp), uint64_t{kThreads * kEach});
  EXPECT_EQ(report.Count(TStat::RequestsGet), uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(report.Count(TStat::RequestsHead), uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(report.Count(TStat::TlsCompleted), 0u);
  EXPECT_EQ(report.Hosts, (TCounts{{"shared.example", kThreads * kEach}}));
}

TEST(StatsProtocolTest, ReplyReadsBackAsWritten) {
  TStatsReport report;
  report.Started = 1797000000;
  report.Uptime = 93784;
  for (size_t i = 0; i < kStatCount; ++i)
    report.Counts[i] = i * 1000 + 7;
  report.Hosts = {{"a.example", 5}, {"b.example", 1}};
  TStatsReport back;
  // FormatStatsReply and ParseStatsReply must round-trip every counter, the times and the host
  // list unchanged.
  ASSERT_TRUE(ParseStatsReply(FormatStatsReply(report), back));
  EXPECT_EQ(back.Started, report.Started);
  EXPECT_EQ(back.Uptime, report.Uptime);
  for (size_t i = 0; i < kStatCount; ++i)
    EXPECT_EQ(back.Counts[i], report.Counts[i]) << kStatNames[i].Key;
  EXPECT_EQ(back.Hosts, report.Hosts);

  // A newer instance's keys are skipped; broken lines fail the whole reply.
  ASSERT_TRUE(ParseStatsReply("started 5\nfuture.key 9\nbanners.http 3\n", back));
  EXPECT_EQ(back.Started, 5);
  EXPECT_EQ(back.Count(TStat::BannersHttp), 3u);
  // The parse fails on a line with no newline, a missing or non-numeric value, a host line without
  // a count, a negative value, or a count above the uint64 range.
  for (const char* broken : {"started 5", "started\n", "started x\n", "host 3\n", "host x a\n",
                             "banners.http -1\n", "banners.http 99999999999999999999\n"})
    EXPECT_FALSE(ParseStatsReply(broken, back)) << broken;
}

} // namespace
