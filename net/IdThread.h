// Base of every network thread: a loop of steps between a before- and an
// after-hook that can be halted, restarted and ended in an orderly way.
#pragma once

#include "rtl/Thread.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

/// What HaltLoop does: HaltTerminates also requests termination;
/// HaltSuspends only halts, so the thread suspends itself until StartLoop.
enum class TIdHaltMode : uint8_t { HaltTerminates = 0, HaltSuspends = 1 };

class TIdThread;

/// Called on the thread when an exception ends its loop.
using TIdLoopErrorEvent = std::function<void(TIdThread* thread, const std::exception& e)>;

class TIdThread : public TThread {
public:
  /// A thread created suspended is halted and starts its loop through
  /// StartLoop. A most-derived class created running calls Resume at the end
  /// of its constructor (the loop must not run before the object is complete).
  explicit TIdThread(bool createSuspended);
  /// Destroys AttachedData, then the runtime thread. Destroy a thread only
  /// after its body has returned (or let FreeOnTerminate do it); a thread
  /// that is still suspended is ended first.
  ~TIdThread() override;

  /// True when termination has been requested or the loop is halted. Thread safe.
  bool IsHalted() const { return Terminated() || HaltedFlag.load(); }
  /// Clears the halt and resumes the thread, only when it is halted. Thread safe.
  void StartLoop();
  /// Halts the loop after the running step, only when it is not halted yet;
  /// in HaltTerminates mode also requests termination. Thread safe.
  void HaltLoop();
  /// Requests termination, halts, wakes the thread if it sits suspended and
  /// waits until its body has returned. Called by the thread on itself it
  /// only requests termination (waiting would never end). Thread safe.
  virtual void TerminateAndJoin();

  bool Halted() const { return HaltedFlag.load(); }
  TIdHaltMode HaltMode() const { return FHaltMode.load(); }
  void SetHaltMode(TIdHaltMode mode) { FHaltMode.store(mode); }
  /// Message of the exception that ended the loop; empty otherwise. Thread safe.
  std::string LastErrorMessage() const;

  /// Any object the user attaches; destroyed with the thread.
  const std::shared_ptr<void>& AttachedData() const { return FAttachedData; }
  void SetAttachedData(std::shared_ptr<void> data) { FAttachedData = std::move(data); }

  TIdLoopErrorEvent OnLoopError;

protected:
  /// One step of the loop; called while the thread is not halted.
  virtual void LoopStep() = 0;
  /// Runs after every pass of the loop, also when a step raised.
  virtual void AfterLoop() {}
  /// Runs before the first step of every pass.
  virtual void BeforeLoop() {}

  void Execute() override;

private:
  /// Suspends while halted; false when termination was requested meanwhile.
  bool WaitForStart();
  void RecordLoopError(const std::exception& e);

  std::shared_ptr<void> FAttachedData;
  std::atomic<bool> HaltedFlag;
  std::atomic<TIdHaltMode> FHaltMode{TIdHaltMode::HaltTerminates};
  mutable std::mutex ErrorLock;
  std::string ErrorMessage; // guarded by ErrorLock
};

/// Constructs a thread of class T, created suspended or running.
using TIdThreadClass = std::function<TIdThread*(bool createSuspended)>;

/// The factory for thread class T (T takes the create-suspended flag).
template <class T> TIdThreadClass ThreadClassOf() {
  return [](bool createSuspended) -> TIdThread* { return new T(createSuspended); };
}
