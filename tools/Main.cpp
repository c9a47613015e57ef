// kelvimoran-ctl: the companion program, run beside the kelvimoran executable.
#include "shell/Module.h"
#include "tools/KelvimoranCtl.h"

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string directory = DirectoryOfPath(ModuleFileName(1000), PathDelimiters(), PathSeparator());
  return RunKelvimoranCtl(args, directory, std::cout, std::cerr);
}
