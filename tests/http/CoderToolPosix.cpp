// Runs host tools through popen on POSIX systems.
#include "tests/http/CoderTool.h"

#include <stdio.h>
#include <sys/wait.h>

int RunTool(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe)
    return -1;
  char discard[256];
  while (fread(discard, 1, sizeof discard, pipe) > 0) {
  }
  const int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
