// Default thread manager: one new thread per acquire, disposed of on retire.
#include "net/IdThreadMgrDefault.h"

#include "net/IdGlobal.h"

#include <algorithm>
#include <mutex>

TIdThread* TIdThreadMgrDefault::AcquireThread() {
  TIdThread* thread = MakeThread();
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  LiveThreadList.push_back(thread);
  return thread;
}

void TIdThreadMgrDefault::RetireThread(TIdThread* thread) {
  if (IsCallingThread(*thread)) {
    thread->SetFreeOnTerminate(true);
  } else {
    thread->TerminateAndJoin();
    delete thread;
  }
  // Only the address is compared from here on.
  std::lock_guard<TCriticalSection> g(LiveThreadsLock);
  LiveThreadList.erase(std::remove(LiveThreadList.begin(), LiveThreadList.end(), thread),
                       LiveThreadList.end());
}
