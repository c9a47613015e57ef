// The shell's event trace on POSIX: one line per event in the file named by
// KV_SHELL_TRACE, for the end-to-end tests that watch the timers.
#include "shell/Window.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

void TraceShellEvent(std::string_view event, std::string_view subject) {
  static std::FILE* trace = [] {
    const char* path = std::getenv("KV_SHELL_TRACE");
    return path && *path ? std::fopen(path, "ab") : nullptr;
  }();
  if (!trace)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(trace, "%lld.%03ld %.*s %.*s\n", static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000000, static_cast<int>(event.size()), event.data(),
               static_cast<int>(subject.size()), subject.data());
  std::fflush(trace);
}
