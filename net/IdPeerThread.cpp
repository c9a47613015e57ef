// A server's peer thread: the serving loop, release, the next connection and
// retirement.
#include "net/IdPeerThread.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdTCPServer.h"
#include "net/IdThreadMgr.h"

#include <exception>

TIdPeerThread::TIdPeerThread(bool createSuspended) : TIdThread(createSuspended) {}

void TIdPeerThread::MarkRequestComplete() {
  if (FLife.Roster())
    FLife.Roster()->MarkServing(*this);
}

bool TIdPeerThread::Evicted() { return FLife.Roster() && FLife.Roster()->Evicted(*this); }

void TIdPeerThread::BeforeLoop() {
  try {
    TIdServerCall call(FLife.Roster().get());
    if (call.Server)
      call.Server->FireConnect(this);
  } catch (...) {
    Terminate(); // the error ends this thread: no manager may keep it
    throw;
  }
}

void TIdPeerThread::LoopStep() {
  TIdTCPServerConnection* connection = PeerConnection();
  try {
    TIdServerCall call(FLife.Roster().get());
    if (!call.Server) {
      // The server is gone (its deactivation closed the connection already).
      connection->CloseConnection();
    } else if (!call.Server->ServePeer(this)) {
      throw EIdNoExecuteSpecified("Es wurde keine Ausf"
                                  "\xfc"
                                  "hrungsbehandlung gefunden.");
    }
  } catch (const EIdSocketError& e) {
    if (e.ErrorNumber == kWsaEConnAborted || e.ErrorNumber == kWsaEConnReset)
      connection->CloseConnection();
  } catch (const EIdClosedSocket&) {
  } catch (...) {
    Terminate(); // the error ends this thread: no manager may keep it
    throw;
  }
  if (!connection->IsConnected())
    HaltLoop();
}

bool TIdPeerThread::TakeNextConnection(TIdPeerRoster& roster) {
  if (Terminated() || !Halted() || !roster.EnterAccept())
    return false;
  bool taken = false;
  {
    TIdServerCall call(&roster);
    if (call.Server) {
      std::unique_ptr<TIdTCPServerConnection> connection = call.Server->AcceptPending();
      if (connection) {
        roster.List(*this, connection.release(), FLife.Manager());
        taken = true;
      }
    }
  }
  roster.LeaveAccept();
  if (taken)
    StartLoop();
  return taken;
}

void TIdPeerThread::AfterLoop() {
  // A pooled thread ended while waiting for work has nothing to release.
  if (!PeerConnection())
    return;
  std::exception_ptr failure;
  try {
    TIdServerCall call(FLife.Roster().get());
    if (call.Server)
      call.Server->FireDisconnect(this);
  } catch (...) {
    failure = std::current_exception();
    Terminate(); // the error ends this thread: no manager may keep it
  }
  // The release runs whatever OnDisconnect did, so no thread, connection or
  // slot is left behind. Once retired, a pooling manager may hand this
  // thread out again at once and the listener lists it anew: only locals
  // from here on.
  std::shared_ptr<TIdPeerRoster> roster = FLife.Roster();
  std::shared_ptr<TIdThreadMgr> manager = FLife.Manager();
  roster->Release(*this);
  const bool next = !failure && TakeNextConnection(*roster);
  if (!next)
    RetireThrough(*roster, manager);
  roster->EndRetire(*this);
  if (failure)
    std::rethrow_exception(failure);
}

void TIdPeerThread::RetireThrough(TIdPeerRoster& roster,
                                  const std::shared_ptr<TIdThreadMgr>& manager) {
  // The server holds back its destruction for the retirement, so a manager
  // destroyed right after the server is not used; once the server is gone,
  // the thread does not go back to a manager that may be gone too.
  TIdServerCall call(&roster);
  if (call.Server && manager) {
    manager->RetireThread(this);
  } else {
    SetFreeOnTerminate(true);
    Terminate();
  }
}
