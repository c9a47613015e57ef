// The runtime thread over std::thread.
#include "rtl/Thread.h"

#include "rtl/ThreadPlatform.h"

namespace {
const std::thread::id kMainThreadId = std::this_thread::get_id();
}

bool IsMainThread() { return std::this_thread::get_id() == kMainThreadId; }

TThread::~TThread() {
  std::thread handle;
  {
    std::lock_guard<std::mutex> g(Mutex);
    handle = std::move(Handle);
  }
  if (!handle.joinable())
    return;
  if (handle.get_id() == std::this_thread::get_id())
    handle.detach(); // freed by its own body after Execute
  else
    handle.join();
}

void TThread::Resume() {
  std::lock_guard<std::mutex> g(Mutex);
  if (!Handle.joinable() && !FinishedFlag.load()) {
    static const bool prepared = (PrepareThreadDefaults(), true);
    (void)prepared;
    Handle = std::thread([this] { Run(); });
    Id = Handle.get_id();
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
  if (!Handle.joinable())
    return;
  Wake.wait(g, [this] { return FinishedFlag.load(); });
}

std::thread::id TThread::ThreadID() const {
  std::lock_guard<std::mutex> g(Mutex);
  return Id;
}

bool TThread::Started() const {
  std::lock_guard<std::mutex> g(Mutex);
  return Handle.joinable() || FinishedFlag.load();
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
