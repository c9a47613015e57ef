// The window system on POSIX: windows are objects of the process, the main
// thread's queue and timers live here, and a top-level window is findable by
// other processes of the same user through an abstract Unix datagram socket
// named after the user id and the window class.
#include "shell/Window.h"

#include "rtl/Exception.h"
#include "rtl/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds, as a Windows desktop has them: posted messages per queue and timers
// per process. Beyond them a post fails and a timer is refused.
constexpr size_t kMaxQueued = 10000;
constexpr size_t kMaxTimers = 10000;
constexpr uint32_t kMinTimerInterval = 10;
// Datagrams read per socket in one round, so one sender cannot starve the loop.
constexpr int kMaxDatagramsPerRound = 64;

// Wire format of a message between processes.
constexpr char kMagic[4] = {'K', 'V', 'W', '1'};
constexpr size_t kDatagramSize = 25;
constexpr uint8_t kFlagSent = 1;

struct Window {
  std::string ClassName;
  std::string Title;
  uint32_t Style = 0;
  int32_t ClientWidth = 0;
  int32_t ClientHeight = 0;
  TWindowHandle Parent = kNoWindow;
  std::vector<TWindowHandle> Children; // topmost first
  TWindowProcedure* Procedure = nullptr;
  bool MessageOnly = false;
  int Socket = -1; // the bound name of a top-level window, or -1
  std::thread::id Thread;
};

struct Timer {
  uint32_t Interval;
  Clock::time_point Due;
};
using TimerKey = std::pair<TWindowHandle, std::uintptr_t>; // window, timer id

struct Queued {
  TMsg Msg;
  bool Sent;
};

// Written by the signal handler, read by the loop.
volatile sig_atomic_t gCloseSignal = 0;
int gWakeWrite = -1;

void OnCloseSignal(int) {
  int savedErrno = errno;
  gCloseSignal = 1;
  if (gWakeWrite >= 0) {
    [[maybe_unused]] ssize_t n = write(gWakeWrite, "s", 1);
  }
  errno = savedErrno;
}

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process-wide window system. Windows are created, destroyed and
// dispatched to on the main thread; posting and lookups may come from any.
class Shell {
public:
  static Shell& Get() {
    static Shell* shell = new Shell; // never destroyed: other threads may post late
    return *shell;
  }

  std::mutex Lock;
  std::map<TWindowHandle, Window> Windows;            // guarded by Lock
  std::vector<TWindowHandle> TopLevel;                // guarded by Lock; topmost first
  std::map<TWindowHandle, std::string> Remote;        // guarded by Lock; handle → address
  std::map<std::string, TWindowHandle> RemoteHandles; // guarded by Lock
  std::deque<Queued> Queue;                           // guarded by Lock
  std::map<TimerKey, Timer> Timers;                   // guarded by Lock
  TWindowHandle NextHandle = 0x10;                    // guarded by Lock
  TWindowHandle CloseTarget = kNoWindow;              // guarded by Lock
  struct sigaction SavedActions[3] = {};              // guarded by Lock
  int WakeRead = -1;
  const pid_t Pid = getpid();

  /// A forked child sees a copy of the parent's windows; they are not its own.
  bool Forked() const { return getpid() != Pid; }

  Window* Find(TWindowHandle h) {
    if (Forked())
      return nullptr;
    auto it = Windows.find(h);
    return it == Windows.end() ? nullptr : &it->second;
  }

  void Wake() { [[maybe_unused]] ssize_t n = write(gWakeWrite, "w", 1); }

private:
  Shell() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      WakeRead = fds[0];
      gWakeWrite = fds[1];
    }
  }
};

/// The abstract socket name of a window class for the current user. Class
/// names compare without regard to case, as on Windows.
std::string AddressOf(std::string_view className) {
  std::string folded = UpperCaseAscii(className);
  std::string name = "kelvimoran-shell." + std::to_string(geteuid()) + ".";
  if (name.size() + folded.size() > 100) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : folded)
      hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    folded = hex;
  }
  return name + folded;
}

socklen_t FillAddress(sockaddr_un& addr, const std::string& name) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size()); // leading NUL: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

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

int BindWindowSocket(const std::string& className) {
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.Get() < 0)
    return -1;
  int on = 1;
  if (setsockopt(s.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return -1;
  sockaddr_un addr;
  socklen_t len = FillAddress(addr, AddressOf(className));
  // Taken (another window of the class exists): this one stays unfindable
  // from outside, as FindWindow only ever finds the first.
  if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return -1;
  return s.Release();
}

bool SendDatagram(const std::string& address, uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam, uint8_t flags) {
  unsigned char data[kDatagramSize];
  uint64_t w = wParam;
  int64_t l = lParam;
  std::memcpy(data, kMagic, 4);
  std::memcpy(data + 4, &message, 4);
  std::memcpy(data + 8, &w, 8);
  std::memcpy(data + 16, &l, 8);
  data[24] = flags;
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0)
    return false;
  sockaddr_un addr;
  socklen_t len = FillAddress(addr, address);
  // A full receiving queue fails the post at once instead of blocking.
  return sendto(s.Get(), data, sizeof data, MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<sockaddr*>(&addr), len) == static_cast<ssize_t>(sizeof data);
}

void CloseSocket(Window& w) {
  if (w.Socket >= 0)
    close(w.Socket);
  w.Socket = -1;
}

/// Delivers a message to a window's procedure; the default handling of the
/// close message destroys the window.
std::intptr_t Deliver(TWindowHandle h, uint32_t message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  Shell& shell = Shell::Get();
  TWindowProcedure* procedure;
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    Window* w = shell.Find(h);
    if (!w)
      return 0;
    procedure = w->Procedure;
  }
  TMessage m{message, wParam, lParam, 0};
  if (procedure && procedure->WindowProc(m))
    return m.Result;
  if (message == kWmClose)
    DestroyShellWindow(h);
  return 0;
}

/// Reads the datagrams waiting on a window's socket. Those from users other
/// than its own and root, and malformed ones, are dropped; posted ones join
/// the queue, sent ones go to the window procedure at once.
void ReceiveDatagrams(int fd, TWindowHandle target) {
  Shell& shell = Shell::Get();
  for (int i = 0; i < kMaxDatagramsPerRound; ++i) {
    unsigned char data[kDatagramSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
      return;
    bool sameUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        // Root's too: an administrator controls a system-wide instance.
        sameUser = cred.uid == geteuid() || cred.uid == 0;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors nobody asked for: close them.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; ++k) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
          close(passed);
        }
      }
    }
    if (!sameUser || n != static_cast<ssize_t>(kDatagramSize) || (mh.msg_flags & MSG_TRUNC) ||
        std::memcmp(data, kMagic, 4) != 0)
      continue;
    uint32_t message;
    uint64_t w;
    int64_t l;
    std::memcpy(&message, data + 4, 4);
    std::memcpy(&w, data + 8, 8);
    std::memcpy(&l, data + 16, 8);
    if (data[24] & kFlagSent) {
      Deliver(target, message, static_cast<std::uintptr_t>(w), static_cast<std::intptr_t>(l));
    } else {
      std::lock_guard<std::mutex> g(shell.Lock);
      if (shell.Queue.size() < kMaxQueued)
        shell.Queue.push_back(
            {{target, message, static_cast<std::uintptr_t>(w), static_cast<std::intptr_t>(l)},
             false});
    }
  }
}

void CollectSubtree(Shell& shell, TWindowHandle h, std::vector<TWindowHandle>& out) {
  Window* w = shell.Find(h);
  if (!w)
    return;
  out.push_back(h);
  for (TWindowHandle c : w->Children)
    CollectSubtree(shell, c, out);
}

} // namespace

TWindowHandle CreateShellWindow(const TWindowParams& params, TWindowProcedure* procedure) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* parent = nullptr;
  if (params.Parent != kNoWindow) {
    parent = shell.Find(params.Parent);
    if (!parent)
      throw Exception("Fenster kann nicht erzeugt werden");
  }
  TWindowHandle h = shell.NextHandle++;
  Window w;
  w.ClassName = params.ClassName;
  w.Title = params.Title;
  w.Style = params.Style;
  w.ClientWidth = params.ClientWidth;
  w.ClientHeight = params.ClientHeight;
  w.Parent = params.Parent;
  w.Procedure = procedure;
  w.MessageOnly = params.MessageOnly;
  w.Thread = std::this_thread::get_id();
  if (parent) {
    parent->Children.push_back(h); // later children lie below earlier ones
  } else if (!params.MessageOnly) {
    w.Socket = BindWindowSocket(params.ClassName);
    shell.TopLevel.insert(shell.TopLevel.begin(), h); // a new window comes on top
  }
  shell.Windows.emplace(h, std::move(w));
  return h;
}

void DestroyShellWindow(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::vector<TWindowHandle> doomed;
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    CollectSubtree(shell, window, doomed);
  }
  // The procedures hear of it first (parent before children), then the
  // windows go.
  for (TWindowHandle h : doomed) {
    TWindowProcedure* procedure;
    {
      std::lock_guard<std::mutex> g(shell.Lock);
      Window* w = shell.Find(h);
      procedure = w ? w->Procedure : nullptr;
    }
    TMessage m{kWmDestroy, 0, 0, 0};
    if (procedure)
      procedure->WindowProc(m);
  }
  std::lock_guard<std::mutex> g(shell.Lock);
  for (TWindowHandle h : doomed) {
    Window* w = shell.Find(h);
    if (!w)
      continue;
    CloseSocket(*w);
    if (Window* parent = shell.Find(w->Parent))
      std::erase(parent->Children, h);
    std::erase(shell.TopLevel, h);
    shell.Timers.erase(shell.Timers.lower_bound({h, 0}),
                       shell.Timers.upper_bound({h, UINTPTR_MAX}));
    if (shell.CloseTarget == h)
      shell.CloseTarget = kNoWindow;
    shell.Windows.erase(h);
  }
}

void ShowShellWindow(TWindowHandle window, bool visible) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  if (Window* w = shell.Find(window))
    w->Style = visible ? (w->Style | kWsVisible) : (w->Style & ~kWsVisible);
}

void SetWindowTitle(TWindowHandle window, std::string_view title) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  if (Window* w = shell.Find(window))
    w->Title = title;
}

std::string WindowTitle(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  return w ? w->Title : std::string();
}

std::string WindowClassName(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  return w ? w->ClassName : std::string();
}

uint32_t WindowStyle(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  return w ? w->Style : 0;
}

TWindowHandle FirstChildWindow(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  return w && !w->Children.empty() ? w->Children.front() : kNoWindow;
}

TWindowHandle NextSiblingWindow(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  if (!w || w->MessageOnly)
    return kNoWindow;
  Window* parent = shell.Find(w->Parent);
  const std::vector<TWindowHandle>& siblings = parent ? parent->Children : shell.TopLevel;
  auto it = std::find(siblings.begin(), siblings.end(), window);
  if (it == siblings.end() || ++it == siblings.end())
    return kNoWindow;
  return *it;
}

TRect WindowClientRect(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  return w ? TRect{0, 0, w->ClientWidth, w->ClientHeight} : TRect{};
}

void EnumTopLevelWindows(const std::function<bool(TWindowHandle)>& visit) {
  Shell& shell = Shell::Get();
  std::vector<TWindowHandle> windows;
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    if (!shell.Forked())
      windows = shell.TopLevel;
  }
  for (TWindowHandle h : windows)
    if (!visit(h))
      return;
}

TWindowHandle FindWindowByClass(std::string_view className) {
  Shell& shell = Shell::Get();
  std::string address = AddressOf(className);
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    if (!shell.Forked())
      for (TWindowHandle h : shell.TopLevel)
        if (CompareTextNoCase(shell.Windows[h].ClassName, className) == 0)
          return h;
  }
  // Probe: connecting a datagram socket succeeds only while the name is bound.
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0)
    return kNoWindow;
  sockaddr_un addr;
  socklen_t len = FillAddress(addr, address);
  if (connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return kNoWindow;
  std::lock_guard<std::mutex> g(shell.Lock);
  auto it = shell.RemoteHandles.find(address);
  if (it != shell.RemoteHandles.end())
    return it->second;
  TWindowHandle h = shell.NextHandle++;
  shell.RemoteHandles.emplace(address, h);
  shell.Remote.emplace(h, address);
  return h;
}

namespace {

/// Queues a message for a window of this process, or sends it to another
/// process's window as one datagram.
bool QueueOrSend(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam, bool sent) {
  Shell& shell = Shell::Get();
  std::string address;
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    if (shell.Find(window)) {
      if (shell.Queue.size() >= kMaxQueued)
        return false;
      shell.Queue.push_back({{window, message, wParam, lParam}, sent});
      shell.Wake();
      return true;
    }
    auto it = shell.Remote.find(window);
    if (it == shell.Remote.end())
      return false;
    address = it->second;
  }
  return SendDatagram(address, message, wParam, lParam, sent ? kFlagSent : 0);
}

} // namespace

bool PostWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  return QueueOrSend(window, message, wParam, lParam, false);
}

std::intptr_t SendWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
  Shell& shell = Shell::Get();
  bool ownThread;
  {
    std::lock_guard<std::mutex> g(shell.Lock);
    Window* w = shell.Find(window);
    ownThread = w && w->Thread == std::this_thread::get_id();
  }
  if (ownThread)
    return Deliver(window, message, wParam, lParam);
  QueueOrSend(window, message, wParam, lParam, true);
  return 0;
}

void PostQuitToLoop(int exitCode) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  shell.Queue.push_back({{kNoWindow, kWmQuit, static_cast<std::uintptr_t>(exitCode), 0}, false});
  shell.Wake();
}

bool GetShellMessage(TMsg& msg) {
  Shell& shell = Shell::Get();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<TWindowHandle> owners;
    int timeout = -1;
    {
      std::unique_lock<std::mutex> g(shell.Lock);
      // Sent messages are delivered first and never returned to the caller.
      auto sent = std::find_if(shell.Queue.begin(), shell.Queue.end(),
                               [](const Queued& q) { return q.Sent; });
      if (sent != shell.Queue.end()) {
        TMsg m = sent->Msg;
        shell.Queue.erase(sent);
        g.unlock();
        Deliver(m.Window, m.Message, m.WParam, m.LParam);
        continue;
      }
      if (!shell.Queue.empty()) {
        msg = shell.Queue.front().Msg;
        shell.Queue.pop_front();
        return msg.Message != kWmQuit;
      }
      Clock::time_point now = Clock::now();
      auto next = shell.Timers.end();
      for (auto it = shell.Timers.begin(); it != shell.Timers.end(); ++it)
        if (next == shell.Timers.end() || it->second.Due < next->second.Due)
          next = it;
      if (next != shell.Timers.end()) {
        Timer& t = next->second;
        if (t.Due <= now) {
          // One timer message, however late: timer messages never pile up.
          t.Due = now + std::chrono::milliseconds(t.Interval);
          msg = {next->first.first, kWmTimer, next->first.second, 0};
          return true;
        }
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t.Due - now).count());
      }
      fds.push_back({shell.WakeRead, POLLIN, 0});
      owners.push_back(kNoWindow);
      for (auto& [h, w] : shell.Windows)
        if (w.Socket >= 0) {
          fds.push_back({w.Socket, POLLIN, 0});
          owners.push_back(h);
        }
    }
    poll(fds.data(), fds.size(), timeout);
    char drain[64];
    while (read(shell.WakeRead, drain, sizeof drain) > 0) {
    }
    if (gCloseSignal) {
      gCloseSignal = 0;
      std::lock_guard<std::mutex> g(shell.Lock);
      if (shell.CloseTarget != kNoWindow && shell.Queue.size() < kMaxQueued)
        shell.Queue.push_back({{shell.CloseTarget, kWmClose, 0, 0}, false});
    }
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN)
        ReceiveDatagrams(fds[i].fd, owners[i]);
  }
}

void DispatchShellMessage(const TMsg& msg) {
  if (msg.Window != kNoWindow)
    Deliver(msg.Window, msg.Message, msg.WParam, msg.LParam);
}

bool StartWindowTimer(TWindowHandle window, std::uintptr_t id, uint32_t interval) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  Window* w = shell.Find(window);
  if (!w)
    return false;
  interval = interval < kMinTimerInterval ? kMinTimerInterval : interval;
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(interval);
  auto it = shell.Timers.find({window, id});
  if (it != shell.Timers.end()) {
    it->second = {interval, due};
    return true;
  }
  if (shell.Timers.size() >= kMaxTimers)
    return false;
  shell.Timers.emplace(TimerKey{window, id}, Timer{interval, due});
  if (w->Thread != std::this_thread::get_id())
    shell.Wake();
  return true;
}

void StopWindowTimer(TWindowHandle window, std::uintptr_t id) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  shell.Timers.erase({window, id});
}

void WatchCloseSignals(TWindowHandle window) {
  Shell& shell = Shell::Get();
  std::lock_guard<std::mutex> g(shell.Lock);
  bool watching = shell.CloseTarget != kNoWindow;
  shell.CloseTarget = window;
  if (window != kNoWindow && !watching) {
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
      sigaction(kCloseSignals[i], &action, &shell.SavedActions[i]);
  } else if (window == kNoWindow && watching) {
    for (int i = 0; i < 3; ++i)
      sigaction(kCloseSignals[i], &shell.SavedActions[i], nullptr);
  }
}

namespace {

// Code points of the bytes 128 to 159 of Windows-1252; the five unassigned
// ones keep their own value.
constexpr uint16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

/// Windows-1252 bytes as UTF-8, for display on a terminal.
std::string Utf8From1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    uint32_t cp = c >= 0x80 && c < 0xA0 ? kHigh1252[c - 0x80] : c;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

} // namespace

void TraceShellEvent(const std::string& line) {
  static std::FILE* trace = [] {
    const char* path = std::getenv("KV_SHELL_TRACE");
    return path && *path ? std::fopen(path, "ab") : nullptr;
  }();
  if (!trace)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(trace, "%lld.%03ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000,
               line.c_str());
  std::fflush(trace);
}

void ShowErrorBox(TWindowHandle, const std::string& title, const std::string& text) {
  std::string line = Utf8From1252(title) + ": " + Utf8From1252(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0 && errno != EINTR)
      return;
    if (n > 0)
      done += static_cast<size_t>(n);
  }
}
