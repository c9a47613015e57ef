// The window system on POSIX, cross-process lookup and delivery: a top-level
// window is published as a Unix datagram socket named after its class in the
// user's private socket directory; another process finds it by probing that
// name and posts to it one datagram per message.
#include "shell/posix/ShellPosix.h"
#include "shell/posix/SocketDirectoryPosix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Datagrams read per socket in one round, so one sender cannot starve the loop.
constexpr int kMaxDatagramsPerRound = 64;

// Wire format of a message between processes: magic, message number, the two
// parameters as 64-bit values, flags. A query carries the descriptor for its
// reply.
constexpr char kMagic[4] = {'K', 'V', 'W', '1'};
constexpr size_t kDatagramSize = 25;
constexpr uint8_t kFlagSent = 1;
constexpr uint8_t kFlagQuery = 2;

/// Owns a descriptor.
class Fd {
public:
  explicit Fd(int fd) : Value(fd) {}
  ~Fd() {
    if (Value >= 0)
      close(Value);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return Value; }
  int Release() {
    int v = Value;
    Value = -1;
    return v;
  }

private:
  int Value;
};

/// A window of this process as other processes see it.
struct Published {
  int Socket;
  std::string Path; // removed with the window
};

std::mutex RemoteLock;
// All guarded by RemoteLock; never destroyed, as other threads may post late.
auto& PublishedWindows = *new std::map<TWindowHandle, Published>;
auto& RemotePaths = *new std::map<TWindowHandle, std::string>;   // another process's window
auto& RemoteHandles = *new std::map<std::string, TWindowHandle>; // and back

/// Fills addr with a socket path; false when the path does not fit.
bool FillAddress(sockaddr_un& addr, socklen_t& len, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

/// True when a socket answers at addr (connecting a datagram socket succeeds
/// only while a live socket is bound to the name).
bool SocketAnswers(const sockaddr_un& addr, socklen_t len) {
  Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.Get() >= 0 &&
         connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

/// Binds the socket by which other processes find a top-level window of the
/// class; its path goes to boundPath. -1 when there is no trusted directory or
/// a live window of the class is bound already (this one then stays
/// unfindable from outside, as FindWindow only ever finds the first).
int BindWindowSocket(const std::string& className, std::string& boundPath) {
  TSocketDirectory directory;
  if (!OwnSocketDirectory(directory))
    return -1;
  std::string path = SocketPathOf(directory, className);
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(addr, len, path))
    return -1;
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.Get() < 0)
    return -1;
  int on = 1;
  if (setsockopt(s.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return -1;
  if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EADDRINUSE)
      return -1;
    // A name left by an ended process, or one that is not the user's own
    // socket, is removed; a live window of the user keeps its name.
    if (IsSocketOwnedBy(path, directory.Owner) && SocketAnswers(addr, len))
      return -1;
    unlink(path.c_str());
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
      return -1;
  }
  boundPath = path;
  return s.Release();
}

/// Sends one message; passFd, when not -1, travels along.
bool SendDatagram(const std::string& path, uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam, uint8_t flags, int passFd = -1) {
  unsigned char data[kDatagramSize];
  uint64_t w = wParam;
  int64_t l = lParam;
  std::memcpy(data, kMagic, 4);
  std::memcpy(data + 4, &message, 4);
  std::memcpy(data + 8, &w, 8);
  std::memcpy(data + 16, &l, 8);
  data[24] = flags;
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(addr, len, path))
    return false;
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0)
    return false;
  iovec iov{data, sizeof data};
  msghdr mh{};
  mh.msg_name = &addr;
  mh.msg_namelen = len;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  // A full receiving queue fails the post at once instead of blocking.
  return sendmsg(s.Get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof data);
}

/// The path of another process's window; false when the handle is not one
/// of FindRemoteWindow's.
bool RemotePathOf(TWindowHandle window, std::string& path) {
  std::lock_guard<std::mutex> g(RemoteLock);
  auto it = RemotePaths.find(window);
  if (it == RemotePaths.end())
    return false;
  path = it->second;
  return true;
}

/// True when the datagram's sender may control this process: the same user,
/// or root, so that an administrator can control a system-wide instance.
/// The first descriptor passed along goes to passed (else -1), the others
/// are closed.
bool SenderIsTrusted(msghdr& mh, int& passed) {
  bool trusted = false;
  passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      trusted = cred.uid == geteuid() || cred.uid == 0;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
        if (passed < 0)
          passed = fd;
        else
          close(fd);
      }
    }
  }
  return trusted;
}

} // namespace

void PublishWindow(TWindowHandle window, const std::string& className) {
  std::string path;
  int s = BindWindowSocket(className, path);
  if (s < 0)
    return;
  std::lock_guard<std::mutex> g(RemoteLock);
  PublishedWindows.emplace(window, Published{s, std::move(path)});
}

void WithdrawWindow(TWindowHandle window) {
  std::lock_guard<std::mutex> g(RemoteLock);
  auto it = PublishedWindows.find(window);
  if (it == PublishedWindows.end())
    return;
  close(it->second.Socket);
  unlink(it->second.Path.c_str());
  PublishedWindows.erase(it);
}

TWindowHandle FindRemoteWindow(std::string_view className) {
  // A live socket of the class, owned by the directory's owner. Anything else
  // found there is not believed.
  std::string found;
  for (const TSocketDirectory& directory : LookupSocketDirectories()) {
    std::string path = SocketPathOf(directory, className);
    sockaddr_un addr;
    socklen_t len;
    if (FillAddress(addr, len, path) && IsSocketOwnedBy(path, directory.Owner) &&
        SocketAnswers(addr, len)) {
      found = path;
      break;
    }
  }
  if (found.empty())
    return kNoWindow;
  std::lock_guard<std::mutex> g(RemoteLock);
  auto it = RemoteHandles.find(found);
  if (it != RemoteHandles.end())
    return it->second;
  TWindowHandle h = NewWindowHandle();
  RemoteHandles.emplace(found, h);
  RemotePaths.emplace(h, found);
  return h;
}

bool SendToRemoteWindow(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam, bool sent) {
  std::string path;
  return RemotePathOf(window, path) &&
         SendDatagram(path, message, wParam, lParam, sent ? kFlagSent : 0);
}

bool SendQueryToRemoteWindow(TWindowHandle window, uint32_t query, int replyFd) {
  std::string path;
  return RemotePathOf(window, path) && SendDatagram(path, query, 0, 0, kFlagQuery, replyFd);
}

void AddPublishedSockets(std::vector<pollfd>& fds, std::vector<TWindowHandle>& owners) {
  std::lock_guard<std::mutex> g(RemoteLock);
  for (const auto& [h, published] : PublishedWindows) {
    fds.push_back({published.Socket, POLLIN, 0});
    owners.push_back(h);
  }
}

void ReceiveDatagrams(int fd, TWindowHandle target) {
  for (int i = 0; i < kMaxDatagramsPerRound; ++i) {
    unsigned char data[kDatagramSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
      return;
    // From another user, or malformed: dropped.
    int passed;
    bool trusted = SenderIsTrusted(mh, passed);
    Fd reply(passed);
    if (!trusted || n != static_cast<ssize_t>(kDatagramSize) || (mh.msg_flags & MSG_TRUNC) ||
        std::memcmp(data, kMagic, 4) != 0)
      continue;
    uint32_t message;
    uint64_t w;
    int64_t l;
    std::memcpy(&message, data + 4, 4);
    std::memcpy(&w, data + 8, 8);
    std::memcpy(&l, data + 16, 8);
    TMsg msg{target, message, static_cast<std::uintptr_t>(w), static_cast<std::intptr_t>(l)};
    // Queries are answered at once through their descriptor; sent messages go
    // to the window procedure at once, posted ones join the queue.
    if (data[24] & kFlagQuery) {
      if (reply.Get() >= 0)
        AnswerQuery(target, message, reply.Get());
    } else if (data[24] & kFlagSent)
      DeliverMessage(msg.Window, msg.Message, msg.WParam, msg.LParam);
    else
      EnqueueMessage(msg, false);
  }
}
