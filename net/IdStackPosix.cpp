// The socket stack over BSD sockets (Linux), speaking the stack's Windows Sockets numbering.
#include "net/IdStack.h"

#include "net/IdException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

/// The one place where platform error numbers become the stack's numbers.
int32_t WsaErrorFromErrno(int error) {
  // Platform error numbers and resolver codes share one switch, and the language rejects duplicate
  // case labels, so no resolver code can equal any errno value listed here. Pairs such as EACCES
  // and EPERM, or ENOBUFS and ENOMEM, fold into one stack number. Any unlisted value is returned
  // unchanged, so callers may see raw platform numbers.
  switch (error) {
  case EINTR:
    return kWsaEIntr;
  case EBADF:
    return kWsaEBadF;
  case EACCES:
  case EPERM:
    return kWsaEAcces;
  case EFAULT:
    return kWsaEFault;
  case EINVAL:
    return kWsaEInval;
  case EMFILE:
  case ENFILE:
    return kWsaEMFile;
  case EWOULDBLOCK:
    return kWsaEWouldBlock;
  case EINPROGRESS:
    return kWsaEInProgress;
  case EALREADY:
    return kWsaEAlready;
  case ENOTSOCK:
    return kWsaENotSock;
  case EDESTADDRREQ:
    return kWsaEDestAddrReq;
  case EMSGSIZE:
    return kWsaEMsgSize;
  case EPROTOTYPE:
    return kWsaEProtoType;
  case ENOPROTOOPT:
    return kWsaENoProtoOpt;
  case EPROTONOSUPPORT:
    return kWsaEProtoNoSupport;
  case ESOCKTNOSUPPORT:
    return kWsaESocktNoSupport;
  case EOPNOTSUPP:
    return kWsaEOpNotSupp;
  case EPFNOSUPPORT:
    return kWsaEPfNoSupport;
  case EAFNOSUPPORT:
    return kWsaEAfNoSupport;
  case EADDRINUSE:
    return kWsaEAddrInUse;
  case EADDRNOTAVAIL:
    return kWsaEAddrNotAvail;
  case ENETDOWN:
    return kWsaENetDown;
  case ENETUNREACH:
    return kWsaENetUnreach;
  case ENETRESET:
    return kWsaENetReset;
  case ECONNABORTED:
    return kWsaEConnAborted;
  case ECONNRESET:
    return kWsaEConnReset;
  case ENOBUFS:
  case ENOMEM:
    return kWsaENoBufs;
  case EISCONN:
    return kWsaEIsConn;
  case ENOTCONN:
    return kWsaENotConn;
  // Sending after this side shut down its sending half.
  case EPIPE:
  case ESHUTDOWN:
    return kWsaEShutdown;
  case ETOOMANYREFS:
    return kWsaETooManyRefs;
  case ETIMEDOUT:
    return kWsaETimedOut;
  case ECONNREFUSED:
    return kWsaEConnRefused;
  case ELOOP:
    return kWsaELoop;
  case ENAMETOOLONG:
    return kWsaENameTooLong;
  case EHOSTDOWN:
    return kWsaEHostDown;
  case EHOSTUNREACH:
    return kWsaEHostUnreach;
  case ENOTEMPTY:
    return kWsaENotEmpty;
  case EAI_NONAME:
    return kWsaHostNotFound;
  case EAI_AGAIN:
    return kWsaTryAgain;
  case EAI_FAIL:
    return kWsaNoRecovery;
  case EAI_NODATA:
    return kWsaNoData;
  default:
    return error;
  }
}

// Only the stack's IPv4 family is translated. Every other family gives -1, which CreateSocketId
// turns into EAFNOSUPPORT.
int SocketFamily(int32_t family) { return family == kIdAfInet ? AF_INET : -1; }

// Stream and datagram are the only types with a platform equivalent. Anything else gives -1, and
// CreateSocketId reports that as ESOCKTNOSUPPORT.
int SocketType(int32_t type) {
  switch (type) {
  case kIdSockStream:
    return SOCK_STREAM;
  case kIdSockDgram:
    return SOCK_DGRAM;
  default:
    return -1;
  }
}

// Only the out-of-band and peek bits are carried over; any other bit in flags is dropped rather
// than passed to the platform call.
int MessageFlags(int32_t flags) {
  int result = 0;
  if (flags & kIdMsgOob)
    result |= MSG_OOB;
  if (flags & kIdMsgPeek)
    result |= MSG_PEEK;
  return result;
}

// The address goes into s_addr as given, so it must already be in network byte order; only the
// port is converted here. For example, port 80 is stored as htons(80).
sockaddr_in MakeAddress(int32_t family, uint32_t address, int32_t port) {
  sockaddr_in a{};
  a.sin_family = static_cast<sa_family_t>(SocketFamily(family));
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Copies the four address bytes in their network order, so the first byte is the first octet of
// the dotted form.
TIdIPv4Bytes BytesOf(const in_addr& address) {
  TIdIPv4Bytes bytes;
  std::memcpy(bytes.data(), &address.s_addr, 4);
  return bytes;
}

// Sets errno and returns -1, as a failing socket call would, so that LastErrorNumber reports the
// chosen error through the usual mapping.
int32_t Failed(int error) {
  errno = error;
  return -1;
}

/// Sends a whole file with sendfile(2). A peer that has gone makes sendfile
/// fail with EPIPE; the SIGPIPE it also raises is held back on this thread
/// and taken away, so the process sees no signal.
int32_t PosixFastFileSend(TIdSocketId socket, const std::string& fileName) {
  // O_CLOEXEC keeps the file from leaking into a program started with exec while the send runs. A
  // file that cannot be opened yields 0, the same as any failure.
  int file = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return 0;
  struct stat info {};
  // The size must fit the int32_t result. An empty file skips the loop and also returns 0, which
  // callers cannot tell apart from failure.
  bool ok = ::fstat(file, &info) == 0 && info.st_size <= INT32_MAX;
  if (ok) {
    ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Blocking SIGPIPE only on this thread means a broken peer shows up as an EPIPE result instead
    // of a signal. The previous mask is saved in old so it can be restored afterwards.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    off_t offset = 0;
    // sendfile advances offset itself, so each pass asks only for the bytes still left. A short
    // send simply loops with a smaller count.
    while (ok && offset < info.st_size) {
      ssize_t n = ::sendfile(socket, file, &offset, static_cast<size_t>(info.st_size - offset));
      if (n < 0 && errno == EINTR)
        continue;
      // A return of 0 means no progress, so it is treated as failure just like an error; otherwise
      // the loop could spin forever.
      ok = n > 0;
    }
    // A failed send may have left a SIGPIPE pending while it was blocked. With a zero timeout,
    // sigtimedwait takes each pending one without waiting, so none is delivered once the old mask
    // returns.
    if (!ok) {
      timespec zero{};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    // The mask is restored only after any pending SIGPIPE has been consumed; restoring it earlier
    // would deliver the signal.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(file);
  return ok ? static_cast<int32_t>(info.st_size) : 0;
}

// Fixed figures stand in for the values a Windows start-up would report. MaxUdpDg is 65535 less
// the 8-byte UDP header and the 20-byte IPv4 header, and 257 is the 1.1 version word.
class TIdStackVersionPosix : public TIdStackVersion {
public:
  TIdStackVersionPosix() {
    MaxUdpDg = 65507;
    MaxSockets = 32767;
    HighVersion = 257;
    Version = 257;
    Description = "BSD sockets";
    SystemStatus = "Running";
    Name = "Posix-Stack";
  }
};

class TIdStackPosix : public TIdStack {
public:
  TIdStackPosix() { Version = std::make_unique<TIdStackVersionPosix>(); }

  // The local address list is rebuilt from a fresh look-up of this host's own name. If that
  // look-up fails, the error is raised after the list has already been cleared.
  void RefreshLocalAddresses() override {
    TStringList& list = LocalAddressStorage();
    list.Clear();
    for (const in_addr& a : LookUp(LocalHostName()))
      list.Add(AddressToText(BytesOf(a)));
  }

  TIdSocketId AcceptConnection(TIdSocketId socket, std::string& address, int32_t& port) override {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // accept4 is retried after EINTR, and SOCK_CLOEXEC sets close-on-exec on the new descriptor
    // atomically. If accept fails, the zeroed peer structure is still reported, with port 0.
    int id;
    do
      id = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    while (id < 0 && errno == EINTR);
    address = AddressToText(BytesOf(peer.sin_addr));
    port = ntohs(peer.sin_port);
    return id;
  }

  int32_t BindSocket(TIdSocketId socket, int32_t family, const std::string& address,
                     int32_t port) override {
    // An empty address becomes 0, the wildcard address, which binds every local interface.
    sockaddr_in a = MakeAddress(family, address.empty() ? 0 : AddressTextToValue(address), port);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  int32_t CloseSocketId(TIdSocketId socket) override { return ::close(socket); }

  int32_t ConnectSocket(TIdSocketId socket, int32_t family, const std::string& address,
                        int32_t port) override {
    sockaddr_in a = MakeAddress(family, AddressTextToValue(address), port);
    // connect is retried while a signal interrupts it; any other failure is returned as -1 with
    // errno set.
    int r;
    do
      r = ::connect(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (r < 0 && errno == EINTR);
    return r;
  }

  std::string ResolveHost(const std::string& host) override {
    // LookUp either raises or returns at least one address, so front() always has an element here.
    return AddressToText(BytesOf(LookUp(host).front()));
  }

  std::string LocalHostName() override {
    // The buffer is zeroed and gethostname is given one byte less than its size, so a truncated
    // name still ends with a NUL.
    char buffer[250] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    return buffer;
  }

  std::string ResolveAddress(const std::string& address) override {
    // NI_NAMEREQD makes getnameinfo fail when no name is found, instead of returning the numeric
    // text. That failure is raised in the stack's numbering.
    sockaddr_in a = MakeAddress(kIdAfInet, ::inet_addr(address.c_str()), 0);
    char host[NI_MAXHOST];
    int r = ::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD);
    if (r != 0)
      RaiseResolverError(r);
    return host;
  }

  int32_t ServicePort(const std::string& service) override {
    servent entry{}, *found = nullptr;
    char buffer[1024];
    // The reentrant form writes into the local entry and buffer, so concurrent calls do not share
    // static data. A null protocol matches any protocol.
    if (::getservbyname_r(service.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) == 0 &&
        found)
      return ntohs(static_cast<uint16_t>(found->s_port));
    return NumericServicePort(service);
  }

  std::unique_ptr<TStringList> ServiceNames(int32_t port) override {
    auto list = std::make_unique<TStringList>();
    servent entry{}, *found = nullptr;
    char buffer[1024];
    // The port is passed in network order, as the call expects. An unknown port gives an empty
    // list.
    if (::getservbyport_r(htons(static_cast<uint16_t>(port)), nullptr, &entry, buffer,
                          sizeof buffer, &found) == 0 &&
        found) {
      list->Add(found->s_name);
      for (char** alias = found->s_aliases; alias && *alias; ++alias)
        list->Add(*alias);
    }
    return list;
  }

  uint16_t HostToNetShort(uint16_t value) override { return htons(value); }
  int32_t ListenSocket(TIdSocketId socket, int32_t queueLength) override {
    return ::listen(socket, queueLength);
  }
  uint16_t NetToHostShort(uint16_t value) override { return ntohs(value); }
  uint32_t HostToNetLong(uint32_t value) override { return htonl(value); }
  uint32_t NetToHostLong(uint32_t value) override { return ntohl(value); }

  int32_t ReceiveData(TIdSocketId socket, void* buffer, int32_t length, int32_t flags) override {
    // The receive is retried after EINTR. A result of 0 from a stream socket means the peer has
    // shut down its sending side.
    ssize_t n;
    do
      n = ::recv(socket, buffer, static_cast<size_t>(length), MessageFlags(flags));
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
  }

  int32_t ReceiveDataFrom(TIdSocketId socket, void* buffer, int32_t length, int32_t flags,
                          std::string& address, int32_t& port) override {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n;
    do
      n = ::recvfrom(socket, buffer, static_cast<size_t>(length), MessageFlags(flags),
                     reinterpret_cast<sockaddr*>(&from), &size);
    while (n < 0 && errno == EINTR);
    address = AddressToText(BytesOf(from.sin_addr));
    port = ntohs(from.sin_port);
    return static_cast<int32_t>(n);
  }

  // poll() rather than select(): descriptor numbers may exceed FD_SETSIZE.
  int32_t SelectReady(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* errorList,
                      int32_t timeout) override {
    // events gives the poll request for each list, and ready gives the result bits that count as a
    // hit for that list. Hang-up and error count as readable and writable, so a waiting caller
    // wakes and sees the failure on its next call.
    TIdSocketList* lists[3] = {readList, writeList, errorList};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR,
                            POLLPRI | POLLERR};
    CheckWaitListSizes(readList, writeList, errorList);
    // The fixed array holds three lists of kMaxWaitListSize each; CheckWaitListSizes is called
    // before it is filled.
    pollfd fds[3 * kMaxWaitListSize];
    nfds_t count = 0;
    for (int k = 0; k < 3; ++k)
      if (lists[k])
        for (TIdSocketId id : *lists[k]) {
          // A negative id is rejected before waiting. poll would otherwise ignore such an entry
          // silently.
          if (id < 0)
            return Failed(ENOTSOCK);
          fds[count++] = pollfd{id, events[k], 0};
        }
    // Any negative timeout other than InfiniteWait is refused with EINVAL.
    if (timeout != InfiniteWait && timeout < 0)
      return Failed(EINVAL);
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    int r;
    for (;;) {
      // After EINTR, the wait is recomputed from the fixed deadline so interruptions never
      // lengthen the total. Rounding up turns 0.3 ms left into 1 ms rather than a busy 0, and a
      // passed deadline gives 0.
      int wait = -1;
      if (timeout != InfiniteWait) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      r = ::poll(fds, count, wait);
      if (r >= 0 || errno != EINTR)
        break;
    }
    // Every error except EINTR ends the wait with -1 and errno set, and the lists are left as
    // given.
    if (r < 0)
      return -1;
    int32_t total = 0;
    nfds_t i = 0;
    // The fds entries were filled list by list in list order, so a single index i walks them again
    // in step. For example, read {5,7} and write {7} give entries 0 and 1 for reading and entry 2
    // for writing.
    for (int k = 0; k < 3; ++k) {
      if (!lists[k])
        continue;
      TIdSocketList left;
      for (size_t j = 0; j < lists[k]->size(); ++j, ++i) {
        // POLLNVAL means the number is not an open descriptor.
        if (fds[i].revents & POLLNVAL)
          return Failed(ENOTSOCK);
        if (fds[i].revents & ready[k])
          left.push_back(fds[i].fd);
      }
      total += static_cast<int32_t>(left.size());
      // Each list is replaced by only its ready sockets. The return value is the total across all
      // lists, so a socket ready in two lists counts twice.
      lists[k]->swap(left);
    }
    return total;
  }

  int32_t SendData(TIdSocketId socket, const void* buffer, int32_t length, int32_t flags) override {
    ssize_t n;
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    do
      n = ::send(socket, buffer, static_cast<size_t>(length), MessageFlags(flags) | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
  }

  int32_t SendDataTo(TIdSocketId socket, const void* buffer, int32_t length, int32_t flags,
                     const std::string& address, int32_t port) override {
    // The datagram is sent once, without retrying after EINTR. MSG_NOSIGNAL is added here as in
    // SendData.
    sockaddr_in a = MakeAddress(kIdAfInet, AddressTextToValue(address), port);
    return static_cast<int32_t>(::sendto(socket, buffer, static_cast<size_t>(length),
                                         MessageFlags(flags) | MSG_NOSIGNAL,
                                         reinterpret_cast<sockaddr*>(&a), sizeof a));
  }

  int32_t SetSocketOption(TIdSocketId socket, int32_t level, int32_t option, const void* value,
                          int32_t length) override {
    // Both values stay -1 unless the level and option pair is recognised. An unrecognised pair
    // fails with ENOPROTOOPT without calling the platform.
    int platformLevel = -1, platformOption = -1;
    if (level == kIdSolSocket) {
      platformLevel = SOL_SOCKET;
      switch (option) {
      case kIdSoReuseAddr:
        platformOption = SO_REUSEADDR;
        break;
      case kIdSoKeepAlive:
        platformOption = SO_KEEPALIVE;
        break;
      case kIdSoBroadcast:
        platformOption = SO_BROADCAST;
        break;
      case kIdSoSndBuf:
        platformOption = SO_SNDBUF;
        break;
      case kIdSoRcvBuf:
        platformOption = SO_RCVBUF;
        break;
      case kIdSoSndTimeo: {
        // Milliseconds, as Windows takes them; POSIX wants a time value.
        int32_t ms = 0;
        // The value must be exactly one int32_t of milliseconds. Any other length fails with
        // EINVAL.
        if (length != sizeof ms)
          return Failed(EINVAL);
        std::memcpy(&ms, value, sizeof ms);
        // 2500 ms becomes 2 seconds and 500000 microseconds.
        timeval limit{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
        return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      }
      default:
        break;
      }
    } else if (level == kIdIpProtoTcp && option == kIdTcpNoDelay) {
      platformLevel = IPPROTO_TCP;
      platformOption = TCP_NODELAY;
    }
    if (platformOption < 0)
      return Failed(ENOPROTOOPT);
    return ::setsockopt(socket, platformLevel, platformOption, value,
                        static_cast<socklen_t>(length));
  }

  TIdSocketId CreateSocketId(int32_t family, int32_t type, int32_t protocol) override {
    // Both parameters are checked before any socket is made, so an unsupported family is reported
    // even when the type is also bad.
    int platformFamily = SocketFamily(family), platformType = SocketType(type);
    if (platformFamily < 0)
      return Failed(EAFNOSUPPORT);
    if (platformType < 0)
      return Failed(ESOCKTNOSUPPORT);
    return ::socket(platformFamily, platformType | SOCK_CLOEXEC, protocol);
  }

  int32_t ReceiveReady(TIdSocketId socket, void* buffer, int32_t length) override {
    ssize_t n;
    // MSG_DONTWAIT makes only this call non-blocking and leaves the socket's own mode unchanged.
    do
      n = ::recv(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // "Nothing buffered yet" becomes kIdNotReady so that it is distinct from -1 for a real error
    // and 0 for a closed peer.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return kIdNotReady;
    return static_cast<int32_t>(n);
  }

  int32_t SetNonBlocking(TIdSocketId socket, bool on) override {
    int value = on ? 1 : 0;
    // FIONBIO switches the socket's own mode, which affects every later call on it.
    return ::ioctl(socket, FIONBIO, &value);
  }

  bool DeferAccept(TIdSocketId socket, int32_t seconds) override {
    int value = seconds;
    // TCP_DEFER_ACCEPT keeps accept from returning a connection until data arrives or the given
    // number of seconds runs out.
    return ::setsockopt(socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, sizeof value) == 0;
  }

  int32_t ShutdownSocket(TIdSocketId socket, int32_t direction) override {
    // Any direction other than receive or send shuts down both halves.
    int how = direction == kIdSdReceive ? SHUT_RD : direction == kIdSdSend ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(socket, how);
  }

  // close() would neither wake the waiters nor keep the number from being
  // reused under them; shutdown wakes them and the socket stays open.
  bool InterruptSocket(TIdSocketId socket) override {
    ::shutdown(socket, SHUT_RDWR);
    return false;
  }

  // No slicing is needed, because a shutdown already ends blocked calls here.
  int32_t InterruptSlice() const override { return InfiniteWait; }
  // Threads get no waker socket, so WakeWaiter and DrainWaker have nothing to act on.
  TIdSocketId ThreadWaker() override { return kInvalidSocketId; }
  void WakeWaiter(TIdSocketId) override {}
  void DrainWaker(TIdSocketId) override {}

  // errno is read as it stands, so this must be called before anything else can change it.
  int32_t LastErrorNumber() override { return WsaErrorFromErrno(errno); }

  void SocketPeerAddress(TIdSocketId socket, int32_t& family, std::string& address,
                         int32_t& port) override {
    AddressOf(::getpeername, socket, family, address, port);
  }

  void SocketLocalAddress(TIdSocketId socket, int32_t& family, std::string& address,
                          int32_t& port) override {
    AddressOf(::getsockname, socket, family, address, port);
  }

private:
  // getpeername and getsockname share this one body. A failed query raises through CheckResult
  // before any output is written.
  template <class Query>
  void AddressOf(Query query, TIdSocketId socket, int32_t& family, std::string& address,
                 int32_t& port) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    CheckResult(query(socket, reinterpret_cast<sockaddr*>(&a), &length));
    // Only AF_INET is mapped to the stack's family; any other platform family is passed through as
    // its raw number.
    family = a.sin_family == AF_INET ? kIdAfInet : a.sin_family;
    address = AddressToText(BytesOf(a.sin_addr));
    port = ntohs(a.sin_port);
  }

  /// A failed look-up raises with the resolver's error in the stack's numbering.
  [[noreturn]] void RaiseResolverError(int code) {
    // EAI_SYSTEM means the real cause is in errno, so errno is mapped instead of the resolver
    // code.
    RaiseError(WsaErrorFromErrno(code == EAI_SYSTEM ? errno : code));
  }

  /// The IPv4 addresses of a host name; raises through CheckResult when none.
  std::vector<in_addr> LookUp(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo returns each address once per type; asking for stream
    // only gives one entry per address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (r != 0)
      RaiseResolverError(r);
    std::vector<in_addr> result;
    for (addrinfo* p = found; p; p = p->ai_next)
      result.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    ::freeaddrinfo(found);
    // An answer with no IPv4 entry is reported as "host not found", which keeps front() in
    // ResolveHost valid.
    if (result.empty())
      RaiseResolverError(EAI_NONAME);
    return result;
  }
};

} // namespace

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackPosix>(); }

// sendfile is always available on this platform, so the fast path is set unconditionally.
const TIdFastFileSend FastFileSend = &PosixFastFileSend;

// A shutdown ends the waits here: threads have no wakers to hand back.
void ReleaseThreadWaker() {}
