// The window system on POSIX, windows and queue: windows are objects of the
// process, created, destroyed and dispatched to on the main thread; posting
// and lookups may come from any thread. The loop waits on the queue, the
// timers, the close signals and the published windows' sockets.
#include "shell/Window.h"

#include "rtl/Exception.h"
#include "rtl/Text.h"
#include "shell/posix/ShellPosix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Posted messages per queue, as a Windows desktop bounds them; beyond it a
// post fails.
constexpr size_t kMaxQueued = 10000;

// A window's state kept in the registry. Thread is the creating thread: SendWindowMessage delivers
// synchronously only when called on it, and QueryWindow runs an answer only there. Children lists
// the topmost child first.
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
  std::thread::id Thread;
};

// Sent marks a message queued by SendWindowMessage from another thread. GetShellMessage delivers
// such messages ahead of every posted one and never hands them to the caller.
struct Queued {
  TMsg Msg;
  bool Sent;
};

/// The process's windows and the main thread's queue.
class TWindowRegistry {
public:
  static TWindowRegistry& Get() {
    // The function-local static is initialised once, even if several threads call first at the
    // same time.
    static auto* registry = new TWindowRegistry; // never destroyed: other threads may post late
    return *registry;
  }

  std::mutex RegistryLock;
  std::map<TWindowHandle, Window> Windows; // guarded by RegistryLock
  std::vector<TWindowHandle> TopLevel;     // guarded by RegistryLock; topmost first
  std::deque<Queued> Queue;                // guarded by RegistryLock
  // An atomic counter, so threads creating windows at the same time each get a distinct handle.
  std::atomic<TWindowHandle> NextHandle{0x10};
  int WakeRead = -1;  // set once at construction
  int WakeWrite = -1; // set once at construction
  // The process id recorded when the registry was built. Forked compares against it.
  const pid_t Pid = getpid();

  /// A forked child sees a copy of the parent's windows; they are not its own.
  bool Forked() const { return getpid() != Pid; }

  /// The window, or null; call with RegistryLock held.
  Window* Find(TWindowHandle h) {
    // In a forked child every lookup fails, so each function treats the copied windows as absent,
    // and QueueOrSend falls through to SendToRemoteWindow.
    if (Forked())
      return nullptr;
    auto it = Windows.find(h);
    return it == Windows.end() ? nullptr : &it->second;
  }

  // The pipe is non-blocking and the result is ignored. If the pipe is full, the byte is dropped,
  // but the unread bytes already in it still wake the poll in GetShellMessage.
  void Wake() const { [[maybe_unused]] ssize_t n = write(WakeWrite, "w", 1); }

  /// Appends to the queue; call with RegistryLock held.
  bool Append(const TMsg& msg, bool sent) {
    // For example, with 10000 messages waiting, the next post returns false and nothing is queued.
    if (Queue.size() >= kMaxQueued)
      return false;
    Queue.push_back({msg, sent});
    Wake();
    return true;
  }

private:
  // If pipe2 fails, both ends stay -1. O_NONBLOCK keeps Wake from blocking and lets the drain loop
  // in GetShellMessage stop once the pipe is empty.
  TWindowRegistry() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      WakeRead = fds[0];
      WakeWrite = fds[1];
    }
  }
};

// Collects the subtree depth first, each window before its children, in list order. For A with
// children B (which has child D) and C, out becomes A, B, D, C. A handle that is no longer
// registered is skipped along with its subtree.
void CollectSubtree(TWindowRegistry& registry, TWindowHandle h, std::vector<TWindowHandle>& out) {
  Window* w = registry.Find(h);
  if (!w)
    return;
  out.push_back(h);
  for (TWindowHandle c : w->Children)
    CollectSubtree(registry, c, out);
}

/// Queues a message for a window of this process, or sends it to another
/// process's window as one datagram.
bool QueueOrSend(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                 std::intptr_t lParam, bool sent) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    // Only windows of this process are queued. The lock is released before the remote send.
    if (registry.Find(window))
      return registry.Append({window, message, wParam, lParam}, sent);
  }
  return SendToRemoteWindow(window, message, wParam, lParam, sent);
}

} // namespace

TWindowHandle NewWindowHandle() { return TWindowRegistry::Get().NextHandle++; }

bool LocalWindowThread(TWindowHandle window, std::thread::id& thread) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  if (w)
    thread = w->Thread;
  return w != nullptr;
}

bool EnqueueMessage(const TMsg& msg, bool sent) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  // The message is queued only if its window still exists; the && short-circuits Append otherwise.
  return registry.Find(msg.Window) && registry.Append(msg, sent);
}

// The procedure pointer is copied under the lock and called without it. This lets the procedure
// call back into these functions without deadlocking on the non-recursive mutex. An unknown window
// yields 0.
std::intptr_t DeliverMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  TWindowProcedure* procedure;
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    Window* w = registry.Find(window);
    if (!w)
      return 0;
    procedure = w->Procedure;
  }
  TMessage m{message, wParam, lParam, 0};
  if (procedure && procedure->WindowProc(m))
    return m.Result;
  // Default handling: a WM_CLOSE that the procedure leaves unhandled destroys the window and its
  // subtree.
  if (message == kWmClose)
    DestroyShellWindow(window);
  return 0;
}

int LoopWakeDescriptor() { return TWindowRegistry::Get().WakeWrite; }

TWindowHandle CreateShellWindow(const TWindowParams& params, TWindowProcedure* procedure) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  // The handle is drawn before any check, so a failed creation still consumes a number.
  TWindowHandle h = NewWindowHandle();
  bool published = false;
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    Window* parent = nullptr;
    if (params.Parent != kNoWindow) {
      parent = registry.Find(params.Parent);
      if (!parent)
        throw Exception("Fenster kann nicht erzeugt werden");
    }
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
    // A child goes to the end of its parent's list, below its siblings. A top-level window goes to
    // the front of TopLevel and is published. A message-only top-level window is kept out of
    // TopLevel, so enumeration and FindWindowByClass skip it.
    if (parent) {
      parent->Children.push_back(h); // later children lie below earlier ones
    } else if (!params.MessageOnly) {
      registry.TopLevel.insert(registry.TopLevel.begin(), h); // a new window comes on top
      published = true;
    }
    registry.Windows.emplace(h, std::move(w));
  }
  // Called after the lock is released.
  if (published)
    PublishWindow(h, params.ClassName);
  return h;
}

void DestroyShellWindow(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::vector<TWindowHandle> doomed;
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    // The subtree is captured once, up front. Windows added under it later are not destroyed.
    CollectSubtree(registry, window, doomed);
  }
  // The procedures hear of it first (parent before children), then the
  // windows go.
  for (TWindowHandle h : doomed) {
    TWindowProcedure* procedure;
    {
      // The lock is retaken for each window because the previous procedure ran unlocked and may
      // have destroyed windows in the list. Those are skipped.
      std::lock_guard<std::mutex> g(registry.RegistryLock);
      Window* w = registry.Find(h);
      procedure = w ? w->Procedure : nullptr;
    }
    TMessage m{kWmDestroy, 0, 0, 0};
    if (procedure)
      procedure->WindowProc(m);
  }
  // Unpublishing, clearing the query answer and forgetting the close target happen before the
  // registry entries go, without holding RegistryLock.
  for (TWindowHandle h : doomed) {
    WithdrawWindow(h);
    SetWindowQueryAnswer(h, nullptr);
    ForgetCloseTarget(h);
  }
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  for (TWindowHandle h : doomed) {
    Window* w = registry.Find(h);
    if (!w)
      continue;
    // Parents precede their children in doomed and are erased first. A child therefore usually
    // finds no parent, and only the root is unlinked from a surviving parent.
    if (Window* parent = registry.Find(w->Parent))
      std::erase(parent->Children, h);
    std::erase(registry.TopLevel, h);
    DropWindowTimers(h);
    registry.Windows.erase(h);
  }
}

void ShowShellWindow(TWindowHandle window, bool visible) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  if (Window* w = registry.Find(window))
    w->Style = visible ? (w->Style | kWsVisible) : (w->Style & ~kWsVisible);
}

void SetWindowTitle(TWindowHandle window, std::string_view title) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  if (Window* w = registry.Find(window))
    w->Title = title;
}

std::string WindowTitle(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  return w ? w->Title : std::string();
}

std::string WindowClassName(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  return w ? w->ClassName : std::string();
}

uint32_t WindowStyle(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  return w ? w->Style : 0;
}

TWindowHandle FirstChildWindow(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  // The topmost child, because Children is ordered topmost first.
  return w && !w->Children.empty() ? w->Children.front() : kNoWindow;
}

TWindowHandle NextSiblingWindow(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  // Message-only windows are in no sibling list.
  if (!w || w->MessageOnly)
    return kNoWindow;
  Window* parent = registry.Find(w->Parent);
  // A window without a registered parent is looked up among the top-level windows.
  const std::vector<TWindowHandle>& siblings = parent ? parent->Children : registry.TopLevel;
  auto it = std::find(siblings.begin(), siblings.end(), window);
  // The last window in its list has no next sibling.
  if (it == siblings.end() || ++it == siblings.end())
    return kNoWindow;
  return *it;
}

TRect WindowClientRect(TWindowHandle window) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  Window* w = registry.Find(window);
  // Client coordinates, so the origin is always 0,0. An unknown window gives an empty rect.
  return w ? TRect{0, 0, w->ClientWidth, w->ClientHeight} : TRect{};
}

void EnumTopLevelWindows(const std::function<bool(TWindowHandle)>& visit) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::vector<TWindowHandle> windows;
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    // visit runs on a copy taken under the lock, so it may create or destroy windows. It stops at
    // the first false.
    if (!registry.Forked())
      windows = registry.TopLevel;
  }
  for (TWindowHandle h : windows)
    if (!visit(h))
      return;
}

TWindowHandle FindWindowByClass(std::string_view className) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    // Windows of this process are searched first, topmost first; only if none matches is another
    // process asked.
    if (!registry.Forked())
      for (TWindowHandle h : registry.TopLevel)
        if (CompareTextNoCase(registry.Windows[h].ClassName, className) == 0)
          return h;
  }
  return FindRemoteWindow(className);
}

bool PostWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  return QueueOrSend(window, message, wParam, lParam, false);
}

std::intptr_t SendWindowMessage(TWindowHandle window, uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  bool ownThread;
  {
    std::lock_guard<std::mutex> g(registry.RegistryLock);
    Window* w = registry.Find(window);
    // Only on the window's own thread is the message delivered directly with its result.
    ownThread = w && w->Thread == std::this_thread::get_id();
  }
  if (ownThread)
    return DeliverMessage(window, message, wParam, lParam);
  // From any other thread, the message is queued or sent as sent and this returns 0 at once,
  // without waiting for the procedure. The queueing result is ignored.
  QueueOrSend(window, message, wParam, lParam, true);
  return 0;
}

void PostQuitToLoop(int exitCode) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  std::lock_guard<std::mutex> g(registry.RegistryLock);
  // Quit bypasses kMaxQueued and the window lookup. The exit code travels in WParam.
  registry.Queue.push_back({{kNoWindow, kWmQuit, static_cast<std::uintptr_t>(exitCode), 0}, false});
  registry.Wake();
}

bool GetShellMessage(TMsg& msg) {
  TWindowRegistry& registry = TWindowRegistry::Get();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(registry.RegistryLock);
      // Sent messages are delivered first and never returned to the caller.
      auto sent = std::find_if(registry.Queue.begin(), registry.Queue.end(),
                               [](const Queued& q) { return q.Sent; });
      if (sent != registry.Queue.end()) {
        TMsg m = sent->Msg;
        registry.Queue.erase(sent);
        g.unlock();
        // Delivered unlocked, then the queue is searched again from the start.
        DeliverMessage(m.Window, m.Message, m.WParam, m.LParam);
        continue;
      }
      if (!registry.Queue.empty()) {
        msg = registry.Queue.front().Msg;
        registry.Queue.pop_front();
        // The quit message is returned, with false, so the caller can read its exit code.
        return msg.Message != kWmQuit;
      }
    }
    // TakeDueTimer either fills msg with a due timer or sets timeout to the wait until the next
    // one; -1 waits indefinitely.
    int timeout = -1;
    if (TakeDueTimer(msg, timeout))
      return true;
    // Index 0 is the wake pipe. owners runs parallel to fds, giving the window that owns each
    // published socket.
    std::vector<pollfd> fds{{registry.WakeRead, POLLIN, 0}};
    std::vector<TWindowHandle> owners{kNoWindow};
    AddPublishedSockets(fds, owners);
    // The poll result is not checked. The pipe is drained every pass so leftover bytes cannot make
    // the next poll return immediately again.
    poll(fds.data(), fds.size(), timeout);
    char drain[64];
    while (read(registry.WakeRead, drain, sizeof drain) > 0) {
    }
    if (TWindowHandle target = TakeCloseRequest(); target != kNoWindow)
      EnqueueMessage({target, kWmClose, 0, 0}, false);
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN)
        ReceiveDatagrams(fds[i].fd, owners[i]);
  }
}

void DispatchShellMessage(const TMsg& msg) {
  // Quit and other windowless messages are not dispatched.
  if (msg.Window != kNoWindow)
    DeliverMessage(msg.Window, msg.Message, msg.WParam, msg.LParam);
}
