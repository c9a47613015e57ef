// A server's listener thread: the wait on the bindings, eviction at the
// bound, the growth decision and the hand-over to peer threads.
#include "net/IdListenerThread.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdPeerRoster.h"
#include "net/IdPoolGrowth.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"
#include "net/IdThreadMgr.h"

#include <algorithm>
#include <vector>

namespace {

/// Accept failures that concern only the connection being accepted, or a
/// passing shortage of resources: the listener goes on.
bool IsPassingAcceptError(int32_t error) {
  return error != kWsaEBadF && error != kWsaEInval && error != kWsaENotSock &&
         error != kWsaEOpNotSupp;
}

/// Accept failures after which the next accept would likely fail at once.
bool IsResourceError(int32_t error) { return error == kWsaEMFile || error == kWsaENoBufs; }

constexpr int32_t kResourceBackOff = 100; // ms
// Evictions closer together than this (ms) make the next one larger, up to
// kMaxEvictBatch connections at once.
constexpr int64_t kFloodWindow = 100;
constexpr int32_t kMaxEvictBatch = 64;

} // namespace

TIdListenerThread::TIdListenerThread(bool createSuspended, TIdTCPServer& server,
                                     std::shared_ptr<TIdPeerRoster> roster,
                                     std::shared_ptr<TIdThreadMgr> manager)
    : TIdThread(createSuspended), FListenWait(server.ListenWait()), FOwnerServer(&server),
      Roster(std::move(roster)), Manager(std::move(manager)) {}

void TIdListenerThread::LoopStep() {
  TIdPeerRoster& roster = *Roster;
  const int32_t maxConnections = FOwnerServer->MaxConnections();
  const bool evict = FOwnerServer->EvictWaitingPeers();
  const auto halted = [this] { return IsHalted(); };
  // At the bound nothing is accepted: pending connections wait in the listen
  // queue until a peer thread ends (or the listener is halted). With
  // eviction the listener waits for a new connection even at the bound, and
  // only then makes room for it (below).
  if (!evict && !roster.WaitForFreeSlot(maxConnections, FListenWait, halted))
    return;

  // The listening sockets stay pinned for the wait and the accepts: a close
  // from the deactivating thread then wakes the wait, and the descriptors are
  // freed only after this step has let go of them.
  TIdSocketHandles& bindings = FOwnerServer->Bindings();
  std::vector<std::unique_ptr<TIdSocketHandle::TUse>> pins;
  std::vector<TIdSocketHandle*> open;
  FListenSockets.clear();
  for (int i = 0; i < bindings.Count(); ++i) {
    pins.push_back(std::make_unique<TIdSocketHandle::TUse>(*bindings.BindingAt(i)));
    if (pins.back()->Id != kInvalidSocketId) {
      FListenSockets.push_back(pins.back()->Id);
      open.push_back(bindings.BindingAt(i));
    }
  }
  if (FListenSockets.empty()) {
    HaltLoop(); // nothing left to listen on
    return;
  }
  if (!WaitForPending(open) || Terminated())
    return;
  // A connection is pending: at the bound, the connection that has waited
  // longest for its request is closed to make room. Its slot is free once
  // its thread lets go of it, which the close brings about at once; that
  // thread may then take the pending connection itself (peers accepting),
  // and this step ends there. With none to evict, the pending connection
  // waits for a slot as without eviction.
  if (evict && roster.TakenSlots() >= maxConnections) {
    // A peer that let go of its connection may be taking the pending one
    // itself: wait for such peers, and evict only for a connection that is
    // still pending then, when the bound still holds.
    if (!roster.WaitForAcceptsDone(FListenWait, halted) || !StillPending())
      return;
    if (roster.TakenSlots() >= maxConnections) {
      // At the bound again with a connection pending soon after the last
      // eviction, the queue holds more than that eviction made room for: a
      // flood of connections that send nothing. Each such step closes twice
      // as many as the last, so the evicted threads work through the flood
      // side by side; otherwise one at a time.
      const int64_t now = SteadyNowMs();
      EvictBatch = now - LastEvictMs <= kFloodWindow ? std::min(EvictBatch * 2, kMaxEvictBatch) : 1;
      LastEvictMs = now;
      const uint64_t freed = roster.SlotsFreed();
      roster.EvictLongestWaiting(maxConnections, EvictBatch);
      // Peers that may accept take the pending connections themselves as
      // they let go of their evicted ones: no thread is handed out or
      // started.
      if (!roster.WaitForSlotFreed(maxConnections, freed, FListenWait, halted) ||
          roster.PeersMayAccept())
        return;
    }
  }
  for (TIdSocketId listening : FListenSockets) {
    if (IsHalted())
      break;
    TIdGrowthInput in;
    in.NowMs = SteadyNowMs();
    in.PeersMayAccept = roster.PeersMayAccept();
    in.ThreadWaiting = Manager->IdleCount() > 0;
    in.GrowthClockMs = GrowthClockMs;
    if (in.PeersMayAccept && !in.ThreadWaiting) {
      in.ListedPeers = roster.Peers.Count();
      in.RecentPeerAccepts = roster.RecentPeerAccepts(in.NowMs, kDrainWindow);
      in.AnyStalled = roster.AnyStalled(in.NowMs, kStallWindow);
    }
    const TIdGrowthDecision decision = DecideGrowth(in);
    GrowthClockMs = decision.GrowthClockMs;
    if (!decision.Accept) {
      // The peers keep up: a thread more would only add switching. Clients
      // that keep peers waiting, or a thread waiting for work, lift the
      // pause at the next decision.
      roster.PauseUntil(decision.PauseUntilMs, halted);
      break;
    }
    if (!AcceptOne(listening, maxConnections))
      break;
  }
}

bool TIdListenerThread::WaitForPending(const std::vector<TIdSocketHandle*>& open) {
  TIdStack& stack = RequireStack();
  const TIdSocketId waker = stack.ThreadWaker();
  if (waker == kInvalidSocketId)
    return stack.SelectReady(&FListenSockets, nullptr, nullptr, FListenWait) > 0;
  // Where closing a socket does not end a wait on it, closing a binding wakes
  // this thread through its waker instead.
  size_t added = 0;
  while (added < open.size() && open[added]->AddWaker(waker))
    ++added;
  bool pending = false;
  if (added == open.size()) {
    FListenSockets.push_back(waker);
    if (stack.SelectReady(&FListenSockets, nullptr, nullptr, FListenWait) > 0) {
      const auto woken = std::find(FListenSockets.begin(), FListenSockets.end(), waker);
      if (woken != FListenSockets.end()) {
        FListenSockets.erase(woken);
        stack.DrainWaker(waker);
      }
      pending = !FListenSockets.empty();
    }
  }
  for (size_t i = 0; i < added; ++i)
    open[i]->RemoveWaker(waker);
  return pending;
}

bool TIdListenerThread::StillPending() {
  TIdSocketList ready = FListenSockets;
  return RequireStack().SelectReady(&ready, nullptr, nullptr, 0) > 0;
}

bool TIdListenerThread::AcceptOne(TIdSocketId listening, int32_t maxConnections) {
  TIdPeerRoster& roster = *Roster;
  if (!roster.TakeSlot(maxConnections))
    return false;
  std::unique_ptr<TIdTCPServerConnection> connection;
  try {
    connection = std::make_unique<TIdTCPServerConnection>(FOwnerServer);
    connection->SocketHandle().AcceptFrom(listening, BindingOf(listening));
  } catch (const EIdSocketError& e) {
    connection.reset();
    roster.ReleaseSlot();
    if (IsHalted())
      return false;
    if (!IsPassingAcceptError(e.ErrorNumber))
      throw;
    if (IsResourceError(e.ErrorNumber))
      BackOff();
    return true;
  } catch (...) {
    // Out of memory or the like: this connection is lost (closed if it was
    // accepted), the listener backs off and goes on.
    connection.reset();
    roster.ReleaseSlot();
    BackOff();
    return true;
  }
  if (!FOwnerServer->AttachIntercept(*connection)) {
    connection.reset();
    roster.ReleaseSlot();
    return true;
  }
  StartPeer(std::move(connection)); // the slot goes with the connection
  return true;
}

TIdSocketHandle* TIdListenerThread::BindingOf(TIdSocketId listening) const {
  TIdSocketHandles& bindings = FOwnerServer->Bindings();
  for (int i = 0; i < bindings.Count(); ++i)
    if (bindings.BindingAt(i)->SocketId() == listening)
      return bindings.BindingAt(i);
  return nullptr;
}

void TIdListenerThread::StartPeer(std::unique_ptr<TIdTCPServerConnection> connection) {
  TIdPeerRoster& roster = *Roster;
  TIdThread* thread;
  try {
    thread = Manager->AcquireThread();
  } catch (const EIdThreadClassNotSpecified&) {
    connection.reset();
    roster.ReleaseSlot();
    throw; // the server is not set up to serve anything
  } catch (...) {
    // No thread to be had now: drop this connection and keep listening.
    connection.reset();
    roster.ReleaseSlot();
    BackOff();
    return;
  }
  auto* peer = dynamic_cast<TIdPeerThread*>(thread);
  if (!peer) {
    Manager->RetireThread(thread);
    connection.reset();
    roster.ReleaseSlot();
    throw EIdTCPServerError("Die Thread-Klasse ist keine Peer-Thread-Klasse.");
  }
  roster.List(*peer, connection.release(), Manager);
  try {
    peer->StartLoop();
  } catch (...) {
    // The system could not start another thread: drop this connection and
    // keep listening.
    roster.Release(*peer);
    roster.EndRetire(*peer); // before the manager may destroy it
    Manager->RetireThread(peer);
    BackOff();
  }
}

void TIdListenerThread::BackOff() { SleepMs(std::min(kResourceBackOff, FListenWait)); }

void TIdListenerThread::AfterLoop() {
  // Keeping the addresses lets a later activation bind what was configured.
  TIdSocketHandles& bindings = FOwnerServer->Bindings();
  for (int i = bindings.Count() - 1; i >= 0; --i)
    bindings.BindingAt(i)->CloseHandleSocket(false);
}
