// The executable's path on Windows (GetModuleFileNameA).
#include "rtl/WindowsApi.h"
#include "shell/Module.h"

#include <vector>

std::string ModuleFileName(std::size_t bufferSize) {
  if (bufferSize < 2)
    return std::string();
  std::vector<char> buffer(bufferSize);
  DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(bufferSize));
  // A cut path may come without its terminating NUL: never take the last byte.
  if (n >= bufferSize)
    n = static_cast<DWORD>(bufferSize - 1);
  return std::string(buffer.data(), n);
}

std::string_view PathDelimiters() { return "\\:"; }

char PathSeparator() { return '\\'; }
