// The host tools compared with are not available on Windows.
#include "tests/http/CoderTool.h"

int RunTool(const std::string&) { return -1; }
