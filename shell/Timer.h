// The timer component: fires OnTimer periodically on the main thread, from
// the message loop, while Enabled, Interval and OnTimer allow it.
#pragma once

#include "rtl/Component.h"
#include "rtl/Exception.h"
#include "shell/Window.h"

/// The platform refused a resource (a timer).
class EOutOfResources : public Exception {
public:
  using Exception::Exception;
};

/// Runs exactly while Interval is not 0, Enabled is true and OnTimer is
/// assigned. Setting Enabled or Interval to its current value does nothing;
/// any other change stops the timer and starts it afresh with a full interval.
/// Used on the main thread only; not thread safe.
class TTimer : public TComponent, private TWindowProcedure {
public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  bool Enabled() const { return FEnabled; }
  /// Raises EOutOfResources "Nicht genügend Timer verfügbar" when the
  /// platform refuses the timer.
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t interval);
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  /// Assigning the event restarts the timer as any change does.
  void SetOnTimer(TNotifyEvent onTimer);

private:
  void UpdateTimer();
  bool WindowProc(TMessage& message) override;

  bool FEnabled = true;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  TWindowHandle TimerWindow = kNoWindow; // message-only window receiving the timer messages
};
