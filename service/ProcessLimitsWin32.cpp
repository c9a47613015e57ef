// Process limits on Windows: sockets are not counted against a descriptor limit.
#include "service/ProcessLimits.h"

void RaiseDescriptorLimit() {}
