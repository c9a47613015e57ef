// The runtime thread over the platform's threads.
#include "rtl/Thread.h"

#include <system_error>

namespace {
const TThreadId kMainThreadId = CurrentThreadId();
}

bool OnMainThread() { return CurrentThreadId() == kMainThreadId; }

bool IsCallingThread(const TThread& thread) { return thread.ThreadID() == CurrentThreadId(); }

TThread::~TThread() {
  TPlatformThread handle;
  {
    std::lock_guard<std::mutex> g(Mutex);
    handle = Handle;
    Handle = TPlatformThread();
  }
  if (handle.Handle == 0)
    return;
  if (handle.Id == CurrentThreadId())
    DetachPlatformThread(handle); // freed by its own body after Execute
  else
    JoinPlatformThread(handle);
}

void TThread::Resume() {
  std::lock_guard<std::mutex> g(Mutex);
  if (Handle.Handle == 0 && !FinishedFlag.load()) {
    if (!StartPlatformThread(&TThread::Entry, this, kThreadStackSize, Handle))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    Id = Handle.Id;
    return;
  }
  ResumePermit = true;
  Wake.notify_all();
}

void TThread::Suspend() {
  std::unique_lock<std::mutex> g(Mutex);
  Wake.wait(g, [this] { return ResumePermit; });
  ResumePermit = false;
}

void TThread::WaitFor() {
  std::unique_lock<std::mutex> g(Mutex);
  if (Handle.Handle == 0)
    return;
  Wake.wait(g, [this] { return FinishedFlag.load(); });
}

TThreadId TThread::ThreadID() const {
  std::lock_guard<std::mutex> g(Mutex);
  return Id;
}

bool TThread::Started() const {
  std::lock_guard<std::mutex> g(Mutex);
  return Handle.Handle != 0 || FinishedFlag.load();
}

// No wait for Resume to store the handle and identifier: whatever reads them
// takes Mutex, which Resume holds until both are stored.
void TThread::Run() {
  Execute();
  bool freeIt = FreeOnTerminate.load();
  {
    std::lock_guard<std::mutex> g(Mutex);
    FinishedFlag.store(true);
    Wake.notify_all();
  }
  if (freeIt)
    delete this;
}
