// Hook through which blocking socket waits on the main thread let the user interface run.
#pragma once

#include "net/IdBaseComponent.h"

#include <atomic>
#include <cstdint>

/// At most one instance is current (CurrentAntiFreeze). Its settings are read
/// by waits on any thread and may be changed from any thread.
class TIdAntiFreezeBase : public TIdBaseComponent {
public:
  /// Becomes CurrentAntiFreeze, replacing any earlier one; when the owner is
  /// in design state it does not, and raises EIdMoreThanOneTIdAntiFreeze when
  /// one is already current.
  explicit TIdAntiFreezeBase(TComponent* owner = nullptr);
  /// Clears CurrentAntiFreeze, whichever instance it names.
  ~TIdAntiFreezeBase() override;

  /// Processes the user interface's pending messages once (main thread).
  virtual void PumpMessages() = 0;

  /// On the main thread with a current instance that is Active: calls its
  /// PumpMessages when idle, force or not OnlyWhenIdle. Otherwise nothing. Thread safe.
  static void AntiFreezeHook(bool idle, bool force);

  bool Active() const { return FActive.load(); }
  void SetActive(bool value) { FActive.store(value); }
  bool ApplicationHasPriority() const { return PriorityFlag.load(); }
  void SetApplicationHasPriority(bool value) { PriorityFlag.store(value); }
  /// Slice length (ms) of blocking readability waits.
  int32_t IdleTimeOut() const { return IdleTime.load(); }
  void SetIdleTimeOut(int32_t value) { IdleTime.store(value); }
  bool OnlyWhenIdle() const { return IdleOnly.load(); }
  void SetOnlyWhenIdle(bool value) { IdleOnly.store(value); }

private:
  std::atomic<bool> FActive{true};
  std::atomic<bool> PriorityFlag{true};
  std::atomic<int32_t> IdleTime{250};
  std::atomic<bool> IdleOnly{true};
};

/// The current anti-freeze instance, or null. Thread safe.
TIdAntiFreezeBase* CurrentAntiFreeze();
