// One socket with its local and remote IPv4 address, and the collection of a server's bindings.
#pragma once

#include "net/IdStack.h"
#include "rtl/Collection.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TComponent;

/// A socket and its addresses. The owning thread uses it; another thread may
/// close it at any time (CloseHandleSocket) to end the owner's blocked wait.
/// Every member is guarded by the handle's lock, so each operation is thread
/// safe. The descriptor is used only between BeginUse and EndUse; a close that
/// comes meanwhile interrupts the waiting call (TIdStack::InterruptSocket),
/// wakes the threads waiting for readability through their wakers where the
/// platform has them, and, where that leaves the socket open, the last user
/// closes it, so a descriptor number is never used after it was freed.
class TIdSocketHandle : public TCollectionItem {
public:
  /// Closed, addresses empty; in a TIdSocketHandles, Port is its default port.
  explicit TIdSocketHandle(TCollection* collection = nullptr);
  /// Closes the socket and clears the addresses.
  ~TIdSocketHandle() override;

  /// Copies IP, Port, RemoteIP and RemotePort from a handle (never the socket).
  void Assign(const TCollectionItem& source) override;

  TIdSocketId SocketId() const;
  bool IsOpen() const;
  std::string IP() const;
  void SetIP(std::string value);
  int32_t Port() const;
  void SetPort(int32_t value);
  std::string RemoteIP() const;
  void SetRemoteIP(std::string value);
  int32_t RemotePort() const;
  void SetRemotePort(int32_t value);

  /// Closes a held socket (clearing IP and Port), then makes a new one;
  /// EIdInvalidSocket when none can be made.
  void OpenSocket(int32_t type = kIdSockStream, int32_t protocol = 0);
  /// Nothing when closed. Otherwise shuts the socket down and closes it (or,
  /// while it is in use, leaves the close to the last user) and clears the
  /// remote address, and the local one when resetLocal. Returns true when this
  /// call closed an open handle.
  virtual bool CloseHandleSocket(bool resetLocal = true);
  /// Connects to RemoteIP:RemotePort; returns the raw result.
  virtual int32_t ConnectToPeer(int32_t family = kIdAfInet);
  /// Binds IP:Port; EIdCouldNotBindSocket when in use, EIdSocketError otherwise.
  void BindLocal();
  void StartListening(int32_t queueLength);
  /// Accepts a pending connection of the listening socket into this handle.
  /// listening, when given, is the binding of listeningSocket: bound to one
  /// address, it is the accepted socket's local address, and asking the
  /// socket for it is saved.
  void AcceptFrom(TIdSocketId listeningSocket, const TIdSocketHandle* listening = nullptr);
  /// Takes over a socket accepted from listening's socket (id and the peer's
  /// address as accept reported them), as AcceptFrom does after its accept.
  void AdoptAccepted(TIdSocketId id, std::string peerIP, int32_t peerPort,
                     const TIdSocketHandle* listening);
  /// Raw results (-1 on failure); on a closed handle they fail too.
  int32_t ReceiveBytes(void* buffer, int32_t length, int32_t flags = 0);
  /// What has arrived, without waiting; kIdNotReady when nothing has, the
  /// socket is closed, or an active anti-freeze wants its waits.
  int32_t ReceiveReady(void* buffer, int32_t length);
  int32_t SendBytes(const void* buffer, int32_t length, int32_t flags = 0);
  virtual int32_t ReceiveDatagram(void* buffer, int32_t length, int32_t flags, std::string& address,
                                  int32_t& port);
  void SetHandleOption(int32_t level, int32_t option, const void* value, int32_t length);
  /// True when data (or the peer's close) can be read within timeout ms
  /// (InfiniteWait: no limit). EIdConnClosedGracefully on a closed handle.
  bool WaitReadable(int32_t timeout);
  void RefreshLocal();
  void RefreshPeer();
  /// Marks the handle closed and clears addresses; the socket is not touched.
  void ClearState(bool resetLocal);

  /// Pins the descriptor for a call made outside the handle (-1 when closed,
  /// and then EndUse must not be called).
  TIdSocketId BeginUse();
  void EndUse();

  /// Scope of one use of the descriptor.
  class TUse {
    TIdSocketHandle& Handle;

  public:
    explicit TUse(TIdSocketHandle& handle) : Handle(handle), Id(handle.BeginUse()) {}
    ~TUse() {
      if (Id != kInvalidSocketId)
        Handle.EndUse();
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    const TIdSocketId Id;
  };

  /// A waker (TIdStack::ThreadWaker) that a close of this handle makes
  /// readable, for a wait of its own on the socket; false, and nothing
  /// added, when the handle is closed already. Thread safe.
  bool AddWaker(TIdSocketId waker);
  void RemoveWaker(TIdSocketId waker);

private:
  void ClearStateLocked(bool resetLocal);
  /// Waits for id to become readable or for a close to wake the calling
  /// thread's waker; false on timeout or close.
  bool WaitWoken(TIdSocketId id, TIdSocketId waker, int32_t timeout);
  /// The wait in slices, for a thread without a waker.
  bool WaitSliced(TIdSocketId id, int32_t timeout);
  void RefreshAddress(bool local);

  mutable std::mutex Guard;
  TIdSocketId Id = kInvalidSocketId;   // guarded by Guard
  bool Open = false;                   // guarded by Guard
  int32_t Users = 0;                   // guarded by Guard
  std::vector<TIdSocketId> Doomed;     // guarded by Guard: closed while in use
  std::vector<TIdSocketId> Wakers;     // guarded by Guard: of the threads waiting
  std::string LocalIP, PeerIP;         // guarded by Guard
  int32_t LocalPort = 0, PeerPort = 0; // guarded by Guard
};

/// A server's bindings. Not thread safe (the collection); the items are.
class TIdSocketHandles : public TCollection {
public:
  explicit TIdSocketHandles(TComponent* owner = nullptr);

  int32_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(int32_t value) { FDefaultPort = value; }
  /// Appends a binding on every local address and the default port.
  TIdSocketHandle* AddBinding();
  /// EListError outside the range.
  TIdSocketHandle* BindingAt(int index) const;

private:
  int32_t FDefaultPort = 0;
};
