// On Windows every responder is a user's own: the tool's user's CA is the one.
#include "tools/ResponderCa.h"

std::unique_ptr<TLocalCA> LoadServiceCa(bool) { return nullptr; }

const char* ServiceCaOwner() { return "another user"; }
