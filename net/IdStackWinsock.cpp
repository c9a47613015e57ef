// The socket stack over Windows Sockets 1.1, loaded from "wsock32.dll" and bound by name.
#include "net/IdStack.h"

#include "net/IdException.h"
#include "rtl/Text.h"
#include "rtl/WindowsApi.h"
#include <winsock.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kLibraryName = "wsock32.dll";
constexpr WORD kRequestedVersion = 257; // 1.1
// How often a wait looks whether its socket was closed meanwhile (ms), where
// the thread has no waker.
constexpr int32_t kInterruptSlice = 100;
// Not in the 1.1 header: exclusive use of the bound address and port.
constexpr int kSoExclusiveAddrUse = ~SO_REUSEADDR;

SOCKET ToSocket(TIdSocketId id) { return static_cast<SOCKET>(static_cast<intptr_t>(id)); }
TIdSocketId FromSocket(SOCKET s) { return static_cast<TIdSocketId>(static_cast<intptr_t>(s)); }

/// The library's entry points, looked up by name; a missing one stays null.
struct TWinsockTable {
  int(PASCAL* WSAStartup)(WORD, LPWSADATA) = nullptr;
  int(PASCAL* WSACleanup)() = nullptr;
  int(PASCAL* WSACancelBlockingCall)() = nullptr;
  int(PASCAL* WSAGetLastError)() = nullptr;
  SOCKET(PASCAL* accept)(SOCKET, sockaddr*, int*) = nullptr;
  int(PASCAL* bind)(SOCKET, const sockaddr*, int) = nullptr;
  int(PASCAL* closesocket)(SOCKET) = nullptr;
  int(PASCAL* connect)(SOCKET, const sockaddr*, int) = nullptr;
  int(PASCAL* getpeername)(SOCKET, sockaddr*, int*) = nullptr;
  int(PASCAL* getsockname)(SOCKET, sockaddr*, int*) = nullptr;
  int(PASCAL* ioctlsocket)(SOCKET, long, u_long*) = nullptr;
  u_long(PASCAL* htonl)(u_long) = nullptr;
  u_short(PASCAL* htons)(u_short) = nullptr;
  unsigned long(PASCAL* inet_addr)(const char*) = nullptr;
  int(PASCAL* listen)(SOCKET, int) = nullptr;
  u_long(PASCAL* ntohl)(u_long) = nullptr;
  u_short(PASCAL* ntohs)(u_short) = nullptr;
  int(PASCAL* recv)(SOCKET, char*, int, int) = nullptr;
  int(PASCAL* recvfrom)(SOCKET, char*, int, int, sockaddr*, int*) = nullptr;
  int(PASCAL* select)(int, fd_set*, fd_set*, fd_set*, const timeval*) = nullptr;
  int(PASCAL* send)(SOCKET, const char*, int, int) = nullptr;
  int(PASCAL* sendto)(SOCKET, const char*, int, int, const sockaddr*, int) = nullptr;
  int(PASCAL* setsockopt)(SOCKET, int, int, const char*, int) = nullptr;
  int(PASCAL* shutdown)(SOCKET, int) = nullptr;
  SOCKET(PASCAL* socket)(int, int, int) = nullptr;
  hostent*(PASCAL* gethostbyaddr)(const char*, int, int) = nullptr;
  hostent*(PASCAL* gethostbyname)(const char*) = nullptr;
  int(PASCAL* gethostname)(char*, int) = nullptr;
  servent*(PASCAL* getservbyport)(int, const char*) = nullptr;
  servent*(PASCAL* getservbyname)(const char*, const char*) = nullptr;
  BOOL(PASCAL* TransmitFile)(SOCKET, HANDLE, DWORD, DWORD, LPOVERLAPPED, void*, DWORD) = nullptr;
};

/// Owns a loaded library module.
class TModule {
public:
  explicit TModule(const char* name) : Handle(::LoadLibraryA(name)) {}
  ~TModule() { Reset(); }
  TModule(const TModule&) = delete;
  TModule& operator=(const TModule&) = delete;
  void Reset() {
    if (Handle)
      ::FreeLibrary(Handle);
    Handle = nullptr;
  }
  HMODULE Get() const { return Handle; }

  /// Binds an entry point by name; null when the library lacks it.
  template <class F> void Bind(F& entry, const char* name) const {
    // Through the generic function type, which converts to every other.
    entry = Handle
                ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(Handle, name)))
                : nullptr;
  }

private:
  HMODULE Handle;
};

class TIdStackVersionWinsock : public TIdStackVersion {
public:
  explicit TIdStackVersionWinsock(const WSADATA& data) {
    MaxUdpDg = data.iMaxUdpDg;
    MaxSockets = data.iMaxSockets;
    HighVersion = data.wHighVersion;
    Version = data.wVersion;
    Description.assign(data.szDescription, strnlen(data.szDescription, 256));
    SystemStatus.assign(data.szSystemStatus, strnlen(data.szSystemStatus, 128));
    Name = "Winsock-Stack";
  }
};

TIdIPv4Bytes BytesOf(const void* address) {
  TIdIPv4Bytes bytes;
  std::memcpy(bytes.data(), address, 4);
  return bytes;
}

/// The live stack's wakers that no thread holds. A thread hands its waker
/// back as it ends (ReleaseThreadWaker; not from a destructor of thread
/// storage, which runs under the system's loader lock, where waiting for a
/// lock can deadlock with threads starting). The stack closes all its wakers
/// when it goes. Never destroyed: threads may end while the process exits.
struct TWakerPool {
  std::mutex Guard;
  bool Live = false;        // guarded by Guard: a stack exists
  uint64_t Generation = 0;  // guarded by Guard: of the live stack
  std::vector<SOCKET> Free; // guarded by Guard
  std::vector<SOCKET> All;  // guarded by Guard
};

TWakerPool& Wakers() {
  static auto* pool = new TWakerPool;
  return *pool;
}

/// The calling thread's waker and the stack generation it belongs to.
struct TThreadWaker {
  SOCKET Socket;
  uint64_t Generation;
};

thread_local TThreadWaker OwnWaker{INVALID_SOCKET, 0};

class TIdStackWinsock : public TIdStack {
public:
  TIdStackWinsock() : Library(kLibraryName) {
    if (!Library.Get())
      throw EIdStackCanNotLoadWinsock(
          FormatText("%s konnte nicht geladen werden.", {kLibraryName}));
    BindTable();
    WSADATA data{};
    if (!Api.WSAStartup || Api.WSAStartup(kRequestedVersion, &data) != 0)
      throw EIdStackInitializationFailed("Fehler bei der Winsock-Initialisierung.");
    Version = std::make_unique<TIdStackVersionWinsock>(data);
    TWakerPool& pool = Wakers();
    std::lock_guard<std::mutex> g(pool.Guard);
    pool.Live = true;
    Generation = ++pool.Generation;
  }

  ~TIdStackWinsock() override {
    std::vector<SOCKET> wakers;
    {
      TWakerPool& pool = Wakers();
      std::lock_guard<std::mutex> g(pool.Guard);
      if (pool.Generation == Generation) {
        pool.Live = false;
        wakers.swap(pool.All);
        pool.Free.clear();
      }
    }
    for (SOCKET s : wakers)
      Api.closesocket(s);
    if (Api.WSACancelBlockingCall)
      Api.WSACancelBlockingCall();
    if (Api.WSACleanup)
      Api.WSACleanup();
    Api = TWinsockTable{};
    TransmitLibrary.reset();
    Library.Reset();
  }

  /// TransmitFile, or null when neither library offers it.
  decltype(TWinsockTable::TransmitFile) TransmitFileEntry() const { return Api.TransmitFile; }

  void RefreshLocalAddresses() override {
    TStringList& list = LocalAddressStorage();
    list.Clear();
    hostent* entry = Api.gethostbyname(LocalHostName().c_str());
    if (!entry)
      CheckResult(-1);
    for (char** a = entry->h_addr_list; *a; ++a)
      list.Add(AddressToText(BytesOf(*a)));
  }

  TIdSocketId AcceptConnection(TIdSocketId socket, std::string& address, int32_t& port) override {
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET s = Api.accept(ToSocket(socket), reinterpret_cast<sockaddr*>(&peer), &length);
    // Windows hands a listening socket's non-blocking mode on to the accepted
    // one; connections are served with waiting calls.
    if (s != INVALID_SOCKET) {
      u_long blocking = 0;
      Api.ioctlsocket(s, FIONBIO, &blocking);
    }
    address = AddressToText(BytesOf(&peer.sin_addr));
    port = Api.ntohs(peer.sin_port);
    return FromSocket(s);
  }

  int32_t BindSocket(TIdSocketId socket, int32_t family, const std::string& address,
                     int32_t port) override {
    sockaddr_in a = MakeAddress(family, address.empty() ? 0 : AddressTextToValue(address), port);
    return Api.bind(ToSocket(socket), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // Winsock has no per-call non-blocking receive: the caller waits first.
  int32_t ReceiveReady(TIdSocketId, void*, int32_t) override { return kIdNotReady; }

  int32_t SetNonBlocking(TIdSocketId socket, bool on) override {
    u_long value = on ? 1 : 0;
    return Api.ioctlsocket(ToSocket(socket), FIONBIO, &value);
  }

  // Winsock's conditional accept decides before the handshake, not after the
  // first bytes: nothing to ask for.
  bool DeferAccept(TIdSocketId, int32_t) override { return false; }

  int32_t CloseSocketId(TIdSocketId socket) override { return Api.closesocket(ToSocket(socket)); }

  int32_t ConnectSocket(TIdSocketId socket, int32_t family, const std::string& address,
                        int32_t port) override {
    sockaddr_in a = MakeAddress(family, AddressTextToValue(address), port);
    return Api.connect(ToSocket(socket), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  std::string ResolveHost(const std::string& host) override {
    hostent* entry = Api.gethostbyname(host.c_str());
    if (!entry)
      CheckResult(-1);
    return AddressToText(BytesOf(entry->h_addr_list[0]));
  }

  std::string LocalHostName() override {
    char buffer[250] = {};
    Api.gethostname(buffer, sizeof buffer);
    return std::string(buffer, strnlen(buffer, sizeof buffer));
  }

  std::string ResolveAddress(const std::string& address) override {
    unsigned long value = Api.inet_addr(address.c_str());
    hostent* entry = Api.gethostbyaddr(reinterpret_cast<const char*>(&value), 4, AF_INET);
    if (!entry)
      CheckResult(-1);
    return entry->h_name;
  }

  int32_t ServicePort(const std::string& service) override {
    if (servent* entry = Api.getservbyname(service.c_str(), nullptr))
      return Api.ntohs(static_cast<u_short>(entry->s_port));
    return NumericServicePort(service);
  }

  std::unique_ptr<TStringList> ServiceNames(int32_t port) override {
    auto list = std::make_unique<TStringList>();
    if (servent* entry = Api.getservbyport(Api.htons(static_cast<u_short>(port)), nullptr)) {
      list->Add(entry->s_name);
      for (char** alias = entry->s_aliases; alias && *alias; ++alias)
        list->Add(*alias);
    }
    return list;
  }

  uint16_t HostToNetShort(uint16_t value) override { return Api.htons(value); }
  int32_t ListenSocket(TIdSocketId socket, int32_t queueLength) override {
    return Api.listen(ToSocket(socket), queueLength);
  }
  uint16_t NetToHostShort(uint16_t value) override { return Api.ntohs(value); }
  uint32_t HostToNetLong(uint32_t value) override {
    return static_cast<uint32_t>(Api.htonl(value));
  }
  uint32_t NetToHostLong(uint32_t value) override {
    return static_cast<uint32_t>(Api.ntohl(value));
  }

  int32_t ReceiveData(TIdSocketId socket, void* buffer, int32_t length, int32_t flags) override {
    return Api.recv(ToSocket(socket), static_cast<char*>(buffer), length, flags);
  }

  int32_t ReceiveDataFrom(TIdSocketId socket, void* buffer, int32_t length, int32_t flags,
                          std::string& address, int32_t& port) override {
    sockaddr_in from{};
    int size = sizeof from;
    int n = Api.recvfrom(ToSocket(socket), static_cast<char*>(buffer), length, flags,
                         reinterpret_cast<sockaddr*>(&from), &size);
    address = AddressToText(BytesOf(&from.sin_addr));
    port = Api.ntohs(from.sin_port);
    return n;
  }

  int32_t SelectReady(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* errorList,
                      int32_t timeout) override {
    CheckWaitListSizes(readList, writeList, errorList);
    TIdSocketList* lists[3] = {readList, writeList, errorList};
    fd_set sets[3];
    for (int k = 0; k < 3; ++k) {
      sets[k].fd_count = 0;
      if (!lists[k])
        continue;
      for (TIdSocketId id : *lists[k])
        sets[k].fd_array[sets[k].fd_count++] = ToSocket(id);
    }
    timeval limit{timeout / 1000, (timeout % 1000) * 1000};
    int result =
        Api.select(0, &sets[0], &sets[1], &sets[2], timeout == InfiniteWait ? nullptr : &limit);
    for (int k = 0; k < 3; ++k) {
      if (!lists[k])
        continue;
      lists[k]->clear();
      // A failed wait leaves the sets as they were given; the lists keep no meaning then.
      for (u_int i = 0; i < sets[k].fd_count; ++i)
        lists[k]->push_back(FromSocket(sets[k].fd_array[i]));
    }
    return result;
  }

  int32_t SendData(TIdSocketId socket, const void* buffer, int32_t length, int32_t flags) override {
    return Api.send(ToSocket(socket), static_cast<const char*>(buffer), length, flags);
  }

  int32_t SendDataTo(TIdSocketId socket, const void* buffer, int32_t length, int32_t flags,
                     const std::string& address, int32_t port) override {
    sockaddr_in a = MakeAddress(kIdAfInet, AddressTextToValue(address), port);
    return Api.sendto(ToSocket(socket), static_cast<const char*>(buffer), length, flags,
                      reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  /// Address reuse is realised as exclusive address use: on Windows, reuse
  /// would let the socket bind a port that another socket already listens
  /// on and share its connections, while exclusive use makes bind fail then
  /// and still binds over connections left in TIME_WAIT.
  int32_t SetSocketOption(TIdSocketId socket, int32_t level, int32_t option, const void* value,
                          int32_t length) override {
    const char* bytes = static_cast<const char*>(value);
    if (level != kIdSolSocket || option != kIdSoReuseAddr)
      return Api.setsockopt(ToSocket(socket), level, option, bytes, length);
    int result = Api.setsockopt(ToSocket(socket), SOL_SOCKET, kSoExclusiveAddrUse, bytes, length);
    // Systems before NT 4.0 SP4 lack the option; their default bind already
    // fails on a port in use.
    if (result != 0 && Api.WSAGetLastError() == WSAENOPROTOOPT)
      return 0;
    return result;
  }

  TIdSocketId CreateSocketId(int32_t family, int32_t type, int32_t protocol) override {
    return FromSocket(Api.socket(family, type, protocol));
  }

  int32_t ShutdownSocket(TIdSocketId socket, int32_t direction) override {
    return Api.shutdown(ToSocket(socket), direction);
  }

  // Closing the socket here would wake the waiting calls, but Windows reuses
  // handle values at once: a thread about to call on the handle would reach
  // another socket. So the socket is only shut down, the handle wakes its
  // waiters through their threads' wakers, and the last user closes it.
  bool InterruptSocket(TIdSocketId socket) override {
    Api.shutdown(ToSocket(socket), kIdSdBoth);
    return false;
  }

  int32_t InterruptSlice() const override { return kInterruptSlice; }

  // A UDP socket on the loopback address connected to itself: only sends on
  // the socket itself reach it, and a one-byte send makes it readable. One
  // handed back by an ended thread is taken first; it may hold a stray wake-up,
  // which a wait takes for what it is.
  TIdSocketId ThreadWaker() override {
    if (OwnWaker.Socket != INVALID_SOCKET && OwnWaker.Generation == Generation)
      return FromSocket(OwnWaker.Socket);
    OwnWaker.Socket = INVALID_SOCKET;
    TWakerPool& pool = Wakers();
    {
      std::lock_guard<std::mutex> g(pool.Guard);
      if (!pool.Free.empty()) {
        OwnWaker.Socket = pool.Free.back();
        OwnWaker.Generation = Generation;
        pool.Free.pop_back();
        return FromSocket(OwnWaker.Socket);
      }
    }
    SOCKET s = Api.socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
      return kInvalidSocketId;
    sockaddr_in a = MakeAddress(AF_INET, Api.htonl(INADDR_LOOPBACK), 0);
    int length = sizeof a;
    u_long nonBlocking = 1;
    if (Api.bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        Api.getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        Api.connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        Api.ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
      Api.closesocket(s);
      return kInvalidSocketId;
    }
    std::lock_guard<std::mutex> g(pool.Guard);
    pool.All.push_back(s);
    OwnWaker.Socket = s;
    OwnWaker.Generation = Generation;
    return FromSocket(s);
  }

  // A full receive buffer drops the byte: the waker is readable then anyway.
  void WakeWaiter(TIdSocketId waker) override {
    const char byte = 0;
    Api.send(ToSocket(waker), &byte, 1, 0);
  }

  void DrainWaker(TIdSocketId waker) override {
    char buffer[64];
    while (Api.recv(ToSocket(waker), buffer, sizeof buffer, 0) > 0) {
    }
  }

  int32_t LastErrorNumber() override { return Api.WSAGetLastError(); }

  void SocketPeerAddress(TIdSocketId socket, int32_t& family, std::string& address,
                         int32_t& port) override {
    AddressOf(Api.getpeername, socket, family, address, port);
  }

  void SocketLocalAddress(TIdSocketId socket, int32_t& family, std::string& address,
                          int32_t& port) override {
    AddressOf(Api.getsockname, socket, family, address, port);
  }

private:
  void BindTable() {
    Library.Bind(Api.WSAStartup, "WSAStartup");
    Library.Bind(Api.WSACleanup, "WSACleanup");
    Library.Bind(Api.WSACancelBlockingCall, "WSACancelBlockingCall");
    Library.Bind(Api.WSAGetLastError, "WSAGetLastError");
    Library.Bind(Api.accept, "accept");
    Library.Bind(Api.bind, "bind");
    Library.Bind(Api.closesocket, "closesocket");
    Library.Bind(Api.connect, "connect");
    Library.Bind(Api.getpeername, "getpeername");
    Library.Bind(Api.getsockname, "getsockname");
    Library.Bind(Api.ioctlsocket, "ioctlsocket");
    Library.Bind(Api.htonl, "htonl");
    Library.Bind(Api.htons, "htons");
    Library.Bind(Api.inet_addr, "inet_addr");
    Library.Bind(Api.listen, "listen");
    Library.Bind(Api.ntohl, "ntohl");
    Library.Bind(Api.ntohs, "ntohs");
    Library.Bind(Api.recv, "recv");
    Library.Bind(Api.recvfrom, "recvfrom");
    Library.Bind(Api.select, "select");
    Library.Bind(Api.send, "send");
    Library.Bind(Api.sendto, "sendto");
    Library.Bind(Api.setsockopt, "setsockopt");
    Library.Bind(Api.shutdown, "shutdown");
    Library.Bind(Api.socket, "socket");
    Library.Bind(Api.gethostbyaddr, "gethostbyaddr");
    Library.Bind(Api.gethostbyname, "gethostbyname");
    Library.Bind(Api.gethostname, "gethostname");
    Library.Bind(Api.getservbyport, "getservbyport");
    Library.Bind(Api.getservbyname, "getservbyname");
    Library.Bind(Api.TransmitFile, "TransmitFile");
    // Current systems keep TransmitFile in the extension library only.
    if (!Api.TransmitFile) {
      TransmitLibrary = std::make_unique<TModule>("mswsock.dll");
      TransmitLibrary->Bind(Api.TransmitFile, "TransmitFile");
    }
  }

  sockaddr_in MakeAddress(int32_t family, uint32_t address, int32_t port) {
    sockaddr_in a{};
    a.sin_family = static_cast<short>(family);
    a.sin_addr.s_addr = address;
    a.sin_port = Api.htons(static_cast<u_short>(port));
    return a;
  }

  void AddressOf(int(PASCAL* query)(SOCKET, sockaddr*, int*), TIdSocketId socket, int32_t& family,
                 std::string& address, int32_t& port) {
    sockaddr_in a{};
    int length = sizeof a;
    CheckResult(query(ToSocket(socket), reinterpret_cast<sockaddr*>(&a), &length));
    family = a.sin_family;
    address = AddressToText(BytesOf(&a.sin_addr));
    port = Api.ntohs(a.sin_port);
  }

  TModule Library;
  std::unique_ptr<TModule> TransmitLibrary; // when wsock32.dll lacks TransmitFile
  TWinsockTable Api;
  uint64_t Generation = 0;
};

/// Hands a whole file to TransmitFile on the socket; the file's size on success, else 0.
int32_t WinsockFastFileSend(TIdSocketId socket, const std::string& fileName) {
  auto* stack = dynamic_cast<TIdStackWinsock*>(SharedStack());
  auto transmit = stack ? stack->TransmitFileEntry() : nullptr;
  if (!transmit)
    return 0;
  HANDLE file = ::CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  DWORD size = ::GetFileSize(file, nullptr);
  BOOL ok = transmit(ToSocket(socket), file, 0, 0, nullptr, nullptr, 0);
  ::CloseHandle(file);
  return ok && size != INVALID_FILE_SIZE ? static_cast<int32_t>(size) : 0;
}

bool IsNtFamily() { return (::GetVersion() & 0x80000000u) == 0; }

} // namespace

void ReleaseThreadWaker() {
  if (OwnWaker.Socket == INVALID_SOCKET)
    return;
  TWakerPool& pool = Wakers();
  std::lock_guard<std::mutex> g(pool.Guard);
  if (pool.Live && OwnWaker.Generation == pool.Generation)
    pool.Free.push_back(OwnWaker.Socket);
  OwnWaker.Socket = INVALID_SOCKET;
}

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackWinsock>(); }

const TIdFastFileSend FastFileSend = IsNtFamily() ? &WinsockFastFileSend : nullptr;
