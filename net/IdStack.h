// The socket stack: the one interface between the network code and the platform's sockets.
#pragma once

#include "rtl/StringList.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

/// A platform socket carried as a 32-bit value; -1 is no socket.
using TIdSocketId = int32_t;
constexpr TIdSocketId kInvalidSocketId = -1;

/// A list of sockets to wait on (at most kMaxWaitListSize entries).
using TIdSocketList = std::vector<TIdSocketId>;
constexpr int kMaxWaitListSize = 64;

/// IPv4 address bytes in network order.
using TIdIPv4Bytes = std::array<uint8_t, 4>;

/// Timeout meaning "no limit".
constexpr int32_t InfiniteWait = -2;

// The numbering every realisation of the stack speaks (Windows Sockets 1.1).
constexpr int32_t kIdAfInet = 2;
constexpr int32_t kIdSockStream = 1;
constexpr int32_t kIdSockDgram = 2;
constexpr int32_t kIdSolSocket = 65535;
constexpr int32_t kIdSoReuseAddr = 4;
constexpr int32_t kIdSoKeepAlive = 8;
constexpr int32_t kIdSoBroadcast = 0x20;
constexpr int32_t kIdSoSndBuf = 0x1001;
constexpr int32_t kIdSoRcvBuf = 0x1002;
/// A send that cannot complete within this many ms (4-byte value) fails.
constexpr int32_t kIdSoSndTimeo = 0x1005;
/// ReceiveReady's result when nothing has arrived yet.
constexpr int32_t kIdNotReady = -2;
/// Listen queue length that asks for the platform's longest queue: Windows
/// reads this value as "the maximum", Linux caps any length at its own limit.
constexpr int32_t kIdMaxListenQueue = 0x7fffffff;
constexpr int32_t kIdIpProtoTcp = 6;
constexpr int32_t kIdTcpNoDelay = 1;
constexpr int32_t kIdSdReceive = 0;
constexpr int32_t kIdSdSend = 1;
constexpr int32_t kIdSdBoth = 2;
constexpr int32_t kIdMsgOob = 1;
constexpr int32_t kIdMsgPeek = 2;

// Socket error numbers.
constexpr int32_t kWsaEIntr = 10004;
constexpr int32_t kWsaEBadF = 10009;
constexpr int32_t kWsaEAcces = 10013;
constexpr int32_t kWsaEFault = 10014;
constexpr int32_t kWsaEInval = 10022;
constexpr int32_t kWsaEMFile = 10024;
constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEInProgress = 10036;
constexpr int32_t kWsaEAlready = 10037;
constexpr int32_t kWsaENotSock = 10038;
constexpr int32_t kWsaEDestAddrReq = 10039;
constexpr int32_t kWsaEMsgSize = 10040;
constexpr int32_t kWsaEProtoType = 10041;
constexpr int32_t kWsaENoProtoOpt = 10042;
constexpr int32_t kWsaEProtoNoSupport = 10043;
constexpr int32_t kWsaESocktNoSupport = 10044;
constexpr int32_t kWsaEOpNotSupp = 10045;
constexpr int32_t kWsaEPfNoSupport = 10046;
constexpr int32_t kWsaEAfNoSupport = 10047;
constexpr int32_t kWsaEAddrInUse = 10048;
constexpr int32_t kWsaEAddrNotAvail = 10049;
constexpr int32_t kWsaENetDown = 10050;
constexpr int32_t kWsaENetUnreach = 10051;
constexpr int32_t kWsaENetReset = 10052;
constexpr int32_t kWsaEConnAborted = 10053;
constexpr int32_t kWsaEConnReset = 10054;
constexpr int32_t kWsaENoBufs = 10055;
constexpr int32_t kWsaEIsConn = 10056;
constexpr int32_t kWsaENotConn = 10057;
constexpr int32_t kWsaEShutdown = 10058;
constexpr int32_t kWsaETooManyRefs = 10059;
constexpr int32_t kWsaETimedOut = 10060;
constexpr int32_t kWsaEConnRefused = 10061;
constexpr int32_t kWsaELoop = 10062;
constexpr int32_t kWsaENameTooLong = 10063;
constexpr int32_t kWsaEHostDown = 10064;
constexpr int32_t kWsaEHostUnreach = 10065;
constexpr int32_t kWsaENotEmpty = 10066;
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;

/// What the platform reported when the stack started.
class TIdStackVersion {
public:
  TIdStackVersion() = default;
  virtual ~TIdStackVersion() = default;

  int32_t MaxUdpDg = 0;
  int32_t MaxSockets = 0;
  uint16_t HighVersion = 0; // low byte major, high byte minor
  uint16_t Version = 0;
  std::string Description;
  std::string SystemStatus;
  std::string Name;
};

/// The socket interface of the platform. One instance (SharedStack) serves
/// every thread; its operations keep no state of their own and are thread
/// safe, except the local address list. LastErrorNumber reads the calling
/// thread's last error.
class TIdStack {
public:
  TIdStack();
  virtual ~TIdStack();
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  /// Refills the local address list from the addresses of LocalHostName.
  virtual void RefreshLocalAddresses() = 0;
  /// Entry 0 of LocalAddressList; EListError when the list is empty.
  virtual std::string FirstLocalAddress();
  /// Refreshed on every call. Not thread safe.
  virtual TStringList& LocalAddressList();

  /// Returns the new socket or -1; address and port describe the peer.
  virtual TIdSocketId AcceptConnection(TIdSocketId socket, std::string& address, int32_t& port) = 0;
  /// An empty address binds every local address.
  virtual int32_t BindSocket(TIdSocketId socket, int32_t family, const std::string& address,
                             int32_t port) = 0;
  virtual int32_t CloseSocketId(TIdSocketId socket) = 0;
  virtual int32_t ConnectSocket(TIdSocketId socket, int32_t family, const std::string& address,
                                int32_t port) = 0;
  virtual std::string ResolveHost(const std::string& host) = 0;
  virtual std::string LocalHostName() = 0;
  virtual std::string ResolveAddress(const std::string& address) = 0;
  /// EIdInvalidServiceName when the name is neither known nor numeric.
  virtual int32_t ServicePort(const std::string& service) = 0;
  virtual std::unique_ptr<TStringList> ServiceNames(int32_t port) = 0;
  virtual uint16_t HostToNetShort(uint16_t value) = 0;
  virtual int32_t ListenSocket(TIdSocketId socket, int32_t queueLength) = 0;
  virtual uint16_t NetToHostShort(uint16_t value) = 0;
  virtual uint32_t HostToNetLong(uint32_t value) = 0;
  virtual uint32_t NetToHostLong(uint32_t value) = 0;
  virtual int32_t ReceiveData(TIdSocketId socket, void* buffer, int32_t length, int32_t flags) = 0;
  /// Receives what has already arrived without waiting: as ReceiveData, or
  /// kIdNotReady when nothing is there yet (or the platform cannot tell
  /// without waiting), the caller then waits for readiness first.
  virtual int32_t ReceiveReady(TIdSocketId socket, void* buffer, int32_t length) = 0;
  virtual int32_t ReceiveDataFrom(TIdSocketId socket, void* buffer, int32_t length, int32_t flags,
                                  std::string& address, int32_t& port) = 0;
  /// Waits until a socket of the lists is ready or the timeout (ms, InfiniteWait)
  /// passes. Each list given keeps only its ready sockets. Returns the number
  /// ready, 0 on timeout, -1 on failure. EIdStackSetSizeExceeded for a list of
  /// more than 64 sockets.
  virtual int32_t SelectReady(TIdSocketList* readList, TIdSocketList* writeList,
                              TIdSocketList* errorList, int32_t timeout) = 0;
  /// A peer that has gone gives an error result, never a signal.
  virtual int32_t SendData(TIdSocketId socket, const void* buffer, int32_t length,
                           int32_t flags) = 0;
  virtual int32_t SendDataTo(TIdSocketId socket, const void* buffer, int32_t length, int32_t flags,
                             const std::string& address, int32_t port) = 0;
  virtual int32_t SetSocketOption(TIdSocketId socket, int32_t level, int32_t option,
                                  const void* value, int32_t length) = 0;
  virtual TIdSocketId CreateSocketId(int32_t family, int32_t type, int32_t protocol) = 0;
  virtual int32_t ShutdownSocket(TIdSocketId socket, int32_t direction) = 0;
  /// Switches the socket's calls between waiting (the default) and returning
  /// at once with error 10035 when they would wait. Sockets accepted from a
  /// listening socket in either mode start in waiting mode.
  virtual int32_t SetNonBlocking(TIdSocketId socket, bool on) = 0;
  /// Asks a listening socket to hand over a connection only once its first
  /// bytes have arrived, or after about seconds without any. True when the
  /// platform does that; false where it has no such option (nothing changes).
  virtual bool DeferAccept(TIdSocketId socket, int32_t seconds) = 0;
  /// Ends the calls that other threads are blocked in on the socket. Returns
  /// true when that closed the socket as well; otherwise the caller closes it
  /// once those calls have returned.
  virtual bool InterruptSocket(TIdSocketId socket) = 0;
  /// Longest a wait on a socket may block before it looks again whether the
  /// socket was closed meanwhile; InfiniteWait where InterruptSocket itself
  /// ends the waits.
  virtual int32_t InterruptSlice() const = 0;
  /// A socket of the calling thread's own that becomes readable when another
  /// thread calls WakeWaiter on it: a wait that lists it beside a socket can
  /// be ended from outside where InterruptSocket does not end it. Kept until
  /// ReleaseThreadWaker; kInvalidSocketId where InterruptSocket ends the waits
  /// itself, or when none can be made (waits then go in InterruptSlice).
  virtual TIdSocketId ThreadWaker() = 0;
  /// Makes a thread's waker readable. Any thread; the waker must still exist.
  virtual void WakeWaiter(TIdSocketId waker) = 0;
  /// Takes every wake-up waiting on the calling thread's waker.
  virtual void DrainWaker(TIdSocketId waker) = 0;
  /// "Socket-Fehler # n" CR LF and the error's text (empty for unknown numbers).
  virtual std::string ErrorText(int32_t errorNumber);
  virtual int32_t LastErrorNumber() = 0;
  /// Raise EIdSocketError on failure.
  virtual void SocketPeerAddress(TIdSocketId socket, int32_t& family, std::string& address,
                                 int32_t& port) = 0;
  virtual void SocketLocalAddress(TIdSocketId socket, int32_t& family, std::string& address,
                                  int32_t& port) = 0;
  /// Dotted decimal text of the address bytes.
  virtual std::string AddressToText(const TIdIPv4Bytes& address);
  /// Four decimal fields cut at "."; EConvertError for a field that is no
  /// number; values keep their low 8 bits; a fifth field is ignored.
  virtual TIdIPv4Bytes TextToAddress(const std::string& text);

  /// False when result is not -1. Otherwise true when the last error is in
  /// ignore, else raises EIdSocketError with it. Call on the failing thread.
  bool CheckResult(int32_t result, std::initializer_list<int32_t> ignore = {});
  /// Raises EIdSocketError with the number and ErrorText.
  [[noreturn]] void RaiseError(int32_t errorNumber);
  /// A new IPv4 socket; EIdInvalidSocket when none can be made.
  TIdSocketId NewSocketId(int32_t type, int32_t protocol);
  /// The address bytes of the text read as one value in memory order.
  uint32_t AddressTextToValue(const std::string& text);

  TIdStackVersion& StackVersion() { return *Version; }

protected:
  /// The local address list without a refresh (created when missing).
  TStringList& LocalAddressStorage();
  /// A service name the platform does not know, read as a port number;
  /// EIdInvalidServiceName when it is none.
  static int32_t NumericServicePort(const std::string& service);
  /// EIdStackSetSizeExceeded when a present list holds more than kMaxWaitListSize.
  static void CheckWaitListSizes(const TIdSocketList* readList, const TIdSocketList* writeList,
                                 const TIdSocketList* errorList);

  std::unique_ptr<TIdStackVersion> Version; // set by the realisation's constructor

private:
  std::unique_ptr<TStringList> LocalAddresses;
};

/// The process-wide stack, or null while no network component exists. Thread safe.
TIdStack* SharedStack();
/// The calling thread is done with its waker (TIdStack::ThreadWaker): a
/// later thread may take it. Called by threads as they end, whether or not
/// a stack still exists; the waker must not be in a wait.
void ReleaseThreadWaker();
/// The process-wide stack for code that needs one: raises EIdStackError
/// "Kein Socket-Stack vorhanden." while no network component exists. Thread
/// safe.
TIdStack& RequireStack();
/// Creates the shared stack when there is none, then counts one user more.
/// A failed creation changes nothing. Thread safe.
void AcquireStack();
/// Counts one user less; the last one destroys the shared stack. Thread safe.
void ReleaseStack();
/// Number of users counted by AcquireStack. Thread safe.
int32_t StackUserCount();
/// The realisation for this platform.
std::unique_ptr<TIdStack> CreatePlatformStack();

/// Sends a whole file through the kernel: returns its size, or 0 when the
/// transfer failed. Null when the platform offers no such transfer.
using TIdFastFileSend = int32_t (*)(TIdSocketId socket, const std::string& fileName);
extern const TIdFastFileSend FastFileSend;
