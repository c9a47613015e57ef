// TCP server: listening bindings, one listener thread and one peer thread per
// accepted connection.
#pragma once

#include "net/IdComponent.h"
#include "net/IdStack.h"
#include "net/IdTCPConnection.h"
#include "net/IdThread.h"
#include "rtl/ThreadList.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class TIdPeerRoster;
class TIdPeerThread;
class TIdServerIntercept;
class TIdSocketHandles;
class TIdTCPServer;
class TIdThreadMgr;

using TIdServerThreadEvent = std::function<void(TIdPeerThread* AThread)>;

/// A connection accepted by a server, which owns it.
class TIdTCPServerConnection : public TIdTCPConnection {
public:
  using TIdTCPConnection::TIdTCPConnection;
  /// The owning server; null once a destroyed server has let go of it.
  /// std::bad_cast when the owner is not a server.
  TIdTCPServer* Server() const;
};

/// Serves one connection: OnConnect, ServePeer step after step while the
/// connection is open, then OnDisconnect; retires and frees itself.
class TIdPeerThread : public TIdThread {
public:
  explicit TIdPeerThread(bool createSuspended);
  /// Destroys a connection still attached (a thread that never ran).
  ~TIdPeerThread() override;

  /// Owned by the thread once set; cleared when the thread releases it.
  TIdTCPServerConnection* PeerConnection() const { return FPeerConnection; }
  /// The serving code has the whole request: from now on the connection is
  /// busy, not waiting, and is never evicted for a new one. Thread safe.
  void MarkRequestComplete() { WaitingSinceMs.store(0); }

private:
  /// After a pass that served its connection and halted the loop without
  /// ending the thread: takes a pending connection of the server and restarts
  /// the loop for it, when the server lets peers accept. False otherwise.
  bool TakeNextConnection();
  /// Gives the thread back to its manager while the server exists; ends it
  /// otherwise.
  void RetireThrough(TIdPeerRoster& roster, const std::shared_ptr<TIdThreadMgr>& manager);

protected:
  void BeforeLoop() override;
  /// ServePeer once. EIdSocketError 10053/10054 closes the connection, other
  /// socket errors and EIdClosedSocket are ignored; anything else ends the loop.
  void LoopStep() override;
  /// OnDisconnect, removal from PeerThreads, connection destroyed, then
  /// retirement (last: a pooling manager may hand the thread out again at
  /// once). Nothing when the pass served no connection.
  void AfterLoop() override;

private:
  friend class TIdListenerThread;
  friend class TIdPeerRoster;
  friend class TIdTCPServer;

  // Set by the listener before the thread starts; cleared by the thread
  // under the PeerThreads lock, under which others read it.
  TIdTCPServerConnection* FPeerConnection = nullptr;
  // When the connection began to wait for its request; 0 once it has it.
  std::atomic<int64_t> WaitingSinceMs{0};
  // Closes of the connection under way on other threads, which it must
  // outlive; guarded by the roster's lock.
  int32_t ClosePins = 0;
  // The connection was evicted and its slot counted free at once, before the
  // thread has noticed; guarded by the PeerThreads lock.
  bool SlotReturned = false;
  std::shared_ptr<TIdPeerRoster> Roster;
  std::shared_ptr<TIdThreadMgr> Manager; // the manager that made this thread
};

/// Waits on every binding of its server and hands each accepted connection
/// to a peer thread.
class TIdListenerThread : public TIdThread {
public:
  TIdListenerThread(bool createSuspended, TIdTCPServer& server,
                    std::shared_ptr<TIdThreadMgr> manager);

  int32_t ListenWait() const { return FListenWait; }
  void SetListenWait(int32_t value) { FListenWait = value; }
  /// The sockets of the last wait (listener thread only).
  const TIdSocketList& ListenSockets() const { return FListenSockets; }
  TIdTCPServer* OwnerServer() const { return FOwnerServer; }

protected:
  void LoopStep() override;
  /// Closes every binding still open, last to first, keeping its address.
  void AfterLoop() override;

private:
  /// Accepts one pending connection of a ready listening socket and starts
  /// its peer thread; false when the listener should stop this pass.
  bool AcceptOne(TIdSocketId listening, int32_t maxConnections);
  /// The binding whose listening socket this is; null when none is.
  TIdSocketHandle* BindingOf(TIdSocketId listening) const;
  /// Attaches the connection to a new peer thread and starts it.
  void StartPeer(std::unique_ptr<TIdTCPServerConnection> connection);

  int32_t FListenWait = 1000;
  TIdSocketList FListenSockets;
  TIdTCPServer* FOwnerServer;
  std::shared_ptr<TIdThreadMgr> Manager;
};

/// Listens on its Bindings and serves each connection on its own thread.
///
/// A subclass serves connections by overriding ServePeer (called on the peer
/// thread, again and again while the connection stays open) and may extend
/// ApplyActive. A subclass that overrides ServePeer calls ShutdownServer()
/// first in its destructor, so that no peer is inside its code while its
/// members are destroyed.
///
/// Active, Bindings and the settings are used from one thread (the one that
/// activates and destroys the server); the events fire on peer threads.
class TIdTCPServer : public TIdComponent {
public:
  explicit TIdTCPServer(TComponent* owner = nullptr);
  ~TIdTCPServer() override;

  bool Active() const { return FActive; }
  void SetActive(bool value) { ApplyActive(value); }
  /// Activates or deactivates when value differs from Active (not while
  /// designing or loading, which only store it). A failed activation leaves
  /// Active false with every binding closed and the exception raised.
  virtual void ApplyActive(bool value);

  TIdSocketHandles& Bindings() { return *BindingList; }
  /// Copies the given bindings into the server's own.
  void SetBindings(const TIdSocketHandles& value);
  int32_t DefaultPort() const;
  void SetDefaultPort(int32_t value);
  int32_t ListenWait() const { return FListenWait; }
  void SetListenWait(int32_t value) { FListenWait = value; }
  int32_t TerminateWaitTime() const { return FTerminateWaitTime; }
  void SetTerminateWaitTime(int32_t value) { FTerminateWaitTime = value; }
  /// How long (ms) the server's destruction waits, after TerminateWaitTime,
  /// for handlers still running inside it (default 1000; 0 waits without
  /// limit). A handler still inside after that would return into a destroyed
  /// server, so the process ends there with exit code 1: a stop stays
  /// bounded whatever a handler does.
  int32_t StuckHandlerWait() const { return FStuckHandlerWait; }
  void SetStuckHandlerWait(int32_t value) { FStuckHandlerWait = std::max<int32_t>(0, value); }
  /// Most connections served at once (at least 1, default 1024). At the bound
  /// the listener accepts nothing (further connections wait in the listen
  /// queue) until a peer thread ends. Thread safe.
  int32_t MaxConnections() const { return FMaxConnections.load(); }
  void SetMaxConnections(int32_t value);
  /// Pending connections each binding's listen queue holds (default 5;
  /// kIdMaxListenQueue asks for the platform's longest). Read at activation.
  int32_t ListenQueue() const { return FListenQueue; }
  void SetListenQueue(int32_t value) { FListenQueue = value; }
  /// When set, a peer thread whose connection has ended and that its manager
  /// keeps (a pooling manager) first accepts a pending connection and serves
  /// it, saving the hand-over from the listener under load; the listening
  /// sockets then work in non-blocking mode. Default false. Read at activation.
  bool PeersAcceptNext() const { return FPeersAcceptNext; }
  void SetPeersAcceptNext(bool value) { FPeersAcceptNext = value; }
  /// Seconds a connection may stay silent before the listening sockets hand
  /// it over anyway; where the platform supports it (Linux), they hand over
  /// a connection only once its first bytes have arrived or after that time,
  /// so a peer never waits for a request that is still on its way. Default 0:
  /// every connection is handed over as soon as it is established. Read at
  /// activation.
  int32_t DeferAccept() const { return FDeferAccept; }
  void SetDeferAccept(int32_t seconds) { FDeferAccept = std::max<int32_t>(0, seconds); }
  /// When set, a new connection that finds MaxConnections taken does not wait:
  /// the connection that has waited longest without delivering its request
  /// (see TIdPeerThread::MarkRequestComplete) is cut off to make room, so
  /// silent sockets cannot hold every slot. Its slot is free at once; its
  /// thread ends as soon as it notices the close (on Windows within the
  /// stack's wait slice), so threads may briefly outnumber the slots.
  /// Default false.
  bool EvictWaitingPeers() const { return FEvictWaitingPeers.load(); }
  void SetEvictWaitingPeers(bool value) { FEvictWaitingPeers.store(value); }
  bool OwnsThreadMgr() const { return FOwnsThreadMgr; }
  /// A manager set here must outlive the threads it hands out.
  TIdThreadMgr* ThreadMgr() const { return FThreadMgr; }
  void SetThreadMgr(TIdThreadMgr* value);
  TIdServerIntercept* Intercept() const { return FIntercept.load(); }
  void SetIntercept(TIdServerIntercept* value);
  TIdListenerThread* Listener() const { return ListenerThread.get(); }
  /// Factory of the peer threads; its threads must be TIdPeerThread descendants.
  const TIdThreadClass& PeerThreadType() const { return FPeerThreadType; }
  void SetPeerThreadType(TIdThreadClass value) { FPeerThreadType = std::move(value); }
  /// The peer threads serving now. Thread safe (the list's own lock).
  TThreadList<TIdPeerThread*>& PeerThreads();
  /// Connections holding a slot now; at rest one per listed peer thread.
  /// Thread safe.
  int32_t ConnectionCount() const;
  /// When set, StopAllPeers returns as soon as the last peer thread has let
  /// go of its connection and its manager, instead of looking every
  /// StopPollInterval ms. Default false.
  bool PromptStop() const { return FPromptStop; }
  void SetPromptStop(bool value) { FPromptStop = value; }

  /// Closes every serving connection, then waits up to TerminateWaitTime
  /// (looking every 250 ms, or woken at once with PromptStop) for the peer
  /// threads to end and to have gone back to their manager.
  void StopAllPeers();

  virtual void FireConnect(TIdPeerThread* thread);
  virtual void FireDisconnect(TIdPeerThread* thread);
  /// Serves one step of a connection: OnExecute when assigned (true);
  /// false when there is nothing to serve with.
  virtual bool ServePeer(TIdPeerThread* thread);

  TIdServerThreadEvent OnExecute;
  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;

  static constexpr int32_t StopPollInterval = 250;

protected:
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;
  /// Deactivates, stops the peers and cuts the ones that outlive
  /// TerminateWaitTime off this server: it waits for calls into the server
  /// that are under way (see StuckHandlerWait), then lets go of their
  /// connections, which those threads destroy when they end. Idempotent; the
  /// destructor calls it.
  void ShutdownServer();

private:
  friend class TIdListenerThread;
  friend class TIdPeerThread;

  /// Accepts a connection pending on any binding without waiting, with its
  /// slot and intercept; null when none is pending or at MaxConnections.
  std::unique_ptr<TIdTCPServerConnection> AcceptPending();
  /// Gives the accepted connection its intercept when the server has one;
  /// false when that failed (the connection is then dropped).
  bool AttachIntercept(TIdTCPServerConnection& connection);
  void Activate();
  void Deactivate();
  void OpenBindings();
  void CloseBindings();

  int32_t FListenWait = 1000;
  int32_t FListenQueue = 5;
  bool FPeersAcceptNext = false;
  bool FPromptStop = false;
  int32_t FDeferAccept = 0;
  std::atomic<bool> FEvictWaitingPeers{false};
  bool FActive = false;
  bool FOwnsThreadMgr = false;
  bool ShutDown = false;
  TIdThreadMgr* FThreadMgr = nullptr;           // not owned, or OwnedThreadMgr
  std::shared_ptr<TIdThreadMgr> OwnedThreadMgr; // shared with the peers it made
  std::unique_ptr<TIdSocketHandles> BindingList;
  std::unique_ptr<TIdListenerThread> ListenerThread;
  int32_t FTerminateWaitTime = 5000;
  int32_t FStuckHandlerWait = 1000;
  std::atomic<int32_t> FMaxConnections{1024};
  TIdThreadClass FPeerThreadType;
  std::shared_ptr<TIdPeerRoster> Roster; // PeerThreads and what late peers need
  std::atomic<TIdServerIntercept*> FIntercept{nullptr};
};
