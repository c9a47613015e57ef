// When the listener of a server whose peers accept for themselves adds a
// thread: a pure decision over counts and steady-clock times.
#pragma once

#include <cstdint>

/// What the listener knows when a connection is pending.
struct TIdGrowthInput {
  int64_t NowMs = 0;             // steady clock
  bool PeersMayAccept = false;   // peers take pending connections themselves
  bool ThreadWaiting = false;    // the manager holds a thread ready for work
  int32_t ListedPeers = 0;       // peers serving a connection
  int32_t RecentPeerAccepts = 0; // connections peers took within kDrainWindow
  bool AnyStalled = false;       // a listed peer has waited for its request, or
                                 // served one, longer than kStallWindow
  int64_t GrowthClockMs = 0;     // growth credit used up to this time
};

/// Accept the pending connection now (a thread may be made for it), or
/// leave it to the peers until PauseUntilMs.
struct TIdGrowthDecision {
  bool Accept = true;
  int64_t PauseUntilMs = 0;  // when !Accept
  int64_t GrowthClockMs = 0; // the credit clock to keep for the next decision
};

/// Peers that keep up (enough of them, none stalled) drain the queue
/// without more threads: while they are visibly taking connections the
/// listener leaves them alone, and otherwise it adds at most one thread per
/// kGrowthPause ms, counted on the steady clock with a short burst allowance,
/// so the rate holds whatever a platform's sleep granularity is. A thread
/// waiting for work, or any stalled peer, lets every connection through.
TIdGrowthDecision DecideGrowth(const TIdGrowthInput& in);

constexpr int32_t kDrainWindow = 20;  // ms
constexpr int32_t kStallWindow = 50;  // ms
constexpr int32_t kGrowthPause = 1;   // ms per thread added while peers keep up
constexpr int32_t kGrowthBurst = 4;   // threads that may be added at once
constexpr int32_t kDrainingPeers = 4; // peers (and accepts) that count as keeping up
