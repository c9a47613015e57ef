// Process resource counts on Windows: handle count, thread snapshot, process times.
#include "ServerTestSupport.h"
#include "rtl/WindowsApi.h"

#include <tlhelp32.h>

int OpenDescriptorCount() {
  DWORD count = 0;
  // wine reports no handles at all: unknown there.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0)
    return -1;
  return static_cast<int>(count);
}

int LiveThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self)
      ++count;
  CloseHandle(snapshot);
  return count > 0 ? count : -1;
}

int64_t ProcessCpuMilliseconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return -1;
  auto ticks = [](const FILETIME& f) {
    return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;
}

// Thread creation under wine is slow; a smaller count still shows a leak.
int LeakTestConnectionCount() { return 2000; }
