// A server's peer thread: serves one connection at a time, step after step.
#pragma once

#include "net/IdPeerRoster.h"
#include "net/IdThread.h"

#include <memory>

class TIdTCPServerConnection;

/// Serves one connection: OnConnect, ServePeer step after step while the
/// connection is open, then OnDisconnect; goes back to its manager (or takes
/// the next pending connection of its server first).
class TIdPeerThread : public TIdThread {
public:
  explicit TIdPeerThread(bool createSuspended);

  /// Owned by the thread once set; cleared when the thread releases it.
  TIdTCPServerConnection* PeerConnection() const { return FLife.Connection(); }
  /// The serving code has the whole request: from now on the connection is
  /// busy, not waiting, and is never evicted for a new one. Thread safe.
  void MarkRequestComplete();
  /// The connection was evicted to make room for a new one. Thread safe.
  bool Evicted();
  /// The roster's record of this thread; only the roster changes it.
  TIdPeerLife& Life() { return FLife; }

protected:
  void BeforeLoop() override;
  /// ServePeer once. EIdSocketError 10053/10054 closes the connection, other
  /// socket errors and EIdClosedSocket are ignored; anything else ends the loop.
  void LoopStep() override;
  /// OnDisconnect, release (unlisted, connection destroyed, slot freed),
  /// then the next pending connection or retirement. Nothing when the pass
  /// served no connection.
  void AfterLoop() override;

private:
  /// After a pass that served its connection and halted the loop without
  /// ending the thread: takes a pending connection of the server and restarts
  /// the loop for it, when the server lets peers accept. False otherwise.
  bool TakeNextConnection(TIdPeerRoster& roster);
  /// Gives the thread back to its manager while the server exists; ends it
  /// otherwise.
  void RetireThrough(TIdPeerRoster& roster, const std::shared_ptr<TIdThreadMgr>& manager);

  TIdPeerLife FLife;
};
