// Process resource counts on Linux, read from /proc.
#include "ServerTestSupport.h"

#include <ctime>
#include <filesystem>

namespace {

int EntriesOf(const char* folder) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    ++count;
  return error ? -1 : count;
}

} // namespace

int OpenDescriptorCount() { return EntriesOf("/proc/self/fd"); }

int LiveThreadCount() { return EntriesOf("/proc/self/task"); }

int64_t ProcessCpuMilliseconds() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0)
    return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int LeakTestConnectionCount() { return 20000; }
