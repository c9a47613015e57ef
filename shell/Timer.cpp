// The timer component over a message-only window and a platform timer.
#include "shell/Timer.h"

#include "shell/HandlerError.h"

namespace {
constexpr std::uintptr_t kTimerId = 1;
}

// The message-only window cannot be found by class name; the timer itself is its procedure and so
// receives the timer messages.
TTimer::TTimer(TComponent* owner) : TComponent(owner) {
  TWindowParams params;
  params.ClassName = "TTimerWindow";
  params.MessageOnly = true;
  TimerWindow = CreateShellWindow(params, this);
}

TTimer::~TTimer() {
  FEnabled = false;
  // The timer is stopped while the window it delivers to still exists.
  StopWindowTimer(TimerWindow, kTimerId);
  DestroyShellWindow(TimerWindow);
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == FEnabled)
    return;
  FEnabled = enabled;
  UpdateTimer();
}

void TTimer::SetInterval(uint32_t interval) {
  if (interval == FInterval)
    return;
  FInterval = interval;
  UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent onTimer) {
  // Events cannot be compared, so every assignment restarts the timer, even the same handler.
  FOnTimer = std::move(onTimer);
  UpdateTimer();
}

void TTimer::UpdateTimer() {
  // Stopping first gives each change a full interval. If the platform refuses, the new value stays
  // set and the timer stays stopped.
  StopWindowTimer(TimerWindow, kTimerId);
  if (FInterval != 0 && FEnabled && FOnTimer)
    if (!StartWindowTimer(TimerWindow, kTimerId, FInterval))
      throw EOutOfResources("Nicht gen"
                            "\xfc"
                            "gend Timer verf"
                            "\xfc"
                            "gbar");
}

bool TTimer::WindowProc(TMessage& message) {
  if (message.Msg != kWmTimer)
    return false;
  // Nothing may escape a window procedure, so every handler exception goes to the reporter.
  try {
    // A copy: the handler may replace the event while it runs.
    if (TNotifyEvent handler = FOnTimer) {
      TraceShellEvent("timer", Name);
      handler(this);
    }
  } catch (...) {
    ReportHandlerError();
  }
  // Timer messages are claimed even when no handler is set.
  return true;
}
