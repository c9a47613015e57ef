// Base behaviour of connection intercepts.
#include "net/IdIntercept.h"

// The socket is stored before OnConnect fires, so the handler can already read it through
// AttachedSocket.
void TIdConnectionIntercept::AttachSocket(TIdSocketHandle* socket) {
  FAttachedSocket = socket;
  if (OnConnect)
    OnConnect(this);
}

void TIdConnectionIntercept::DataReceived(const void*, int32_t) {}

void TIdConnectionIntercept::DataSent(const void*, int32_t) {}

void TIdConnectionIntercept::DetachSocket() { FAttachedSocket = nullptr; }

// The base reads and sends nothing and reports 0 bytes.
int32_t TIdConnectionIntercept::InterceptRecv(void*, int32_t) { return 0; }

int32_t TIdConnectionIntercept::InterceptSend(const void*, int32_t) { return 0; }
