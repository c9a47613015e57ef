// What a server shares with its peer threads: the listed peers and the life
// of each, connection slots, close pins, eviction and the server-call gate.
//
// A peer's life, each transition made by one roster operation under the
// roster lock (the PeerThreads lock):
//
//   Pooled --List--> Waiting --MarkServing--> Serving
//                      |  \                     |
//                  Evict   `-------Release------+--> Releasing --EndRetire--> Pooled
//                      v                              |
//                   Evicted ------Release-------------'  (List again: Waiting)
//
// Pooled: no connection (new, or back in its manager). Waiting: listed with
// a connection whose request has not all arrived. Serving: the request is
// complete; never evicted. Evicted: its connection was closed to make room;
// it keeps its slot until it lets go. Releasing: unlisted, connection destroyed,
// on its way back to its manager, which the server's stop waits for.
#pragma once

#include "rtl/ThreadList.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TIdPeerRoster;
class TIdPeerThread;
class TIdTCPServer;
class TIdTCPServerConnection;
class TIdThreadMgr;

enum class TIdPeerState : uint8_t { Pooled, Waiting, Serving, Evicted, Releasing };

/// The roster's record of one peer thread, kept in the thread. Only the
/// roster changes it; the thread reads it.
class TIdPeerLife {
public:
  TIdPeerLife() = default;
  /// Destroys a connection still attached (a thread that never ran).
  ~TIdPeerLife();
  TIdPeerLife(const TIdPeerLife&) = delete;
  TIdPeerLife& operator=(const TIdPeerLife&) = delete;

  /// Set by List, cleared by Release (under the roster lock, under which
  /// others read it); the thread itself uses it freely in between.
  TIdTCPServerConnection* Connection() const { return FConnection; }
  const std::shared_ptr<TIdPeerRoster>& Roster() const { return FRoster; }
  const std::shared_ptr<TIdThreadMgr>& Manager() const { return FManager; }

private:
  friend class TIdPeerRoster;

  TIdTCPServerConnection* FConnection = nullptr;
  std::shared_ptr<TIdPeerRoster> FRoster;
  std::shared_ptr<TIdThreadMgr> FManager;
  TIdPeerState State = TIdPeerState::Pooled; // guarded by the roster lock
  int64_t SinceMs = 0;                       // guarded by the roster lock: state entered
  int32_t ClosePins = 0;                     // guarded by the roster's Lock
};

/// Shared by a server and every peer thread it started, so that a peer that
/// outlives its server still finds its list and learns that the server is
/// gone instead of touching it.
///
/// Invariant, at rest: slots taken = listed peers = live peers; at every
/// moment, listed peers <= slots taken <= the bound. A peer is listed, and
/// holds the slot taken for it before List, from List to Release; it is live
/// from List to EndRetire.
class TIdPeerRoster : public std::enable_shared_from_this<TIdPeerRoster> {
public:
  explicit TIdPeerRoster(TIdTCPServer* server) : Server(server) {}

  /// The server's PeerThreads. Its lock is the roster lock: it guards every
  /// peer's state and connection, and a connection is destroyed under it,
  /// so whoever holds it may use the connections of listed threads.
  TThreadList<TIdPeerThread*> Peers;

  // --- the server-call gate ---

  /// The server, entered for one call, or null once it has been detached.
  /// Thread safe.
  TIdTCPServer* EnterServer();
  void LeaveServer();
  /// No call enters the server from now on; returns when those under way
  /// have left (true), or false when some are still inside after limit ms
  /// (0: no limit). Thread safe.
  bool DetachServer(int32_t limit);

  // --- slots ---

  /// Waits up to timeout ms (below 0: without limit) until fewer than max
  /// connections hold a slot or stop() holds; true when a connection may be
  /// accepted. Thread safe.
  template <class Stop> bool WaitForFreeSlot(int32_t max, int32_t timeout, Stop stop) {
    std::unique_lock<std::mutex> g(Lock);
    WaitChanged(g, timeout, [&] { return Taken < max || stop(); });
    return Taken < max && !stop();
  }
  /// Waits as WaitForFreeSlot, and also ends the wait once a slot has been
  /// freed since freedBefore (a SlotsFreed count), even when another thread
  /// has taken it again at once. Thread safe.
  template <class Stop>
  bool WaitForSlotFreed(int32_t max, uint64_t freedBefore, int32_t timeout, Stop stop) {
    std::unique_lock<std::mutex> g(Lock);
    WaitChanged(g, timeout, [&] { return Taken < max || Freed != freedBefore || stop(); });
    return Taken < max && !stop();
  }
  /// Waits up to timeout ms (below 0: without limit) until no peer is taking
  /// a pending connection or stop() holds; true when none is. Thread safe.
  template <class Stop> bool WaitForAcceptsDone(int32_t timeout, Stop stop) {
    std::unique_lock<std::mutex> g(Lock);
    WaitChanged(g, timeout, [&] { return Accepting == 0 || stop(); });
    return Accepting == 0 && !stop();
  }
  /// How many times a slot was freed so far. Thread safe.
  uint64_t SlotsFreed();
  /// Waits until the steady clock reaches untilMs or stop() holds. Thread safe.
  template <class Stop> void PauseUntil(int64_t untilMs, Stop stop) {
    std::unique_lock<std::mutex> g(Lock);
    Changed.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::milliseconds(untilMs)),
                       stop);
  }
  /// Counts one connection more when fewer than max hold a slot. Thread safe.
  bool TakeSlot(int32_t max);
  void ReleaseSlot();
  /// Connection slots in use now. Thread safe.
  int32_t TakenSlots();
  /// Wakes a waiting listener so that it looks at its halt flag. Thread safe.
  void Wake();

  // --- peers that accept for themselves ---

  /// Set while peer threads may take pending connections themselves. Written
  /// under Lock; read without it by the growth rules.
  bool PeersMayAccept() const { return MayAccept.load(); }
  void OpenAccept(bool value);
  /// A peer begins to take a pending connection itself; false when peers may
  /// not. Until LeaveAccept the peer may walk the bindings and list itself.
  /// Thread safe.
  bool EnterAccept();
  void LeaveAccept();
  /// No peer takes a pending connection from now on; returns once those
  /// under way have listed themselves or given up, so that the bindings may
  /// change and a stop reaches every connection. Thread safe.
  void CloseAccept();
  /// A peer took a pending connection just now. Thread safe.
  void NotePeerAccept(int64_t nowMs);
  /// Connections peers took themselves within the last windowMs, counting at
  /// most kRecentAccepts. Thread safe.
  int32_t RecentPeerAccepts(int64_t nowMs, int32_t windowMs);
  static constexpr int32_t kRecentAccepts = 8;

  // --- a peer's life ---

  /// Pooled or Releasing → Waiting: lists the thread with its connection,
  /// which begins to wait for its request now. Thread safe.
  void List(TIdPeerThread& thread, TIdTCPServerConnection* connection,
            std::shared_ptr<TIdThreadMgr> manager);
  /// Waiting → Serving: the thread has the whole request. Thread safe.
  void MarkServing(TIdPeerThread& thread);
  /// The thread's connection was evicted to make room. Thread safe.
  bool Evicted(TIdPeerThread& thread);
  /// Waiting, Serving or Evicted → Releasing: unlists the thread and destroys
  /// its connection (once no close holds it), then frees its slot. Thread
  /// safe.
  void Release(TIdPeerThread& thread);
  /// Releasing → Pooled: the peer is done with its manager (or it took its
  /// next connection, and then nothing changes). Thread safe.
  void EndRetire(TIdPeerThread& thread);
  /// No peer is listed or on its way back to its manager. Thread safe.
  bool Idle();
  /// Waits up to limit ms until Idle; true when it is. Thread safe.
  bool WaitIdle(int32_t limit);
  /// A listed peer has been Waiting or Serving longer than windowMs.
  /// Thread safe.
  bool AnyStalled(int64_t nowMs, int32_t windowMs);

  /// Waiting → Evicted for up to count listed peers that have waited longest
  /// for their requests, when max slots are taken: their connections are
  /// closed (see ClosePeers), and each slot is free once its thread lets go
  /// of it. Returns how many were evicted. Thread safe.
  int32_t EvictLongestWaiting(int32_t max, int32_t count = 1);
  /// Closes the connection of every listed peer. Thread safe.
  void CloseAll();

private:
  /// Closes the connections of the chosen listed peers (select runs under
  /// the roster lock and picks only peers with a connection), with no lock
  /// held while their events fire: each is pinned under the roster lock,
  /// which keeps its peer from destroying it until the close has returned.
  template <class Select> int32_t ClosePeers(Select select);
  bool Pinned(TIdPeerThread& thread);

  std::atomic<bool> MayAccept{false};
  std::mutex Lock; // guards the counts below and every peer's ClosePins
  std::condition_variable Changed;
  /// Waits on Changed (Lock held through g) until ready() holds, for at most
  /// timeout ms (below 0: without limit).
  template <class Ready>
  void WaitChanged(std::unique_lock<std::mutex>& g, int32_t timeout, Ready ready) {
    if (timeout < 0)
      Changed.wait(g, ready);
    else
      Changed.wait_for(g, std::chrono::milliseconds(timeout), ready);
  }
  TIdTCPServer* Server;                  // guarded by Lock
  int32_t Calls = 0;                     // guarded by Lock
  uint64_t Freed = 0;                    // guarded by Lock: slots freed so far
  int32_t Taken = 0;                     // guarded by Lock: connection slots in use
  int32_t Accepting = 0;                 // guarded by Lock: peers taking a connection
  int32_t Live = 0;                      // guarded by Lock: peers listed or Releasing
  int64_t PeerAccepts[kRecentAccepts]{}; // guarded by Lock: latest first-accept times
  int32_t NextAccept = 0;                // guarded by Lock
};

/// One call into the server by a peer thread; Server is null when the server
/// is gone.
class TIdServerCall {
public:
  explicit TIdServerCall(TIdPeerRoster* roster)
      : Roster(roster), Server(roster ? roster->EnterServer() : nullptr) {}
  ~TIdServerCall() {
    if (Server)
      Roster->LeaveServer();
  }
  TIdServerCall(const TIdServerCall&) = delete;
  TIdServerCall& operator=(const TIdServerCall&) = delete;

private:
  TIdPeerRoster* Roster;

public:
  TIdTCPServer* const Server;
};
