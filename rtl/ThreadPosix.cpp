// Platform threads on Linux: POSIX threads with a stack size of their own.
#include "rtl/ThreadPlatform.h"

#include <pthread.h>

namespace {

// Sanitizers enlarge stack frames several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED_BUILD 1
#endif
#endif

#ifdef KV_SANITIZED_BUILD
constexpr size_t kStackScale = 8;
#else
constexpr size_t kStackScale = 1;
#endif

struct TStart {
  void (*Entry)(void*);
  void* Argument;
};

} // namespace

bool StartPlatformThread(void (*entry)(void*), void* argument, size_t stackSize,
                         TPlatformThread& thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_attr_setstacksize(&attributes, stackSize * kStackScale);
  pthread_t handle;
  // The entry and argument pass as the thread's own argument: a plain
  // function pointer does not fit a void*, so both travel in a small record.
  auto* start = new TStart{entry, argument};
  const int failed = pthread_create(
      &handle, &attributes,
      [](void* raw) -> void* {
        TStart s = *static_cast<TStart*>(raw);
        delete static_cast<TStart*>(raw);
        s.Entry(s.Argument);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return false;
  }
  thread.Handle = static_cast<uintptr_t>(handle);
  thread.Id = static_cast<TThreadId>(handle);
  return true;
}

void JoinPlatformThread(TPlatformThread& thread) {
  pthread_join(static_cast<pthread_t>(thread.Handle), nullptr);
  thread = TPlatformThread();
}

void DetachPlatformThread(TPlatformThread& thread) {
  pthread_detach(static_cast<pthread_t>(thread.Handle));
  thread = TPlatformThread();
}

TThreadId CurrentThreadId() { return static_cast<TThreadId>(pthread_self()); }
