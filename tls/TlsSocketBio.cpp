// The socket BIO: reads wait (bounded) on the handle, writes send through it.
#include "tls/TlsSocketBio.h"

#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "net/IdStack.h"
#include "net/IdTCPConnection.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

int32_t MillisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

int Read(BIO* bio, char* out, int length) {
  auto* link = static_cast<TTlsSocketLink*>(BIO_get_data(bio));
  // Bounded: a client that stalls mid-handshake or mid-record is dropped.
  int32_t wait = link->Timeout;
  if (link->Session && !SSL_is_init_finished(link->Session))
    wait = std::min(wait, MillisecondsUntil(link->Deadline));
  if (link->Connection && link->Connection->ReadDeadline() > 0) {
    const int64_t left = link->Connection->ReadDeadline() - SteadyNowMs();
    if (left <= 0) {
      link->TimedOut = true;
      return -1;
    }
    wait = static_cast<int32_t>(std::min<int64_t>(wait, left));
  }
  // What has arrived already (a record's body after its header, mostly) is
  // taken without a readiness wait first.
  int32_t n = link->Socket->ReceiveReady(out, length);
  if (n == kIdNotReady) {
    try {
      if (!link->Socket->WaitReadable(wait)) {
        link->TimedOut = true;
        return -1;
      }
    } catch (const EIdException&) {
      return -1; // closed meanwhile
    }
    n = link->Socket->ReceiveBytes(out, length, 0);
  }
  return n >= 0 ? n : -1;
}

int Write(BIO* bio, const char* in, int length) {
  auto* link = static_cast<TTlsSocketLink*>(BIO_get_data(bio));
  int32_t n = link->Socket->SendBytes(in, length, 0);
  return n > 0 ? n : -1;
}

long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvimoran socket");
    BIO_meth_set_read(m, Read);
    BIO_meth_set_write(m, Write);
    BIO_meth_set_ctrl(m, Control);
    return m;
  }();
  return method;
}

} // namespace

BIO* NewTlsSocketBio(TTlsSocketLink& link) {
  BIO* bio = BIO_new(Method());
  if (bio) {
    BIO_set_data(bio, &link);
    BIO_set_init(bio, 1);
  }
  return bio;
}
