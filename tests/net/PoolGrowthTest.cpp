// The listener's pool-growth decision over tables of counts and times.
#include "net/IdPoolGrowth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fixed clock reading, so that expected pause times are exact sums. For example, "credit used
// up" expects a pause until kNow + 3 because its growth clock sits 3 ms ahead of now.
constexpr int64_t kNow = 100000;

// One row of the decision table; PauseUntilMs is compared only for rows that expect a refusal.
struct TGrowthCase {
  const char* Name;
  TIdGrowthInput In;
  bool Accept;
  int64_t PauseUntilMs; // when !Accept
};

// Baseline input where peers may accept, exactly kDrainingPeers are listed, and every other field
// is left at its default. Only the recent peer accepts and the growth clock vary between rows.
TIdGrowthInput KeepingUp(int32_t recentAccepts, int64_t growthClock) {
  TIdGrowthInput in;
  in.NowMs = kNow;
  in.PeersMayAccept = true;
  in.ListedPeers = kDrainingPeers;
  in.RecentPeerAccepts = recentAccepts;
  in.GrowthClockMs = growthClock;
  return in;
}

// Takes the input by value, so each row changes its own copy of a fresh baseline and no row leaks
// into the next.
template <class F> TIdGrowthInput With(TIdGrowthInput in, F change) {
  change(in);
  return in;
}

} // namespace

TEST(PoolGrowthTest, DecisionTable) {
  const std::vector<TGrowthCase> cases = {
      {"listener only", With(KeepingUp(8, kNow + 5), [](auto& in) { in.PeersMayAccept = false; }),
       true, 0},
      {"a thread waits for work",
       With(KeepingUp(8, kNow + 5), [](auto& in) { in.ThreadWaiting = true; }), true, 0},
      {"a stalled peer (silent client or slow send)",
       With(KeepingUp(8, kNow + 5), [](auto& in) { in.AnyStalled = true; }), true, 0},
      {"too few peers to keep up",
       With(KeepingUp(8, kNow + 5), [](auto& in) { in.ListedPeers = kDrainingPeers - 1; }), true,
       0},
      {"peers draining now", KeepingUp(kDrainingPeers, 0), false, kNow + kGrowthPause},
      {"one quick peer accept is not draining", KeepingUp(1, 0), true, 0},
      {"credit left", KeepingUp(0, kNow), true, 0},
      {"credit used up", KeepingUp(0, kNow + 3), false, kNow + 3},
  };
  // Each row is decided on its own input, with no state carried between rows.
  for (const TGrowthCase& c : cases) {
    const TIdGrowthDecision d = DecideGrowth(c.In);
    EXPECT_EQ(d.Accept, c.Accept) << c.Name;
    if (!c.Accept) {
      EXPECT_EQ(d.PauseUntilMs, c.PauseUntilMs) << c.Name;
    }
  }
}

// However late the listener comes back from a pause (a coarse platform
// sleep), the threads added follow the clock: a short burst, then one per
// kGrowthPause.
TEST(PoolGrowthTest, GrowthFollowsTheClockNotTheSleeps) {
  struct TStep {
    int64_t ElapsedMs; // since the first decision
    int Accepted;      // accepts allowed at that moment, in a row
  };
  // Run two shows that a 16 ms sleep earns only another burst, not credit piled up for the whole
  // gap. Run three shows that a second poll at the same moment gets nothing, and that 100 ms later
  // the credit is again capped at one burst.
  const std::vector<std::vector<TStep>> runs = {
      {{0, kGrowthBurst + 1}, {1, 1}, {2, 1}, {3, 1}},
      {{0, kGrowthBurst + 1}, {16, kGrowthBurst + 1}, {32, kGrowthBurst + 1}},
      {{0, kGrowthBurst + 1}, {1, 1}, {1, 0}, {100, kGrowthBurst + 1}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    int64_t clock = 0;
    for (const TStep& step : runs[r]) {
      int accepted = 0;
      // Polls at one moment until the decision refuses; the count is how many threads that moment
      // allowed.
      for (;;) {
        TIdGrowthInput in = KeepingUp(0, clock);
        in.NowMs = kNow + step.ElapsedMs;
        const TIdGrowthDecision d = DecideGrowth(in);
        // The returned clock is fed into the next decision; starting each poll from clock 0 would
        // allow a fresh burst every time.
        clock = d.GrowthClockMs;
        if (!d.Accept) {
          // A refusal must name a later time, or the listener would retry at once.
          EXPECT_GT(d.PauseUntilMs, in.NowMs) << "run " << r;
          break;
        }
        ++accepted;
        ASSERT_LE(accepted, 100) << "run " << r;
      }
      EXPECT_EQ(accepted, step.Accepted) << "run " << r << " at " << step.ElapsedMs << " ms";
    }
  }
}
