// Pooling thread manager: keeps finished threads waiting for the next unit of
// work instead of ending them, so that a busy server makes no thread per
// connection.
#pragma once

#include "net/IdThreadMgr.h"

#include <cstdint>
#include <vector>

/// Hands out the most recently idle thread first (its stack and caches are
/// the warmest), makes a new one when none waits, and keeps at most PoolSize
/// finished threads waiting; the rest end. Threads it makes run in
/// HaltSuspends mode: halting ends the unit of work, and StartLoop begins the
/// next one on the same thread.
class TIdThreadMgrPool : public TIdThreadMgr {
public:
  explicit TIdThreadMgrPool(TComponent* owner = nullptr);
  /// Ends the waiting threads. Threads still handed out must have been
  /// retired or stopped by their user (a server's deactivation does that).
  ~TIdThreadMgrPool() override;

  /// Most threads kept waiting for work (at least 0, default 32). Thread safe.
  int32_t PoolSize() const;
  void SetPoolSize(int32_t value);
  /// Threads waiting for work now. Thread safe.
  int32_t IdleCount() const override;

  /// The most recently idle thread, else MakeThread; listed in LiveThreads.
  /// Reopens a pool closed by TerminateIdleThreads. Thread safe.
  TIdThread* AcquireThread() override;
  /// Called by the thread itself at the end of its unit of work (from its
  /// AfterLoop, as its last act there): the thread waits in the pool unless it
  /// is terminating, the pool is full or closed; then it ends and frees itself.
  /// From another thread: ends, joins and destroys it. Unlists it. Thread safe.
  void RetireThread(TIdThread* thread) override;
  /// Ends every waiting thread and closes the pool: threads retired from now
  /// until the next AcquireThread end instead of waiting. Thread safe.
  void TerminateIdleThreads() override;

private:
  /// Ends, joins and destroys the threads.
  static void EndThreads(const std::vector<TIdThread*>& threads);

  // Guarded by LiveThreadsLock, as LiveThreadList.
  std::vector<TIdThread*> Idle; // most recently idle last
  int32_t FPoolSize = 32;
  bool Closed = false;
};
