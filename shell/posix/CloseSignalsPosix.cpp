// The window system on POSIX, close signals: while watched, SIGTERM, SIGINT
// and SIGHUP (the end of a session) post the close message to one window.
#include "shell/Window.h"

#include "shell/posix/ShellPosix.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>

namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, taken by the loop.
volatile sig_atomic_t gCloseSignal = 0;
// The loop's wake descriptor, set before the handler is installed.
volatile sig_atomic_t gWakeWrite = -1;

std::mutex SignalsLock;
TWindowHandle CloseTarget = kNoWindow;                   // guarded by SignalsLock
struct sigaction SavedActions[std::size(kCloseSignals)]; // guarded by SignalsLock

void OnCloseSignal(int) {
  int savedErrno = errno;
  gCloseSignal = 1;
  if (gWakeWrite >= 0) {
    [[maybe_unused]] ssize_t n = write(gWakeWrite, "s", 1);
  }
  errno = savedErrno;
}

} // namespace

void WatchCloseSignals(TWindowHandle window) {
  std::lock_guard<std::mutex> g(SignalsLock);
  bool watching = CloseTarget != kNoWindow;
  CloseTarget = window;
  if (window != kNoWindow && !watching) {
    gWakeWrite = LoopWakeDescriptor();
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kCloseSignals); ++i)
      sigaction(kCloseSignals[i], &action, &SavedActions[i]);
  } else if (window == kNoWindow && watching) {
    for (size_t i = 0; i < std::size(kCloseSignals); ++i)
      sigaction(kCloseSignals[i], &SavedActions[i], nullptr);
  }
}

TWindowHandle TakeCloseRequest() {
  if (!gCloseSignal)
    return kNoWindow;
  gCloseSignal = 0;
  std::lock_guard<std::mutex> g(SignalsLock);
  return CloseTarget;
}

void ForgetCloseTarget(TWindowHandle window) {
  std::lock_guard<std::mutex> g(SignalsLock);
  if (CloseTarget == window)
    CloseTarget = kNoWindow;
}
