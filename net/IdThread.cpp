// Network thread loop: halting, restarting and orderly ending.
#include "net/IdThread.h"

#include "net/IdGlobal.h"
#include "net/IdStack.h"
#include "rtl/Exception.h"

TIdThread::TIdThread(bool createSuspended) : HaltedFlag(createSuspended) {}

TIdThread::~TIdThread() {
  FAttachedData.reset();
  // Owners end the thread before destroying it. A thread still waiting to be
  // started would otherwise keep the runtime's join waiting forever; woken
  // here, it runs only this class's (empty) AfterLoop and leaves.
  if (Started() && !Finished() && !IsCallingThread(*this))
    TerminateAndJoin();
}

void TIdThread::StartLoop() {
  if (!IsHalted())
    return;
  HaltedFlag.store(false);
  Resume(); // starts the thread, or gives a permit the next Suspend consumes
}

void TIdThread::HaltLoop() {
  if (IsHalted())
    return;
  if (FHaltMode.load() == TIdHaltMode::HaltTerminates)
    Terminate();
  HaltedFlag.store(true);
}

void TIdThread::TerminateAndJoin() {
  Terminate();
  HaltedFlag.store(true);
  if (IsCallingThread(*this))
    return;
  // A thread that was never started has no body to wait for; one that sits
  // suspended is woken, sees the request and leaves its loop.
  if (Started())
    Resume();
  WaitFor();
}

std::string TIdThread::LastErrorMessage() const {
  std::lock_guard<std::mutex> g(ErrorLock);
  return ErrorMessage;
}

bool TIdThread::WaitForStart() {
  // Loops because a permit left by an earlier StartLoop may end one Suspend
  // while the thread is still halted; a StartLoop between the halt test and
  // the Suspend is never lost, since its permit is kept until consumed.
  while (HaltedFlag.load() && !Terminated())
    Suspend();
  return !Terminated();
}

void TIdThread::Execute() {
  try {
    while (!Terminated()) {
      bool leave = false;
      try {
        if (IsHalted())
          leave = !WaitForStart();
        if (!leave) {
          BeforeLoop();
          while (!IsHalted())
            LoopStep();
        }
      } catch (...) {
        AfterLoop();
        throw;
      }
      AfterLoop();
      if (leave)
        break;
    }
  } catch (const std::exception& e) {
    RecordLoopError(e);
  } catch (...) {
    RecordLoopError(Exception(""));
  }
  ReleaseThreadWaker();
}

void TIdThread::RecordLoopError(const std::exception& e) {
  {
    std::lock_guard<std::mutex> g(ErrorLock);
    ErrorMessage = e.what();
  }
  if (OnLoopError) {
    try {
      OnLoopError(this, e);
    } catch (...) {
      // A failing error handler must not take the process down.
    }
  }
  Terminate();
}
