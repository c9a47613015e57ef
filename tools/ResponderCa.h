// The local CA that kelvimoran-ctl works with: the one the responder it
// controls serves with.
#pragma once

#include "tls/LocalCA.h"

#include <memory>
#include <string>

/// The CA of a responder that runs as another user and that this tool
/// controls (on Linux, root's tool and the system service when root runs no
/// instance of its own), loaded with that user's identity from that user's
/// folder, and made there when missing and create is true. Null when the
/// tool's own user's CA is the one. ELocalCAError with the reason.
std::unique_ptr<TLocalCA> LoadServiceCa(bool create);

/// Who the CA of LoadServiceCa belongs to, for messages ("the service").
const char* ServiceCaOwner();
