// Thread defaults on Windows: the executable's own stack reservation holds.
#include "rtl/ThreadPlatform.h"

void PrepareThreadDefaults() {}
