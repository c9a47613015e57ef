// A server's listener thread: waits on every binding and hands each accepted
// connection to a peer thread.
#pragma once

#include "net/IdStack.h"
#include "net/IdThread.h"

#include <cstdint>
#include <memory>
#include <vector>

class TIdPeerRoster;
class TIdSocketHandle;
class TIdTCPServer;
class TIdTCPServerConnection;
class TIdThreadMgr;

/// Waits on every binding of its server and hands each accepted connection
/// to a peer thread.
class TIdListenerThread : public TIdThread {
public:
  TIdListenerThread(bool createSuspended, TIdTCPServer& server,
                    std::shared_ptr<TIdPeerRoster> roster, std::shared_ptr<TIdThreadMgr> manager);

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
  /// Waits up to ListenWait for a connection on the open bindings, whose
  /// sockets are FListenSockets, or for one of them to close; true when
  /// FListenSockets now lists those with a connection pending.
  bool WaitForPending(const std::vector<TIdSocketHandle*>& open);
  /// True when a listening socket of FListenSockets has a connection pending
  /// now, without waiting.
  bool StillPending();
  /// Accepts one pending connection of a ready listening socket and starts
  /// its peer thread; false when the listener should stop this pass.
  bool AcceptOne(TIdSocketId listening, int32_t maxConnections);
  /// The binding whose listening socket this is; null when none is.
  TIdSocketHandle* BindingOf(TIdSocketId listening) const;
  /// Attaches the connection to a new peer thread and starts it.
  void StartPeer(std::unique_ptr<TIdTCPServerConnection> connection);
  /// Pauses after a resource shortage, no longer than a wait.
  void BackOff();

  int32_t FListenWait = 1000;
  TIdSocketList FListenSockets;
  TIdTCPServer* FOwnerServer;
  std::shared_ptr<TIdPeerRoster> Roster;
  std::shared_ptr<TIdThreadMgr> Manager;
  int64_t GrowthClockMs = 0; // see DecideGrowth
  int64_t LastEvictMs = 0;   // steady clock of the last eviction
  int32_t EvictBatch = 1;    // connections closed by the last eviction
};
