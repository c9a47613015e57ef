// The executable's path on POSIX, read from the process's own link.
#include "shell/Module.h"

#include <unistd.h>

#include <vector>

std::string ModuleFileName(std::size_t bufferSize) {
  if (bufferSize < 2)
    return std::string();
  std::vector<char> buffer(bufferSize);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), bufferSize - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

std::string_view PathDelimiters() { return "/"; }

char PathSeparator() { return '/'; }
