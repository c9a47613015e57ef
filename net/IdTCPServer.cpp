// TCP server: activation, the listener's accept loop and the peer threads.
#include "net/IdTCPServer.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdIntercept.h"
#include "net/IdSocketHandle.h"
#include "net/IdThreadMgr.h"
#include "net/IdThreadMgrDefault.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

/// What a server shares with its peer threads. The server and every peer
/// thread hold it, so a peer that outlives its server still finds its list
/// and learns that the server is gone instead of touching it.
class TIdPeerRoster {
public:
  explicit TIdPeerRoster(TIdTCPServer* server) : Server(server) {}

  /// The server's PeerThreads. Its lock also guards each listed thread's
  /// PeerConnection: it is destroyed under that lock, so whoever holds it may use
  /// the connections of listed threads.
  TThreadList<TIdPeerThread*> Peers;

  /// The server, entered for one call, or null once it has been detached.
  /// Thread safe.
  TIdTCPServer* EnterServer() {
    std::lock_guard<std::mutex> g(Lock);
    if (Server)
      ++Calls;
    return Server;
  }
  void LeaveServer() {
    std::lock_guard<std::mutex> g(Lock);
    if (--Calls == 0)
      Changed.notify_all();
  }
  /// No call enters the server from now on; returns when those under way
  /// have left (true), or false when some are still inside after limit ms
  /// (0: no limit). Thread safe.
  bool DetachServer(int32_t limit) {
    std::unique_lock<std::mutex> g(Lock);
    Server = nullptr;
    auto left = [this] { return Calls == 0; };
    if (limit <= 0) {
      Changed.wait(g, left);
      return true;
    }
    return Changed.wait_for(g, std::chrono::milliseconds(limit), left);
  }

  /// Waits up to timeout ms until fewer than max connections are served or
  /// stop() holds; true when a connection may be accepted. Thread safe.
  template <class Stop> bool WaitForFreeSlot(int32_t max, int32_t timeout, Stop stop) {
    std::unique_lock<std::mutex> g(Lock);
    auto ready = [&] { return Taken < max || stop(); };
    if (timeout < 0)
      Changed.wait(g, ready);
    else
      Changed.wait_for(g, std::chrono::milliseconds(timeout), ready);
    return Taken < max && !stop();
  }
  /// Counts one connection more when fewer than max are served. Thread safe.
  bool TakeSlot(int32_t max) {
    std::lock_guard<std::mutex> g(Lock);
    if (Taken >= max)
      return false;
    ++Taken;
    return true;
  }
  void ReleaseSlot() {
    std::lock_guard<std::mutex> g(Lock);
    --Taken;
    Changed.notify_all();
  }
  /// Connection slots in use now. Thread safe.
  int32_t TakenSlots() {
    std::lock_guard<std::mutex> g(Lock);
    return Taken;
  }

  /// Set while peer threads may take pending connections themselves.
  /// Written under Lock; read without it by the growth rules.
  std::atomic<bool> PeersMayAccept{false};
  void OpenAccept(bool value) {
    std::lock_guard<std::mutex> g(Lock);
    PeersMayAccept.store(value);
  }
  /// A peer begins to take a pending connection itself; false when peers may
  /// not. Until LeaveAccept the peer may walk the bindings and list itself.
  /// Thread safe.
  bool EnterAccept() {
    std::lock_guard<std::mutex> g(Lock);
    if (!PeersMayAccept.load())
      return false;
    ++Accepting;
    return true;
  }
  void LeaveAccept() {
    std::lock_guard<std::mutex> g(Lock);
    if (--Accepting == 0)
      Changed.notify_all();
  }
  /// No peer takes a pending connection from now on; returns once those
  /// under way have listed themselves or given up, so that the bindings may
  /// change and a stop reaches every connection. Thread safe.
  void CloseAccept() {
    std::unique_lock<std::mutex> g(Lock);
    PeersMayAccept.store(false);
    Changed.wait(g, [this] { return Accepting == 0; });
  }

  /// Lists the thread with its connection, which begins to wait for its
  /// request now: a pooled thread's earlier wait does not carry over.
  /// Thread safe.
  void List(TIdPeerThread& thread, TIdTCPServerConnection* connection) {
    TThreadListLock peers(Peers);
    thread.FPeerConnection = connection;
    thread.SlotReturned = false;
    thread.WaitingSinceMs.store(SteadyNowMs());
    peers.Items.push_back(&thread);
    std::lock_guard<std::mutex> g(Lock);
    ++Live;
  }
  /// The peer, released, is done with its manager (retired or attached to
  /// its next connection). Thread safe.
  void EndRetire() {
    std::lock_guard<std::mutex> g(Lock);
    if (--Live == 0)
      Changed.notify_all();
  }
  /// No peer is listed or on its way out to its manager. Thread safe.
  bool Idle() {
    std::lock_guard<std::mutex> g(Lock);
    return Live == 0;
  }
  /// Waits up to limit ms until Idle; true when it is. Thread safe.
  bool WaitIdle(int32_t limit) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_for(g, std::chrono::milliseconds(std::max<int32_t>(0, limit)),
                            [this] { return Live == 0; });
  }

  /// A peer took a pending connection just now. Thread safe.
  void NotePeerAccept() { LastPeerAccept.store(SteadyNowMs(), std::memory_order_relaxed); }
  /// Enough peers serve, one of them took a pending connection within the
  /// last kDrainWindow ms, and no thread waits for work: the busy peers keep
  /// up without the listener, whose accept would only add a thread. Thread
  /// safe.
  bool PeersDraining(bool threadWaiting) {
    return PeersMayAccept.load() && !threadWaiting &&
           SteadyNowMs() - LastPeerAccept.load(std::memory_order_relaxed) < kDrainWindow &&
           Peers.Count() >= kDrainingPeers;
  }
  /// Enough peers may take pending connections themselves and none of them
  /// has waited for its request longer than kStallWindow ms: their clients
  /// are quick, so the peers keep up without more threads. Thread safe.
  bool PeersKeepUp() {
    if (!PeersMayAccept.load())
      return false;
    const int64_t stalled = SteadyNowMs() - kStallWindow;
    TThreadListLock peers(Peers);
    if (static_cast<int32_t>(peers.Items.size()) < kDrainingPeers)
      return false;
    for (const TIdPeerThread* peer : peers.Items) {
      const int64_t since = peer->WaitingSinceMs.load(std::memory_order_relaxed);
      if (since > 0 && since < stalled)
        return false;
    }
    return true;
  }
  static constexpr int32_t kDrainWindow = 20; // ms
  static constexpr int32_t kDrainPause = 1;   // ms
  static constexpr int32_t kStallWindow = 50; // ms
  static constexpr int32_t kDrainingPeers = 4;

  /// Wakes a waiting listener so that it looks at its halt flag. Thread safe.
  void Wake() {
    std::lock_guard<std::mutex> g(Lock);
    Changed.notify_all();
  }

  /// At the bound: closes the connection of the listed peer that has waited
  /// longest for its request, so that its slot comes free. The close happens
  /// under the list lock that keeps the connection alive, as StopAllPeers
  /// closes; the peer then ends on its own thread. True when one was closed.
  /// Thread safe.
  bool EvictLongestWaiting(int32_t max) {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Taken < max)
        return false;
    }
    return ClosePeers([this](const std::vector<TIdPeerThread*>& peers) {
             TIdPeerThread* oldest = nullptr;
             int64_t oldestSince = 0;
             for (TIdPeerThread* peer : peers) {
               const int64_t since = peer->WaitingSinceMs.load();
               if (peer->FPeerConnection && !peer->SlotReturned && since > 0 &&
                   (!oldest || since < oldestSince)) {
                 oldest = peer;
                 oldestSince = since;
               }
             }
             // Evicted once, and only while the request is still missing: a
             // peer that has just got it keeps its connection.
             if (!oldest || !oldest->WaitingSinceMs.compare_exchange_strong(oldestSince, 0))
               return std::vector<TIdPeerThread*>();
             // Its slot is free now, not when its thread notices the close
             // (on Windows a wait notices within its slice only): a flood
             // of silent sockets is evicted as fast as it arrives.
             oldest->SlotReturned = true;
             ReleaseSlot();
             return std::vector<TIdPeerThread*>{oldest};
           }) > 0;
  }

  /// Unlists the thread and destroys its connection, then frees its slot
  /// unless an eviction has already done so. The peer stays live until
  /// EndRetire. Thread safe.
  void Release(TIdPeerThread& thread) {
    bool returned = false;
    for (;;) {
      {
        TThreadListLock peers(Peers);
        if (!Pinned(thread)) {
          peers.Items.erase(std::remove(peers.Items.begin(), peers.Items.end(), &thread),
                            peers.Items.end());
          DestroyAndClear(thread.FPeerConnection);
          thread.WaitingSinceMs.store(0);
          returned = thread.SlotReturned;
          thread.SlotReturned = false;
          break;
        }
      }
      std::unique_lock<std::mutex> g(Lock);
      Changed.wait(g, [&] { return thread.ClosePins == 0; });
    }
    if (!returned)
      ReleaseSlot();
  }

  /// Closes the connections of the listed peers that select picks from the
  /// list, with no server lock held while their events fire: each connection
  /// is pinned under the list lock, which keeps its peer from destroying it
  /// until the close has returned. select runs under the list lock and picks
  /// only peers with a connection. Returns how many were closed. Thread safe.
  template <class Select> int32_t ClosePeers(Select select) {
    std::vector<TIdPeerThread*> chosen;
    {
      TThreadListLock peers(Peers);
      chosen = select(peers.Items);
      std::lock_guard<std::mutex> g(Lock);
      for (TIdPeerThread* peer : chosen)
        ++peer->ClosePins;
    }
    for (TIdPeerThread* peer : chosen) {
      try {
        peer->FPeerConnection->CloseSocketAndNotify();
      } catch (...) {
        // A failing event handler must not keep the other connections open.
      }
    }
    std::lock_guard<std::mutex> g(Lock);
    for (TIdPeerThread* peer : chosen)
      --peer->ClosePins;
    Changed.notify_all();
    return static_cast<int32_t>(chosen.size());
  }

private:
  bool Pinned(const TIdPeerThread& thread) {
    std::lock_guard<std::mutex> g(Lock);
    return thread.ClosePins > 0;
  }

  std::atomic<int64_t> LastPeerAccept{0};
  std::mutex Lock;
  std::condition_variable Changed;
  TIdTCPServer* Server;  // guarded by Lock
  int32_t Calls = 0;     // guarded by Lock
  int32_t Taken = 0;     // guarded by Lock: connection slots in use
  int32_t Accepting = 0; // guarded by Lock: peers taking a connection
  int32_t Live = 0;      // guarded by Lock: peers listed or not yet retired
};

namespace {

/// One call into the server by a peer thread; Server is null when the server
/// is gone.
class TServerCall {
public:
  explicit TServerCall(TIdPeerRoster* roster)
      : Roster(roster), Server(roster ? roster->EnterServer() : nullptr) {}
  ~TServerCall() {
    if (Server)
      Roster->LeaveServer();
  }
  TServerCall(const TServerCall&) = delete;
  TServerCall& operator=(const TServerCall&) = delete;

private:
  TIdPeerRoster* Roster;

public:
  TIdTCPServer* const Server;
};

/// Accept failures that concern only the connection being accepted, or a
/// passing shortage of resources: the listener goes on.
bool IsPassingAcceptError(int32_t error) {
  return error != kWsaEBadF && error != kWsaEInval && error != kWsaENotSock &&
         error != kWsaEOpNotSupp;
}

/// Accept failures after which the next accept would likely fail at once.
bool IsResourceError(int32_t error) { return error == kWsaEMFile || error == kWsaENoBufs; }

constexpr int32_t kResourceBackOff = 100; // ms

} // namespace

// --- TIdTCPServerConnection ---

TIdTCPServer* TIdTCPServerConnection::Server() const {
  TComponent* owner = Owner();
  return owner ? &dynamic_cast<TIdTCPServer&>(*owner) : nullptr;
}

// --- TIdPeerThread ---

TIdPeerThread::TIdPeerThread(bool createSuspended) : TIdThread(createSuspended) {}

TIdPeerThread::~TIdPeerThread() { DestroyAndClear(FPeerConnection); }

void TIdPeerThread::BeforeLoop() {
  try {
    TServerCall call(Roster.get());
    if (call.Server)
      call.Server->FireConnect(this);
  } catch (...) {
    Terminate(); // the error ends this thread: no manager may keep it
    throw;
  }
}

void TIdPeerThread::LoopStep() {
  try {
    TServerCall call(Roster.get());
    if (!call.Server) {
      // The server is gone (its deactivation closed the connection already).
      FPeerConnection->CloseConnection();
    } else if (!call.Server->ServePeer(this)) {
      throw EIdNoExecuteSpecified("Es wurde keine Ausf"
                                  "\xfc"
                                  "hrungsbehandlung gefunden.");
    }
  } catch (const EIdSocketError& e) {
    if (e.ErrorNumber == kWsaEConnAborted || e.ErrorNumber == kWsaEConnReset)
      FPeerConnection->CloseConnection();
  } catch (const EIdClosedSocket&) {
  } catch (...) {
    Terminate(); // the error ends this thread: no manager may keep it
    throw;
  }
  if (!FPeerConnection->IsConnected())
    HaltLoop();
}

bool TIdPeerThread::TakeNextConnection() {
  if (!Roster || Terminated() || !Halted() || !Roster->EnterAccept())
    return false;
  bool taken = false;
  {
    TServerCall call(Roster.get());
    if (call.Server) {
      std::unique_ptr<TIdTCPServerConnection> connection = call.Server->AcceptPending();
      if (connection) {
        Roster->List(*this, connection.release());
        taken = true;
      }
    }
  }
  Roster->LeaveAccept();
  if (taken)
    StartLoop();
  return taken;
}

void TIdPeerThread::AfterLoop() {
  // A pooled thread ended while waiting for work has nothing to release.
  if (!FPeerConnection)
    return;
  std::exception_ptr failure;
  try {
    TServerCall call(Roster.get());
    if (call.Server)
      call.Server->FireDisconnect(this);
  } catch (...) {
    failure = std::current_exception();
    Terminate(); // the error ends this thread: no manager may keep it
  }
  // The release runs whatever OnDisconnect did, so no thread, connection or
  // slot is left behind.
  if (!Roster) {
    DestroyAndClear(FPeerConnection);
    if (Manager)
      Manager->RetireThread(this);
  } else {
    // Once retired, a pooling manager may hand this thread out again at once,
    // and the listener then sets its members: only locals from here on.
    std::shared_ptr<TIdPeerRoster> roster = Roster;
    roster->Release(*this);
    if (failure || !TakeNextConnection())
      RetireThrough(*roster, Manager);
    roster->EndRetire();
  }
  if (failure)
    std::rethrow_exception(failure);
}

void TIdPeerThread::RetireThrough(TIdPeerRoster& roster,
                                  const std::shared_ptr<TIdThreadMgr>& manager) {
  // The server holds back its destruction for the retirement, so a manager
  // destroyed right after the server is not used; once the server is gone,
  // the thread does not go back to a manager that may be gone too.
  TServerCall call(&roster);
  if (call.Server && manager) {
    manager->RetireThread(this);
  } else {
    SetFreeOnTerminate(true);
    Terminate();
  }
}

// --- TIdListenerThread ---

TIdListenerThread::TIdListenerThread(bool createSuspended, TIdTCPServer& server,
                                     std::shared_ptr<TIdThreadMgr> manager)
    : TIdThread(createSuspended), FListenWait(server.ListenWait()), FOwnerServer(&server),
      Manager(std::move(manager)) {}

void TIdListenerThread::LoopStep() {
  TIdPeerRoster& roster = *FOwnerServer->Roster;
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
  FListenSockets.clear();
  for (int i = 0; i < bindings.Count(); ++i) {
    pins.push_back(std::make_unique<TIdSocketHandle::TUse>(*bindings.BindingAt(i)));
    if (pins.back()->Id != kInvalidSocketId)
      FListenSockets.push_back(pins.back()->Id);
  }
  if (FListenSockets.empty()) {
    HaltLoop(); // nothing left to listen on
    return;
  }
  if (RequireStack().SelectReady(&FListenSockets, nullptr, nullptr, FListenWait) < 1 ||
      Terminated())
    return;
  // A connection is pending: at the bound, the connection that has waited
  // longest for its request gives up its slot at once. With none to evict,
  // the pending connection waits for a slot as without eviction.
  if (evict && roster.TakenSlots() >= maxConnections &&
      !roster.EvictLongestWaiting(maxConnections) &&
      !roster.WaitForFreeSlot(maxConnections, FListenWait, halted))
    return;
  if (roster.PeersDraining(Manager->IdleCount() > 0)) {
    // Serving peers are taking the pending connections themselves: a thread
    // more would only add switching. The listener steps in as soon as a
    // thread waits for work, or when the peers stop taking (slow clients).
    SleepMs(TIdPeerRoster::kDrainPause);
    return;
  }
  for (TIdSocketId listening : FListenSockets) {
    const bool threadWaiting = Manager->IdleCount() > 0;
    if (IsHalted() || !AcceptOne(listening, maxConnections))
      break;
    if (!threadWaiting && roster.PeersKeepUp()) {
      // A thread was made for that one: while the peers it joins serve quick
      // clients they take the next pending connections themselves, so the
      // pool grows by at most one thread per pause. Clients that keep peers
      // waiting lift the pause at once.
      SleepMs(TIdPeerRoster::kDrainPause);
      break;
    }
  }
}

bool TIdListenerThread::AcceptOne(TIdSocketId listening, int32_t maxConnections) {
  TIdPeerRoster& roster = *FOwnerServer->Roster;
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
      SleepMs(std::min(kResourceBackOff, FListenWait));
    return true;
  } catch (...) {
    // Out of memory or the like: this connection is lost (closed if it was
    // accepted), the listener backs off and goes on.
    connection.reset();
    roster.ReleaseSlot();
    SleepMs(std::min(kResourceBackOff, FListenWait));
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
  TIdPeerRoster& roster = *FOwnerServer->Roster;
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
    SleepMs(std::min(kResourceBackOff, FListenWait));
    return;
  }
  auto* peer = dynamic_cast<TIdPeerThread*>(thread);
  if (!peer) {
    Manager->RetireThread(thread);
    connection.reset();
    roster.ReleaseSlot();
    throw EIdTCPServerError("Die Thread-Klasse ist keine Peer-Thread-Klasse.");
  }
  peer->Roster = FOwnerServer->Roster;
  peer->Manager = Manager;
  roster.List(*peer, connection.release());
  try {
    peer->StartLoop();
  } catch (...) {
    // The system could not start another thread: drop this connection and
    // keep listening.
    roster.Release(*peer);
    Manager->RetireThread(peer);
    roster.EndRetire();
    SleepMs(std::min(kResourceBackOff, FListenWait));
  }
}

std::unique_ptr<TIdTCPServerConnection> TIdTCPServer::AcceptPending() {
  TIdStack& stack = RequireStack();
  for (int i = 0; i < BindingList->Count(); ++i) {
    TIdSocketHandle* binding = BindingList->BindingAt(i);
    TIdSocketHandle::TUse listening(*binding);
    if (listening.Id == kInvalidSocketId || !Roster->TakeSlot(MaxConnections()))
      continue;
    // Nothing pending is the usual outcome here, so a failed accept is only
    // a result: the listener, which waits on the same socket, meets real
    // failures and handles them itself.
    std::string address;
    int32_t port = 0;
    const TIdSocketId id = stack.AcceptConnection(listening.Id, address, port);
    if (id == kInvalidSocketId) {
      Roster->ReleaseSlot();
      continue;
    }
    std::unique_ptr<TIdTCPServerConnection> connection;
    try {
      connection = std::make_unique<TIdTCPServerConnection>(this);
    } catch (...) {
      stack.CloseSocketId(id);
      Roster->ReleaseSlot();
      continue;
    }
    try {
      connection->SocketHandle().AdoptAccepted(id, std::move(address), port, binding);
    } catch (...) {
      connection.reset(); // closes the adopted socket
      Roster->ReleaseSlot();
      continue;
    }
    Roster->NotePeerAccept();
    if (AttachIntercept(*connection))
      return connection;
    connection.reset();
    Roster->ReleaseSlot();
  }
  return nullptr;
}

bool TIdTCPServer::AttachIntercept(TIdTCPServerConnection& connection) {
  TIdServerIntercept* intercept = Intercept();
  if (!intercept)
    return true;
  try {
    // None means a plain connection; one without an owner is the connection's.
    if (TIdConnectionIntercept* own = intercept->AcceptIntercept(connection.SocketHandle())) {
      if (!own->Owner())
        connection.InsertComponent(own);
      connection.SetIntercept(own);
      connection.SetInterceptEnabled(true);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void TIdListenerThread::AfterLoop() {
  // Keeping the addresses lets a later activation bind what was configured.
  TIdSocketHandles& bindings = FOwnerServer->Bindings();
  for (int i = bindings.Count() - 1; i >= 0; --i)
    bindings.BindingAt(i)->CloseHandleSocket(false);
}

// --- TIdTCPServer ---

TIdTCPServer::TIdTCPServer(TComponent* owner)
    : TIdComponent(owner), BindingList(std::make_unique<TIdSocketHandles>(this)),
      FPeerThreadType(ThreadClassOf<TIdPeerThread>()),
      Roster(std::make_shared<TIdPeerRoster>(this)) {}

TIdTCPServer::~TIdTCPServer() {
  ShutdownServer();
  BindingList.reset();
}

void TIdTCPServer::ShutdownServer() {
  if (ShutDown)
    return;
  ShutDown = true;
  if (FActive)
    ApplyActive(false); // stops the peers
  else if (!Roster->Idle())
    StopAllPeers();
  if (!Roster->DetachServer(FStuckHandlerWait)) {
    // A handler never came back: freeing the server under it would corrupt
    // memory, waiting on would hang the stop for ever.
    std::fputs("A server handler did not return; the process ends.\n", stderr);
    std::_Exit(EXIT_FAILURE);
  }
  // Peers still listed destroy their connections themselves; the component
  // list must not destroy them a second time.
  TThreadListLock peers(Roster->Peers);
  for (TIdPeerThread* peer : peers.Items)
    if (peer->FPeerConnection)
      RemoveComponent(peer->FPeerConnection);
}

TThreadList<TIdPeerThread*>& TIdTCPServer::PeerThreads() { return Roster->Peers; }

int32_t TIdTCPServer::ConnectionCount() const { return Roster->TakenSlots(); }

void TIdTCPServer::SetBindings(const TIdSocketHandles& value) { BindingList->Assign(value); }

int32_t TIdTCPServer::DefaultPort() const { return BindingList->DefaultPort(); }

void TIdTCPServer::SetDefaultPort(int32_t value) { BindingList->SetDefaultPort(value); }

void TIdTCPServer::SetMaxConnections(int32_t value) {
  FMaxConnections.store(std::max<int32_t>(1, value));
  Roster->Wake();
}

void TIdTCPServer::SetThreadMgr(TIdThreadMgr* value) {
  FThreadMgr = value;
  if (value)
    FreeNotification(value);
}

void TIdTCPServer::SetIntercept(TIdServerIntercept* value) {
  FIntercept.store(value);
  if (value)
    FreeNotification(value);
}

void TIdTCPServer::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation != TOperation::opRemove)
    return;
  if (component == FThreadMgr)
    FThreadMgr = nullptr;
  if (component == FIntercept.load())
    FIntercept.store(nullptr);
}

void TIdTCPServer::Loaded() {
  TIdComponent::Loaded();
  if (FActive) {
    FActive = false;
    ApplyActive(true);
  }
}

void TIdTCPServer::ApplyActive(bool value) {
  if (Designing() || Loading() || value == FActive) {
    FActive = value;
    return;
  }
  if (value)
    Activate();
  else
    Deactivate();
  FActive = value;
}

void TIdTCPServer::OpenBindings() {
  if (BindingList->Count() == 0)
    BindingList->AddBinding();
  try {
    for (int i = 0; i < BindingList->Count(); ++i) {
      TIdSocketHandle& binding = *BindingList->BindingAt(i);
      binding.OpenSocket(kIdSockStream, 0);
      const int32_t reuse = 1;
      binding.SetHandleOption(kIdSolSocket, kIdSoReuseAddr, &reuse, sizeof reuse);
      binding.BindLocal();
      binding.StartListening(FListenQueue);
      if (FPeersAcceptNext || FDeferAccept > 0) {
        TIdSocketHandle::TUse use(binding);
        if (FPeersAcceptNext)
          RequireStack().SetNonBlocking(use.Id, true);
        if (FDeferAccept > 0)
          RequireStack().DeferAccept(use.Id, FDeferAccept);
      }
    }
  } catch (...) {
    // Left open, a binding would lose its address at the next OpenSocket.
    CloseBindings();
    throw;
  }
}

void TIdTCPServer::CloseBindings() {
  for (int i = 0; i < BindingList->Count(); ++i)
    BindingList->BindingAt(i)->CloseHandleSocket(false);
}

void TIdTCPServer::Activate() {
  OpenBindings();
  try {
    FOwnsThreadMgr = FThreadMgr == nullptr;
    std::shared_ptr<TIdThreadMgr> manager;
    if (FOwnsThreadMgr) {
      OwnedThreadMgr = std::make_shared<TIdThreadMgrDefault>(nullptr);
      FThreadMgr = OwnedThreadMgr.get();
      manager = OwnedThreadMgr;
    } else {
      manager = std::shared_ptr<TIdThreadMgr>(FThreadMgr, [](TIdThreadMgr*) {});
    }
    manager->SetThreadType(FPeerThreadType);
    ListenerThread = std::make_unique<TIdListenerThread>(true, *this, std::move(manager));
    Roster->OpenAccept(FPeersAcceptNext);
    ListenerThread->StartLoop();
  } catch (...) {
    Roster->CloseAccept();
    ListenerThread.reset();
    if (FOwnsThreadMgr) {
      FThreadMgr = nullptr;
      OwnedThreadMgr.reset();
    }
    FOwnsThreadMgr = false;
    CloseBindings();
    throw;
  }
}

void TIdTCPServer::Deactivate() {
  // Peers taking a connection themselves walk the bindings and list
  // themselves before this returns.
  Roster->CloseAccept();
  if (ListenerThread) {
    ListenerThread->HaltLoop();
    Roster->Wake();
  }
  // Closing wakes the listener's wait; it frees the sockets when it lets go.
  CloseBindings();
  // The listener ends before the peers are stopped, so that no connection
  // it accepts meanwhile escapes StopAllPeers.
  if (ListenerThread) {
    ListenerThread->TerminateAndJoin();
    ListenerThread.reset();
  }
  StopAllPeers();
  if (FThreadMgr)
    FThreadMgr->TerminateIdleThreads();
  if (FOwnsThreadMgr) {
    // Peers that outlive the wait keep the manager alive until they retire.
    FThreadMgr = nullptr;
    OwnedThreadMgr.reset();
  }
  FOwnsThreadMgr = false;
}

void TIdTCPServer::StopAllPeers() {
  Roster->ClosePeers([](const std::vector<TIdPeerThread*>& peers) {
    std::vector<TIdPeerThread*> open;
    for (TIdPeerThread* peer : peers)
      if (peer->FPeerConnection)
        open.push_back(peer);
    return open;
  });
  if (FPromptStop) {
    Roster->WaitIdle(FTerminateWaitTime);
    return;
  }
  for (int32_t n = FTerminateWaitTime / StopPollInterval; n > 0; --n) {
    SleepMs(StopPollInterval);
    if (Roster->Idle())
      break;
  }
}

void TIdTCPServer::FireConnect(TIdPeerThread* thread) {
  if (OnConnect)
    OnConnect(thread);
}

void TIdTCPServer::FireDisconnect(TIdPeerThread* thread) {
  if (OnDisconnect)
    OnDisconnect(thread);
}

bool TIdTCPServer::ServePeer(TIdPeerThread* thread) {
  if (!OnExecute)
    return false;
  OnExecute(thread);
  return true;
}
