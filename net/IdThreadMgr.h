// Thread manager: hands out a suspended thread per unit of work and takes it
// back when the work is done.
#pragma once

#include "net/IdBaseComponent.h"
#include "net/IdThread.h"
#include "rtl/Thread.h"

#include <vector>

class TIdThreadMgr : public TIdBaseComponent {
public:
  explicit TIdThreadMgr(TComponent* owner = nullptr);
  /// Threads still listed are neither stopped nor destroyed.
  ~TIdThreadMgr() override;

  /// A new thread of ThreadType, created suspended; EIdThreadClassNotSpecified
  /// when no ThreadType is set.
  virtual TIdThread* MakeThread();
  /// A suspended, halted thread; the caller attaches its work and calls StartLoop.
  virtual TIdThread* AcquireThread() = 0;
  /// Disposes of a thread handed out by AcquireThread.
  virtual void RetireThread(TIdThread* thread) = 0;
  /// Ends the threads a manager keeps waiting for work; a server calls it when
  /// it stops serving. Nothing to do for managers that keep none.
  virtual void TerminateIdleThreads() {}
  /// How many threads wait for work, ready to be handed out without being
  /// created. Thread safe.
  virtual int32_t IdleCount() const { return 0; }

  /// Not thread safe against MakeThread: set it before threads are acquired.
  const TIdThreadClass& ThreadType() const { return FThreadType; }
  void SetThreadType(TIdThreadClass threadClass) { FThreadType = std::move(threadClass); }
  /// A copy of the list of threads handed out and not yet retired. Thread safe.
  std::vector<TIdThread*> LiveThreads() const;

protected:
  mutable TCriticalSection LiveThreadsLock; // guards LiveThreadList only
  std::vector<TIdThread*> LiveThreadList;   // guarded by LiveThreadsLock

private:
  TIdThreadClass FThreadType;
};
