// The runtime thread: created suspended or running, terminate request,
// self-suspend and resume, wait for the end, free when finished.
#pragma once

#include "rtl/ThreadPlatform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class TThread {
public:
  /// A thread created running starts when Resume is first called; classes
  /// created running call Resume at the end of their most-derived constructor.
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Starts the thread, or wakes it from Suspend. A Resume that comes before
  /// the matching Suspend is not lost. Thread safe.
  void Resume();
  /// Requests termination (Terminated becomes true). Thread safe.
  void Terminate() { TerminateFlag.store(true); }
  bool Terminated() const { return TerminateFlag.load(); }
  /// Blocks until Execute has returned (at once if it never started). Not for
  /// a thread with FreeOnTerminate set: that one may be gone. Thread safe.
  void WaitFor();
  bool Finished() const { return FinishedFlag.load(); }
  /// When set, the object deletes itself right after Execute returns.
  void SetFreeOnTerminate(bool on) { FreeOnTerminate.store(on); }
  bool FreeOnTerminateSet() const { return FreeOnTerminate.load(); }
  /// Identifier of the operating-system thread; 0 before the start.
  TThreadId ThreadID() const;
  bool Started() const;

protected:
  virtual void Execute() = 0;
  /// Blocks the calling thread (which must be this one) until Resume.
  void Suspend();

private:
  static void Entry(void* self) { static_cast<TThread*>(self)->Run(); }
  void Run();

  mutable std::mutex Mutex;
  std::condition_variable Wake;
  TPlatformThread Handle;    // guarded by Mutex
  TThreadId Id = 0;          // guarded by Mutex
  bool ResumePermit = false; // guarded by Mutex
  std::atomic<bool> TerminateFlag{false};
  std::atomic<bool> FinishedFlag{false};
  std::atomic<bool> FreeOnTerminate{false};
};

/// Recursive lock. Thread safe.
class TCriticalSection {
public:
  void Enter() { M.lock(); }
  void Leave() { M.unlock(); }
  void lock() { M.lock(); }
  void unlock() { M.unlock(); }

private:
  std::recursive_mutex M;
};

/// True when thread is the calling thread.
bool IsCallingThread(const TThread& thread);
/// True when the caller runs on the process's main thread.
bool OnMainThread();
