// The platform's threads as the runtime thread class needs them: started with
// a small stack of their own, joined or let go, told apart by an identifier.
#pragma once

#include <cstddef>
#include <cstdint>

/// Identifies a running thread; 0 is no thread.
using TThreadId = uint64_t;

/// A started platform thread, until it is joined or let go.
struct TPlatformThread {
  uintptr_t Handle = 0;
  TThreadId Id = 0;
};

/// Stack reserved for every thread the runtime starts: a server thread needs
/// a few tens of KiB, and a thousand of them must fit a 32-bit address space.
constexpr size_t kThreadStackSize = size_t{256} * 1024;

/// Starts entry(argument) on a new thread with stackSize bytes of stack
/// reserved; false when the system refuses a thread.
bool StartPlatformThread(void (*entry)(void*), void* argument, size_t stackSize,
                         TPlatformThread& thread);
/// Waits until the thread has ended and releases it.
void JoinPlatformThread(TPlatformThread& thread);
/// Releases the thread, which frees its own resources when it ends.
void DetachPlatformThread(TPlatformThread& thread);
/// The calling thread's identifier.
TThreadId CurrentThreadId();
