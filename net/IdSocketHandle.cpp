// Socket handles and bindings: bookkeeping, checks and the readability wait.
#include "net/IdSocketHandle.h"

#include "net/IdAntiFreezeBase.h"
#include "net/IdException.h"
#include "net/IdGlobal.h"

#include <algorithm>
#include <typeinfo>

// Wraps one stack socket number together with local and peer addresses, all guarded by Guard.
// Calls on the socket run as counted uses (BeginUse and EndUse). While a use is running,
// CloseHandleSocket clears the state at once, interrupts or wakes the users, and may leave the
// number in Doomed for the last EndUse to close. WaitReadable waits on the socket together with
// the thread's waker socket when one exists, and otherwise in interrupt slices, and throws when
// the handle was closed meanwhile. TIdSocketHandles is the collection of bindings, each of which
// starts on its default port.
TIdSocketHandle::TIdSocketHandle(TCollection* collection) : TCollectionItem(collection) {
  ClearState(true);
  if (auto* handles = dynamic_cast<TIdSocketHandles*>(collection))
    LocalPort = handles->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
  // Closing first clears the state, so any ids still in Doomed belong to uses that never ended;
  // they are closed here.
  CloseHandleSocket(true);
  // Uses still running here are a caller's error; their sockets are not leaked.
  std::vector<TIdSocketId> doomed;
  {
    std::lock_guard<std::mutex> g(Guard);
    doomed.swap(Doomed);
  }
  if (!doomed.empty())
    for (TIdSocketId id : doomed)
      RequireStack().CloseSocketId(id);
}

void TIdSocketHandle::Assign(const TCollectionItem& source) {
  // An item of another type goes to the base Assign; only same-typed handles copy addresses.
  if (typeid(source) != typeid(*this)) {
    TCollectionItem::Assign(source);
    return;
  }
  const auto& other = static_cast<const TIdSocketHandle&>(source);
  // Assigning to itself would lock the same mutex twice in scoped_lock, so it returns first.
  if (&other == this)
    return;
  std::scoped_lock both(Guard, other.Guard);
  // Only addresses are copied; the socket, its open flag and its users stay as they are.
  LocalIP = other.LocalIP;
  LocalPort = other.LocalPort;
  PeerIP = other.PeerIP;
  PeerPort = other.PeerPort;
}

TIdSocketId TIdSocketHandle::SocketId() const {
  std::lock_guard<std::mutex> g(Guard);
  return Id;
}

bool TIdSocketHandle::IsOpen() const {
  std::lock_guard<std::mutex> g(Guard);
  return Open;
}

std::string TIdSocketHandle::IP() const {
  std::lock_guard<std::mutex> g(Guard);
  return LocalIP;
}

void TIdSocketHandle::SetIP(std::string value) {
  std::lock_guard<std::mutex> g(Guard);
  LocalIP = std::move(value);
}

int32_t TIdSocketHandle::Port() const {
  std::lock_guard<std::mutex> g(Guard);
  return LocalPort;
}

void TIdSocketHandle::SetPort(int32_t value) {
  std::lock_guard<std::mutex> g(Guard);
  LocalPort = value;
}

std::string TIdSocketHandle::RemoteIP() const {
  std::lock_guard<std::mutex> g(Guard);
  return PeerIP;
}

void TIdSocketHandle::SetRemoteIP(std::string value) {
  std::lock_guard<std::mutex> g(Guard);
  PeerIP = std::move(value);
}

int32_t TIdSocketHandle::RemotePort() const {
  std::lock_guard<std::mutex> g(Guard);
  return PeerPort;
}

void TIdSocketHandle::SetRemotePort(int32_t value) {
  std::lock_guard<std::mutex> g(Guard);
  PeerPort = value;
}

TIdSocketId TIdSocketHandle::BeginUse() {
  std::lock_guard<std::mutex> g(Guard);
  // A closed handle yields kInvalidSocketId without counting a use; each counted use must be ended
  // by EndUse.
  if (!Open)
    return kInvalidSocketId;
  ++Users;
  return Id;
}

void TIdSocketHandle::EndUse() {
  std::vector<TIdSocketId> doomed;
  {
    std::lock_guard<std::mutex> g(Guard);
    // Only the last user takes the doomed ids, and it closes them after dropping Guard.
    if (--Users == 0)
      doomed.swap(Doomed);
  }
  for (TIdSocketId id : doomed)
    RequireStack().CloseSocketId(id);
}

void TIdSocketHandle::OpenSocket(int32_t type, int32_t protocol) {
  // Any previous socket is closed first, and its local address is cleared.
  CloseHandleSocket(true);
  TIdSocketId id = RequireStack().NewSocketId(type, protocol);
  std::lock_guard<std::mutex> g(Guard);
  Id = id;
  Open = true;
}

bool TIdSocketHandle::CloseHandleSocket(bool resetLocal) {
  TIdSocketId id;
  {
    std::lock_guard<std::mutex> g(Guard);
    // False when nothing was open, so a second close does nothing.
    if (!Open)
      return false;
    id = Id;
    // The state is cleared before the users are woken, so every waiter that checks IsOpen sees the
    // handle closed.
    ClearStateLocked(resetLocal);
    if (Users > 0) {
      // Another thread is inside a call on this socket: wake it and, unless
      // that closed the socket, let the last user close it. Under the lock,
      // so the number cannot be freed and reused before the interruption.
      TIdStack& stack = RequireStack();
      if (!stack.InterruptSocket(id))
        Doomed.push_back(id);
      for (TIdSocketId waker : Wakers)
        stack.WakeWaiter(waker);
      return true;
    }
  }
  // With no users, the socket is shut down for sending and then closed right away.
  RequireStack().ShutdownSocket(id, kIdSdSend);
  RequireStack().CloseSocketId(id);
  return true;
}

int32_t TIdSocketHandle::ConnectToPeer(int32_t family) {
  // The address is read under Guard, then the connect runs without Guard held, so other accessors
  // are not blocked.
  std::string address = RemoteIP();
  int32_t port = RemotePort();
  int32_t result;
  {
    TUse use(*this);
    result = RequireStack().ConnectSocket(use.Id, family, address, port);
  }
  // A result of -1 leaves both addresses untouched.
  if (result != -1) {
    RefreshLocal();
    RefreshPeer();
  }
  return result;
}

void TIdSocketHandle::BindLocal() {
  std::string address = IP();
  int32_t port = Port();
  TIdStack& stack = RequireStack();
  {
    TUse use(*this);
    // A true result from CheckResult for the listed address-in-use code becomes
    // EIdCouldNotBindSocket.
    if (stack.CheckResult(stack.BindSocket(use.Id, kIdAfInet, address, port), {kWsaEAddrInUse}))
      throw EIdCouldNotBindSocket("Socket konnte nicht gebunden werden. Adresse und Port werden "
                                  "bereits benutzt.");
  }
  // The local address is read back from the socket once the bind has succeeded.
  RefreshLocal();
}

void TIdSocketHandle::StartListening(int32_t queueLength) {
  TIdStack& stack = RequireStack();
  TUse use(*this);
  stack.CheckResult(stack.ListenSocket(use.Id, queueLength));
}

void TIdSocketHandle::AcceptFrom(TIdSocketId listeningSocket, const TIdSocketHandle* listening) {
  TIdStack& stack = RequireStack();
  std::string address;
  int32_t port = 0;
  TIdSocketId id = stack.AcceptConnection(listeningSocket, address, port);
  {
    std::lock_guard<std::mutex> g(Guard);
    LocalIP = address;
    LocalPort = port;
  }
  // CheckResult runs before AdoptAccepted, so a failed accept does not mark the handle open.
  stack.CheckResult(id);
  AdoptAccepted(id, std::move(address), port, listening);
}

void TIdSocketHandle::AdoptAccepted(TIdSocketId id, std::string peerIP, int32_t peerPort,
                                    const TIdSocketHandle* listening) {
  {
    std::lock_guard<std::mutex> g(Guard);
    Id = id;
    Open = true;
    // The address accept reported is the peer's, exactly what asking the
    // socket for its peer would give; that call is saved.
    PeerIP = std::move(peerIP);
    PeerPort = peerPort;
  }
  if (listening) {
    std::string ip = listening->IP();
    if (!ip.empty() && ip != "0.0.0.0") {
      int32_t localPort = listening->Port();
      std::lock_guard<std::mutex> g(Guard);
      LocalIP = std::move(ip);
      LocalPort = localPort;
      return;
    }
  }
  RefreshLocal();
}

int32_t TIdSocketHandle::ReceiveBytes(void* buffer, int32_t length, int32_t flags) {
  TUse use(*this);
  return RequireStack().ReceiveData(use.Id, buffer, length, flags);
}

int32_t TIdSocketHandle::ReceiveReady(void* buffer, int32_t length) {
  TIdAntiFreezeBase* antiFreeze = CurrentAntiFreeze();
  // While anti-freeze is active, or once the handle is closed, this reports kIdNotReady and reads
  // nothing.
  if (antiFreeze && antiFreeze->Active())
    return kIdNotReady;
  TUse use(*this);
  if (use.Id == kInvalidSocketId)
    return kIdNotReady;
  return RequireStack().ReceiveReady(use.Id, buffer, length);
}

int32_t TIdSocketHandle::SendBytes(const void* buffer, int32_t length, int32_t flags) {
  TUse use(*this);
  return RequireStack().SendData(use.Id, buffer, length, flags);
}

int32_t TIdSocketHandle::ReceiveDatagram(void* buffer, int32_t length, int32_t flags,
                                         std::string& address, int32_t& port) {
  TUse use(*this);
  return RequireStack().ReceiveDataFrom(use.Id, buffer, length, flags, address, port);
}

void TIdSocketHandle::SetHandleOption(int32_t level, int32_t option, const void* value,
                                      int32_t length) {
  TIdStack& stack = RequireStack();
  TUse use(*this);
  stack.CheckResult(stack.SetSocketOption(use.Id, level, option, value, length));
}

bool TIdSocketHandle::WaitReadable(int32_t timeout) {
  // A closed handle throws before any wait, just as a close during the wait does below.
  if (!IsOpen())
    throw EIdConnClosedGracefully("Die Verbindung wurde erfolgreich geschlossen.");
  TIdAntiFreezeBase* antiFreeze = CurrentAntiFreeze();
  if (antiFreeze && antiFreeze->Active()) {
    int32_t slice = antiFreeze->IdleTimeOut();
    // With no end to the wait, it goes in slices of IdleTimeOut until the socket is readable, so
    // the hook runs after each slice.
    if (timeout == InfiniteWait) {
      while (!WaitReadable(slice)) {
      }
      return true;
    }
    // With timeout 500 and slice 100, each recursion strips one slice: 400, then 300, and so on
    // down to 100. Each level then waits one last slice of 100 ms, giving 500 ms in five hooked
    // pieces.
    if (timeout > slice) {
      if (WaitReadable(timeout - slice))
        return true;
      timeout = slice;
    }
  }
  bool readable = false;
  {
    TUse use(*this);
    if (use.Id != kInvalidSocketId) {
      const TIdSocketId waker = RequireStack().ThreadWaker();
      // A thread with a waker socket can be woken by CloseHandleSocket; without one, the wait goes
      // in slices that look at IsOpen.
      readable = waker != kInvalidSocketId ? WaitWoken(use.Id, waker, timeout)
                                           : WaitSliced(use.Id, timeout);
    }
  }
  // Closed by another thread while waiting: the same answer a wait started now gets.
  if (!IsOpen())
    throw EIdConnClosedGracefully("Die Verbindung wurde erfolgreich geschlossen.");
  // The hook receives true when the wait ended without data.
  TIdAntiFreezeBase::AntiFreezeHook(!readable, false);
  return readable;
}

bool TIdSocketHandle::AddWaker(TIdSocketId waker) {
  std::lock_guard<std::mutex> g(Guard);
  // A closed handle refuses the waker, so a waiter cannot register after the close has already
  // woken all wakers.
  if (!Open)
    return false;
  Wakers.push_back(waker);
  return true;
}

void TIdSocketHandle::RemoveWaker(TIdSocketId waker) {
  std::lock_guard<std::mutex> g(Guard);
  auto found = std::find(Wakers.begin(), Wakers.end(), waker);
  if (found != Wakers.end())
    Wakers.erase(found);
}

bool TIdSocketHandle::WaitWoken(TIdSocketId id, TIdSocketId waker, int32_t timeout) {
  if (!AddWaker(waker))
    return false;
  TIdStack& stack = RequireStack();
  // For a negative timeout the deadline is unused and each select waits without limit.
  const int64_t deadline = timeout < 0 ? 0 : SteadyNowMs() + timeout;
  bool readable = false;
  for (int32_t wait = timeout;;) {
    TIdSocketList list{id, waker};
    const int32_t ready = stack.SelectReady(&list, nullptr, nullptr, wait);
    // Readable only when SelectReady left the socket itself in the list; a ready waker alone does
    // not count.
    readable = std::find(list.begin(), list.end(), id) != list.end();
    if (ready < 1 || readable)
      break;
    // A wake-up: for this handle's close, or one left over from an earlier wait.
    stack.DrainWaker(waker);
    if (!IsOpen())
      break;
    // The wait is recomputed from the deadline: with timeout 300, a wake-up at 120 ms on a
    // still-open handle leaves 180 ms.
    if (timeout >= 0 && (wait = static_cast<int32_t>(deadline - SteadyNowMs())) <= 0)
      break;
  }
  RemoveWaker(waker);
  return readable;
}

bool TIdSocketHandle::WaitSliced(TIdSocketId id, int32_t timeout) {
  TIdStack& stack = RequireStack();
  const int32_t slice = stack.InterruptSlice();
  // Where an interrupt does not end a wait, the wait goes in slices and ends
  // when the socket was closed meanwhile.
  for (int32_t left = timeout;;) {
    // A negative slice means one unsliced wait; with no limit (left below 0), each wait is one
    // full slice.
    const int32_t wait = slice < 0 ? left : left < 0 ? slice : std::min(left, slice);
    TIdSocketList list{id};
    const int32_t ready = stack.SelectReady(&list, nullptr, nullptr, wait);
    // A zero result means the slice ran out: only then, while the handle is open and slicing is
    // on, does the wait go on.
    if (ready != 0 || slice < 0 || !IsOpen())
      return ready == 1;
    // With timeout 250 and slice 100, the waits are 100, 100 and 50, and then left reaches 0 and
    // the result is false.
    if (left >= 0 && (left -= wait) <= 0)
      return false;
  }
}

void TIdSocketHandle::RefreshAddress(bool local) {
  TIdStack& stack = RequireStack();
  int32_t family = 0, port = 0;
  std::string address;
  {
    TUse use(*this);
    // The stack is asked outside Guard, and the result is stored under it.
    if (local)
      stack.SocketLocalAddress(use.Id, family, address, port);
    else
      stack.SocketPeerAddress(use.Id, family, address, port);
  }
  std::lock_guard<std::mutex> g(Guard);
  (local ? LocalIP : PeerIP) = std::move(address);
  (local ? LocalPort : PeerPort) = port;
}

void TIdSocketHandle::RefreshLocal() { RefreshAddress(true); }

void TIdSocketHandle::RefreshPeer() { RefreshAddress(false); }

void TIdSocketHandle::ClearState(bool resetLocal) {
  std::lock_guard<std::mutex> g(Guard);
  ClearStateLocked(resetLocal);
}

void TIdSocketHandle::ClearStateLocked(bool resetLocal) {
  Open = false;
  Id = kInvalidSocketId;
  // When resetLocal is false, the bound local address survives the close.
  if (resetLocal) {
    LocalIP.clear();
    LocalPort = 0;
  }
  PeerIP.clear();
  PeerPort = 0;
}

TIdSocketHandles::TIdSocketHandles(TComponent* owner)
    : TCollection(&MakeItem<TIdSocketHandle>, owner) {}

TIdSocketHandle* TIdSocketHandles::AddBinding() {
  auto* handle = static_cast<TIdSocketHandle*>(Add());
  // Each new binding starts on the collection's default port.
  handle->SetPort(FDefaultPort);
  return handle;
}

TIdSocketHandle* TIdSocketHandles::BindingAt(int index) const {
  return static_cast<TIdSocketHandle*>(Item(index));
}
