// Platform threads on Windows: the stack size is a reservation, so a thousand
// threads take a thousand small stacks of address space, not the executable's
// default each.
#include "rtl/ThreadPlatform.h"
#include "rtl/WindowsApi.h"

#include <process.h>

namespace {

struct TStart {
  void (*Entry)(void*);
  void* Argument;
};

unsigned __stdcall RunStart(void* raw) {
  TStart s = *static_cast<TStart*>(raw);
  delete static_cast<TStart*>(raw);
  s.Entry(s.Argument);
  return 0;
}

} // namespace

bool StartPlatformThread(void (*entry)(void*), void* argument, size_t stackSize,
                         TPlatformThread& thread) {
  auto* start = new TStart{entry, argument};
  unsigned id = 0;
  uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), RunStart, start,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (handle == 0) {
    delete start;
    return false;
  }
  thread.Handle = handle;
  thread.Id = id;
  return true;
}

void JoinPlatformThread(TPlatformThread& thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.Handle);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
  thread = TPlatformThread();
}

void DetachPlatformThread(TPlatformThread& thread) {
  ::CloseHandle(reinterpret_cast<HANDLE>(thread.Handle));
  thread = TPlatformThread();
}

TThreadId CurrentThreadId() { return ::GetCurrentThreadId(); }
