// Thread defaults on Linux: a small stack for every thread the process starts.
#include "rtl/ThreadPlatform.h"

#include <cstddef>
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

// A server thread lives for one connection. glibc keeps the stacks of ended
// threads for reuse only up to 40 MiB in all, which the 8 MiB default stacks
// exhaust at once: each thread would map and unmap its own stack. The request
// path needs a few tens of KiB.
#ifdef KV_SANITIZED_BUILD
constexpr size_t kThreadStackSize = size_t{2048} * 1024;
#else
constexpr size_t kThreadStackSize = size_t{256} * 1024;
#endif

} // namespace

void PrepareThreadDefaults() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0)
    return;
  size_t size = 0;
  // Only ever smaller: a lower limit set for the process stays.
  if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > kThreadStackSize &&
      pthread_attr_setstacksize(&attributes, kThreadStackSize) == 0)
    pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
}
