// The instance of the current user's session, found by its window class.
#include "tools/InstanceLookup.h"

#include "service/InstanceProtocol.h"

TWindowHandle FindInstance() { return FindWindowByClass(kInstanceClass); }
