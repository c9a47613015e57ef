// TCP server: activation, bindings, the accept of peers that take the next
// connection themselves, and the events.
#include "net/IdTCPServer.h"

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdIntercept.h"
#include "net/IdPeerRoster.h"
#include "net/IdSocketHandle.h"
#include "net/IdThreadMgr.h"
#include "net/IdThreadMgrDefault.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// --- TIdTCPServerConnection ---

TIdTCPServer* TIdTCPServerConnection::Server() const {
  TComponent* owner = Owner();
  return owner ? &dynamic_cast<TIdTCPServer&>(*owner) : nullptr;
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
    Roster->NotePeerAccept(SteadyNowMs());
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
    if (peer->PeerConnection())
      RemoveComponent(peer->PeerConnection());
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

void TIdTCPServer::PrepareListening(TIdSocketHandle&) {}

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
      PrepareListening(binding);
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
    ListenerThread = std::make_unique<TIdListenerThread>(true, *this, Roster, std::move(manager));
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
  Roster->CloseAll();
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
