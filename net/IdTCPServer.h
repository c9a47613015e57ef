// TCP server: listening bindings, one listener thread and one peer thread per
// accepted connection.
#pragma once

#include "net/IdComponent.h"
#include "net/IdListenerThread.h"
#include "net/IdPeerThread.h"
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

public:
  /// Accepts a connection pending on any binding without waiting, with its
  /// slot and intercept; null when none is pending or at MaxConnections.
  /// For peer threads.
  std::unique_ptr<TIdTCPServerConnection> AcceptPending();
  /// Gives the accepted connection its intercept when the server has one;
  /// false when that failed (the connection is then dropped). For the
  /// listener and peer threads.
  bool AttachIntercept(TIdTCPServerConnection& connection);

protected:
  /// Called for each binding once it listens, before any connection is
  /// accepted: options set on the listening socket here pass on to the
  /// connections accepted from it. Nothing by default.
  virtual void PrepareListening(TIdSocketHandle& binding);

private:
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
