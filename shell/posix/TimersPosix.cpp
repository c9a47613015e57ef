// The window system on POSIX, timers: due times kept for the loop, which
// turns a due timer into one timer message when its queue is otherwise empty.
#include "shell/Window.h"

#include "shell/posix/ShellPosix.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Timers per process, as a Windows desktop bounds them; beyond it a timer is
// refused.
constexpr size_t kMaxTimers = 10000;
constexpr uint32_t kMinTimerInterval = 10;

struct Timer {
  uint32_t Interval;
  ShellClock::time_point Due;
};
using TimerKey = std::pair<TWindowHandle, std::uintptr_t>; // window, timer id

std::mutex TimersLock;
// Guarded by TimersLock; never destroyed, as the loop may run during exit.
std::map<TimerKey, Timer>& Timers = *new std::map<TimerKey, Timer>;

} // namespace

bool StartWindowTimer(TWindowHandle window, std::uintptr_t id, uint32_t interval) {
  std::thread::id loopThread;
  if (!LocalWindowThread(window, loopThread))
    return false;
  interval = interval < kMinTimerInterval ? kMinTimerInterval : interval;
  ShellClock::time_point due = ShellClock::now() + std::chrono::milliseconds(interval);
  {
    std::lock_guard<std::mutex> g(TimersLock);
    auto it = Timers.find({window, id});
    if (it != Timers.end()) {
      it->second = {interval, due};
      return true;
    }
    if (Timers.size() >= kMaxTimers)
      return false;
    Timers.emplace(TimerKey{window, id}, Timer{interval, due});
  }
  // A loop waiting on another thread recomputes its wait.
  if (loopThread != std::this_thread::get_id()) [[maybe_unused]]
    ssize_t n = write(LoopWakeDescriptor(), "t", 1);
  return true;
}

void StopWindowTimer(TWindowHandle window, std::uintptr_t id) {
  std::lock_guard<std::mutex> g(TimersLock);
  Timers.erase({window, id});
}

void DropWindowTimers(TWindowHandle window) {
  std::lock_guard<std::mutex> g(TimersLock);
  Timers.erase(Timers.lower_bound({window, 0}), Timers.upper_bound({window, UINTPTR_MAX}));
}

bool TakeDueTimer(TMsg& msg, int& waitMs) {
  std::lock_guard<std::mutex> g(TimersLock);
  waitMs = -1;
  auto next = Timers.end();
  for (auto it = Timers.begin(); it != Timers.end(); ++it)
    if (next == Timers.end() || it->second.Due < next->second.Due)
      next = it;
  if (next == Timers.end())
    return false;
  Timer& t = next->second;
  ShellClock::time_point now = ShellClock::now();
  if (t.Due <= now) {
    // One timer message, however late: timer messages never pile up.
    t.Due = now + std::chrono::milliseconds(t.Interval);
    msg = {next->first.first, kWmTimer, next->first.second, 0};
    return true;
  }
  waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t.Due - now).count());
  return false;
}
