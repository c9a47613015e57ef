// Pooling thread manager: a stack of idle threads, most recent on top.
#include "net/IdThreadMgrPool.h"

#include "net/IdGlobal.h"

#include <algorithm>
#include <mutex>

TIdThreadMgrPool::TIdThreadMgrPool(TComponent* owner) : TIdThreadMgr(owner) {}

TIdThreadMgrPool::~TIdThreadMgrPool() { TerminateIdleThreads(); }

int32_t TIdThreadMgrPool::PoolSize() const {
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  return FPoolSize;
}

void TIdThreadMgrPool::SetPoolSize(int32_t value) {
  std::vector<TIdThread*> surplus;
  {
    std::lock_guard<TCriticalSection> g(LiveThreadsLock);
    FPoolSize = std::max<int32_t>(0, value);
    while (static_cast<int32_t>(Idle.size()) > FPoolSize) {
      surplus.push_back(Idle.front()); // the longest idle go first
      Idle.erase(Idle.begin());
    }
  }
  EndThreads(surplus);
}

int32_t TIdThreadMgrPool::IdleCount() const {
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  return static_cast<int32_t>(Idle.size());
}

TIdThread* TIdThreadMgrPool::AcquireThread() {
  {
    std::lock_guard<TCriticalSection> g(LiveThreadsLock);
    Closed = false;
    if (!Idle.empty()) {
      TIdThread* thread = Idle.back();
      Idle.pop_back();
      LiveThreadList.push_back(thread);
      return thread;
    }
  }
  TIdThread* thread = MakeThread();
  thread->SetHaltMode(TIdHaltMode::HaltSuspends);
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  LiveThreadList.push_back(thread);
  return thread;
}

void TIdThreadMgrPool::RetireThread(TIdThread* thread) {
  const bool self = IsCallingThread(*thread);
  {
    std::lock_guard<TCriticalSection> g(LiveThreadsLock);
    LiveThreadList.erase(std::remove(LiveThreadList.begin(), LiveThreadList.end(), thread),
                         LiveThreadList.end());
    // Only a halted thread that keeps its loop goes back: it suspends as soon
    // as its AfterLoop returns, and a StartLoop that comes earlier is kept.
    if (self && !Closed && !thread->Terminated() && thread->Halted() &&
        static_cast<int32_t>(Idle.size()) < FPoolSize) {
      Idle.push_back(thread);
      return;
    }
  }
  if (self) {
    thread->SetFreeOnTerminate(true);
    thread->Terminate(); // leaves its loop once AfterLoop returns
  } else {
    EndThreads({thread});
  }
}

void TIdThreadMgrPool::TerminateIdleThreads() {
  std::vector<TIdThread*> idle;
  {
    std::lock_guard<TCriticalSection> g(LiveThreadsLock);
    Closed = true;
    idle.swap(Idle);
  }
  EndThreads(idle);
}

void TIdThreadMgrPool::EndThreads(const std::vector<TIdThread*>& threads) {
  for (TIdThread* thread : threads)
    thread->Terminate(); // all at once, so the joins below overlap
  for (TIdThread* thread : threads) {
    thread->TerminateAndJoin();
    delete thread;
  }
}
