// The pool-growth decision of the listener.
#include "net/IdPoolGrowth.h"

#include <algorithm>

TIdGrowthDecision DecideGrowth(const TIdGrowthInput& in) {
  TIdGrowthDecision out;
  out.GrowthClockMs = in.GrowthClockMs;
  const bool keepUp =
      in.PeersMayAccept && !in.ThreadWaiting && !in.AnyStalled && in.ListedPeers >= kDrainingPeers;
  if (!keepUp)
    return out; // the connection needs a thread (or gets a waiting one)
  if (in.RecentPeerAccepts >= kDrainingPeers) {
    // The peers are taking the pending connections right now.
    out.Accept = false;
    out.PauseUntilMs = in.NowMs + kGrowthPause;
    return out;
  }
  // Credit accrues one thread per kGrowthPause, at most kGrowthBurst ahead.
  const int64_t burstMs = int64_t{kGrowthBurst} * kGrowthPause;
  const int64_t clock = std::max(in.GrowthClockMs, in.NowMs - burstMs);
  if (clock > in.NowMs) {
    out.Accept = false;
    out.PauseUntilMs = clock;
    return out;
  }
  out.GrowthClockMs = clock + kGrowthPause;
  return out;
}
