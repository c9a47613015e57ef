// The roster of a server's peer threads: their states, slots, pins, eviction
// and the gate of calls into the server.
#include "net/IdPeerRoster.h"

#include "net/IdGlobal.h"
#include "net/IdTCPServer.h"

#include <algorithm>
#include <chrono>

// Keeps the books a server shares with its peer threads. These are a gate that counts calls into
// the server until it is detached, the connection slot counts, a gate for peers taking pending
// connections, and each peer's state and close pins. Counts and pins live under Lock, and Changed
// wakes all waiters whenever one of them drops. Peer states and the list live under the Peers
// lock, which is taken before Lock wherever both are held. A peer goes through List, MarkServing,
// Release and EndRetire in that order. ClosePeers pins connections so that Release waits until
// their close returns. The destructor destroys a connection still attached to a record.
TIdPeerLife::~TIdPeerLife() { DestroyAndClear(FConnection); }

// A call is counted only while a server is attached, so LeaveServer may follow only a non-null
// result, as TIdServerCall arranges.
TIdTCPServer* TIdPeerRoster::EnterServer() {
  std::lock_guard<std::mutex> g(Lock);
  if (Server)
    ++Calls;
  return Server;
}

void TIdPeerRoster::LeaveServer() {
  std::lock_guard<std::mutex> g(Lock);
  // Only the last call to leave wakes a DetachServer waiting for Calls to reach zero.
  if (--Calls == 0)
    Changed.notify_all();
}

bool TIdPeerRoster::DetachServer(int32_t limit) {
  std::unique_lock<std::mutex> g(Lock);
  // Clearing Server before waiting means no new call can enter, so Calls can only fall from here
  // on.
  Server = nullptr;
  auto left = [this] { return Calls == 0; };
  // A limit of zero or below waits without end and so always reports true.
  if (limit <= 0) {
    Changed.wait(g, left);
    return true;
  }
  return Changed.wait_for(g, std::chrono::milliseconds(limit), left);
}

bool TIdPeerRoster::TakeSlot(int32_t max) {
  std::lock_guard<std::mutex> g(Lock);
  // The check and the increment share one lock: with max 10 and Taken 9, two racing takers cannot
  // both pass, because the second sees 10 and gets false.
  if (Taken >= max)
    return false;
  ++Taken;
  return true;
}

void TIdPeerRoster::ReleaseSlot() {
  std::lock_guard<std::mutex> g(Lock);
  --Taken;
  // Freed only grows, so WaitForSlotFreed notices a release even when the slot is taken again
  // before the waiter runs.
  ++Freed;
  Changed.notify_all();
}

uint64_t TIdPeerRoster::SlotsFreed() {
  std::lock_guard<std::mutex> g(Lock);
  return Freed;
}

int32_t TIdPeerRoster::TakenSlots() {
  std::lock_guard<std::mutex> g(Lock);
  return Taken;
}

void TIdPeerRoster::Wake() {
  std::lock_guard<std::mutex> g(Lock);
  Changed.notify_all();
}

void TIdPeerRoster::OpenAccept(bool value) {
  std::lock_guard<std::mutex> g(Lock);
  MayAccept.store(value);
}

bool TIdPeerRoster::EnterAccept() {
  std::lock_guard<std::mutex> g(Lock);
  if (!MayAccept.load())
    return false;
  ++Accepting;
  return true;
}

void TIdPeerRoster::LeaveAccept() {
  std::lock_guard<std::mutex> g(Lock);
  if (--Accepting == 0)
    Changed.notify_all();
}

void TIdPeerRoster::CloseAccept() {
  std::unique_lock<std::mutex> g(Lock);
  // After this, no EnterAccept succeeds, so Accepting can only fall while this waits.
  MayAccept.store(false);
  Changed.wait(g, [this] { return Accepting == 0; });
}

void TIdPeerRoster::NotePeerAccept(int64_t nowMs) {
  std::lock_guard<std::mutex> g(Lock);
  PeerAccepts[NextAccept] = nowMs;
  // Ring of kRecentAccepts times: after index 7 comes 0, and the oldest time is overwritten.
  NextAccept = (NextAccept + 1) % kRecentAccepts;
}

int32_t TIdPeerRoster::RecentPeerAccepts(int64_t nowMs, int32_t windowMs) {
  std::lock_guard<std::mutex> g(Lock);
  // With nowMs 1000 and windowMs 20, only times after 980 count.
  return static_cast<int32_t>(std::count_if(std::begin(PeerAccepts), std::end(PeerAccepts),
                                            [&](int64_t at) { return at > nowMs - windowMs; }));
}

void TIdPeerRoster::List(TIdPeerThread& thread, TIdTCPServerConnection* connection,
                         std::shared_ptr<TIdThreadMgr> manager) {
  TIdPeerLife& life = thread.Life();
  TThreadListLock peers(Peers);
  // A Releasing thread that takes its next connection inside AfterLoop is still counted in Live,
  // so it must not be counted twice.
  const bool wasLive = life.State == TIdPeerState::Releasing;
  life.FConnection = connection;
  life.FRoster = shared_from_this();
  life.FManager = std::move(manager);
  life.State = TIdPeerState::Waiting;
  life.SinceMs = SteadyNowMs();
  peers.Items.push_back(&thread);
  if (!wasLive) {
    std::lock_guard<std::mutex> g(Lock);
    ++Live;
  }
}

void TIdPeerRoster::MarkServing(TIdPeerThread& thread) {
  TIdPeerLife& life = thread.Life();
  TThreadListLock peers(Peers);
  // Only a Waiting peer moves on; an Evicted one stays Evicted so that its thread still sees the
  // eviction.
  if (life.State == TIdPeerState::Waiting) {
    life.State = TIdPeerState::Serving;
    life.SinceMs = SteadyNowMs();
  }
}

bool TIdPeerRoster::Evicted(TIdPeerThread& thread) {
  TThreadListLock peers(Peers);
  return thread.Life().State == TIdPeerState::Evicted;
}

void TIdPeerRoster::Release(TIdPeerThread& thread) {
  TIdPeerLife& life = thread.Life();
  for (;;) {
    {
      TThreadListLock peers(Peers);
      // Pinned is checked under the Peers lock, and ClosePeers pins under that same lock, so no
      // connection is destroyed between its selection and its close.
      if (!Pinned(thread)) {
        peers.Items.erase(std::remove(peers.Items.begin(), peers.Items.end(), &thread),
                          peers.Items.end());
        DestroyAndClear(life.FConnection);
        life.State = TIdPeerState::Releasing;
        life.SinceMs = 0;
        break;
      }
    }
    std::unique_lock<std::mutex> g(Lock);
    // Waits outside the Peers lock so the closing thread can take it, then checks the pin again
    // from the top.
    Changed.wait(g, [&] { return life.ClosePins == 0; });
  }
  // The slot is freed only after unlisting, which keeps listed peers at or below slots taken.
  ReleaseSlot();
}

void TIdPeerRoster::EndRetire(TIdPeerThread& thread) {
  TIdPeerLife& life = thread.Life();
  TThreadListLock peers(Peers);
  // A state other than Releasing here means List already ran for a new connection, and Live still
  // counts the thread.
  if (life.State != TIdPeerState::Releasing)
    return; // listed again with its next connection
  life.State = TIdPeerState::Pooled;
  std::lock_guard<std::mutex> g(Lock);
  if (--Live == 0)
    Changed.notify_all();
}

bool TIdPeerRoster::Idle() {
  std::lock_guard<std::mutex> g(Lock);
  return Live == 0;
}

bool TIdPeerRoster::WaitIdle(int32_t limit) {
  std::unique_lock<std::mutex> g(Lock);
  // A negative limit becomes 0, so the state is checked once with no wait.
  return Changed.wait_for(g, std::chrono::milliseconds(std::max<int32_t>(0, limit)),
                          [this] { return Live == 0; });
}

bool TIdPeerRoster::AnyStalled(int64_t nowMs, int32_t windowMs) {
  TThreadListLock peers(Peers);
  return std::any_of(peers.Items.begin(), peers.Items.end(), [&](TIdPeerThread* peer) {
    const TIdPeerLife& life = peer->Life();
    // With nowMs 1000 and windowMs 50, a peer whose SinceMs is 940 counts as stalled, since 940 <
    // 950.
    return (life.State == TIdPeerState::Waiting || life.State == TIdPeerState::Serving) &&
           life.SinceMs < nowMs - windowMs;
  });
}

int32_t TIdPeerRoster::EvictLongestWaiting(int32_t max, int32_t count) {
  {
    std::lock_guard<std::mutex> g(Lock);
    // Below the bound nothing needs room, so nothing is evicted.
    if (Taken < max)
      return 0;
  }
  return ClosePeers([&](const std::vector<TIdPeerThread*>& peers) {
    std::vector<TIdPeerThread*> waiting;
    for (TIdPeerThread* peer : peers) {
      const TIdPeerLife& life = peer->Life();
      if (life.State == TIdPeerState::Waiting && life.FConnection)
        waiting.push_back(peer);
    }
    // With count 1 and waiting peers at SinceMs 100, 40 and 70, only the one at 40 is kept; a
    // count above the number waiting is clamped.
    const auto chosen = waiting.begin() + std::min<ptrdiff_t>(count, waiting.size());
    std::partial_sort(
        waiting.begin(), chosen, waiting.end(),
        [](TIdPeerThread* x, TIdPeerThread* y) { return x->Life().SinceMs < y->Life().SinceMs; });
    waiting.erase(chosen, waiting.end());
    // Their slots stay taken until their threads let go (Release), so no
    // more than max connections ever hold a thread.
    for (TIdPeerThread* peer : waiting)
      peer->Life().State = TIdPeerState::Evicted;
    return waiting;
  });
}

void TIdPeerRoster::CloseAll() {
  ClosePeers([](const std::vector<TIdPeerThread*>& peers) {
    std::vector<TIdPeerThread*> open;
    for (TIdPeerThread* peer : peers)
      if (peer->Life().FConnection)
        open.push_back(peer);
    return open;
  });
}

template <class Select> int32_t TIdPeerRoster::ClosePeers(Select select) {
  std::vector<TIdPeerThread*> chosen;
  {
    TThreadListLock peers(Peers);
    chosen = select(peers.Items);
    // Pins are taken while the Peers lock is still held, so a chosen peer cannot pass its Release
    // check in between.
    std::lock_guard<std::mutex> g(Lock);
    for (TIdPeerThread* peer : chosen)
      ++peer->Life().ClosePins;
  }
  for (TIdPeerThread* peer : chosen) {
    try {
      peer->Life().FConnection->CloseSocketAndNotify();
    } catch (...) {
      // A failing event handler must not keep the other connections open.
    }
  }
  std::lock_guard<std::mutex> g(Lock);
  for (TIdPeerThread* peer : chosen)
    --peer->Life().ClosePins;
  // Release loops wait on Changed for their pins to reach zero.
  Changed.notify_all();
  return static_cast<int32_t>(chosen.size());
}

bool TIdPeerRoster::Pinned(TIdPeerThread& thread) {
  std::lock_guard<std::mutex> g(Lock);
  return thread.Life().ClosePins > 0;
}
