// TLS server and connection intercepts over OpenSSL.
#include "tls/IdTLSIntercept.h"

#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPConnection.h"
#include "tls/TlsHostName.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// --- TTlsContext ---

TTlsContext::TTlsContext(std::shared_ptr<const TLocalCA> ca, size_t cacheCapacity, TCertClock clock)
    : CA(std::move(ca)), LeafKey(NewP256Key()),
      Cache(std::make_unique<TLeafCache>(*CA, LeafKey.get(), cacheCapacity, clock)),
      Tickets(std::move(clock)) {
  Ctx = SSL_CTX_new(TLS_server_method());
  if (!Ctx)
    throw ELocalCAError("no TLS context");
  SSL_CTX_set_min_proto_version(Ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(Ctx, TLS1_3_VERSION);
  // Resumption by stateless tickets only: nothing per session is kept here.
  SSL_CTX_set_options(Ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(Ctx, SSL_SESS_CACHE_OFF);
  // One ticket per handshake: a banner client opens one connection at a
  // time, and each resumption brings the next ticket.
  SSL_CTX_set_num_tickets(Ctx, 1);
  Tickets.Install(Ctx);
  if (SSL_CTX_use_certificate(Ctx, Cache->ForDefault().get()) != 1 ||
      SSL_CTX_use_PrivateKey(Ctx, LeafKey.get()) != 1) {
    SSL_CTX_free(Ctx);
    throw ELocalCAError("cannot set the TLS certificate");
  }
  SSL_CTX_set_tlsext_servername_callback(Ctx, &TTlsContext::SelectCertificate);
  SSL_CTX_set_tlsext_servername_arg(Ctx, this);
  SSL_CTX_set_alpn_select_cb(Ctx, &TTlsContext::SelectProtocol, nullptr);
}

TTlsContext::~TTlsContext() { SSL_CTX_free(Ctx); }

int TTlsContext::SelectCertificate(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TTlsContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const bool named = name && !IsIpLiteral(name);
  if (named && !IsValidHostName(name)) {
    self->Rejected.fetch_add(1);
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // A session resumed by its ticket shows no certificate: nothing to mint.
  if (SSL_session_reused(ssl))
    return SSL_TLSEXT_ERR_OK;
  try {
    // No name, or an address: the default certificate, renewed as any other.
    std::shared_ptr<X509> cert =
        named ? self->Cache->ForHost(CanonicalHostName(name)) : self->Cache->ForDefault();
    if (SSL_use_certificate(ssl, cert.get()) != 1)
      throw ELocalCAError("certificate refused");
  } catch (...) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

int TTlsContext::SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                                const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL; // no_application_protocol, at once
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// --- TIdTLSConnectionIntercept ---

TIdTLSConnectionIntercept::TIdTLSConnectionIntercept(std::shared_ptr<TTlsContext> context,
                                                     TIdSocketHandle& socket, int32_t timeout)
    : Shared(std::move(context)) {
  FHandlesRecv = true;
  FHandlesSend = true;
  Ssl = SSL_new(Shared->Context());
  Link.Socket = &socket;
  Link.Session = Ssl;
  Link.Timeout = timeout;
  Link.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  BIO* bio = Ssl ? NewTlsSocketBio(Link) : nullptr;
  if (!bio) {
    SSL_free(Ssl);
    throw ELocalCAError("no TLS session");
  }
  SSL_set_bio(Ssl, bio, bio);
  SSL_set_accept_state(Ssl);
}

TIdTLSConnectionIntercept::~TIdTLSConnectionIntercept() {
  SSL_free(Ssl);
  // The connection is usually destroyed on its peer thread, which ends or
  // serves plain connections next: its OpenSSL error state goes now rather
  // than in a destructor at thread exit. Harmless on any other thread (the
  // state is made again when needed).
  OPENSSL_thread_stop();
}

bool TIdTLSConnectionIntercept::HandshakeDone() const { return SSL_is_init_finished(Ssl); }

void TIdTLSConnectionIntercept::Notification(TComponent* component, TOperation operation) {
  TIdConnectionIntercept::Notification(component, operation);
  if (operation != TOperation::opInsert || component != Owner())
    return;
  // The connection owns this intercept, so the event never outlives it.
  auto* connection = dynamic_cast<TIdTCPConnection*>(component);
  Link.Connection = connection;
  if (connection && !connection->OnStatus)
    connection->OnStatus = [this](TComponent*, TIdStatus status, const std::string&) {
      if (status == StatusDisconnecting)
        EndSession();
    };
}

void TIdTLSConnectionIntercept::EndSession() {
  // Only on the connection's own thread: a server closing every connection
  // from its thread must not write into a session that another thread uses.
  if (std::this_thread::get_id() != Worker.load() || Failed || !SSL_is_init_finished(Ssl))
    return;
  Failed = true;
  SSL_shutdown(Ssl); // sends close_notify; the peer's is not awaited
  ERR_clear_error();
}

int32_t TIdTLSConnectionIntercept::InterceptRecv(void* bytes, int32_t capacity) {
  if (Worker.load() == std::thread::id())
    Worker.store(std::this_thread::get_id());
  if (Failed || capacity <= 0)
    return 0;
  const bool handshaking = !SSL_is_init_finished(Ssl);
  size_t n = 0;
  const bool read = SSL_read_ex(Ssl, bytes, static_cast<size_t>(capacity), &n) == 1 && n > 0;
  if (handshaking)
    ReportHandshake();
  if (!read) {
    // Garbage, a stall, a reset or the peer's close: the connection ends.
    Failed = true;
    ERR_clear_error();
    return 0;
  }
  return static_cast<int32_t>(n);
}

namespace {

/// Why a handshake failed, from the thread's OpenSSL errors (taken) and
/// whether a wait ran out.
TTlsHandshakeEnd FailureCause(bool timedOut) {
  int alert = -1;
  bool notTls = false;
  bool eof = false;
  bool any = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (ERR_GET_LIB(e) != ERR_LIB_SSL)
      continue;
    any = true;
    const int reason = ERR_GET_REASON(e);
    // A received alert is reported as its number above this offset.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      alert = reason - SSL_AD_REASON_OFFSET;
    else if (reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST ||
             reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
             reason == SSL_R_PACKET_LENGTH_TOO_LONG)
      notTls = true;
    else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      eof = true;
  }
  if (alert == SSL_AD_UNKNOWN_CA || alert == SSL_AD_BAD_CERTIFICATE ||
      alert == SSL_AD_CERTIFICATE_UNKNOWN)
    return TTlsHandshakeEnd::CertificateRejected;
  if (alert >= 0)
    return TTlsHandshakeEnd::OtherAlert;
  if (notTls)
    return TTlsHandshakeEnd::NotTls;
  if (timedOut)
    return TTlsHandshakeEnd::Deadline;
  if (eof || !any)
    return TTlsHandshakeEnd::Closed;
  return TTlsHandshakeEnd::OtherError;
}

} // namespace

void TIdTLSConnectionIntercept::ReportHandshake() {
  if (Reported || !Shared->OnHandshakeEnd)
    return;
  // Over blocking reads a handshake has ended, one way or the other, when
  // the first read returns.
  const bool done = SSL_is_init_finished(Ssl);
  Reported = true;
  TTlsHandshakeEnd end =
      done ? (SSL_session_reused(Ssl) ? TTlsHandshakeEnd::Resumed : TTlsHandshakeEnd::Completed)
           : FailureCause(Link.TimedOut);
  const char* name = SSL_get_servername(Ssl, TLSEXT_NAMETYPE_host_name);
  std::string host;
  if (name && !IsIpLiteral(name) && IsValidHostName(name))
    host = CanonicalHostName(name);
  Shared->OnHandshakeEnd(end, host);
}

int32_t TIdTLSConnectionIntercept::InterceptSend(const void* bytes, int32_t count) {
  if (Failed || count <= 0)
    return 0;
  size_t n = 0;
  if (SSL_write_ex(Ssl, bytes, static_cast<size_t>(count), &n) != 1) {
    Failed = true;
    ERR_clear_error();
    return 0;
  }
  return static_cast<int32_t>(n);
}

// --- TIdTLSServerIntercept ---

TIdTLSServerIntercept::TIdTLSServerIntercept(TComponent* owner, std::shared_ptr<const TLocalCA> ca,
                                             int32_t port, size_t cacheCapacity, TCertClock clock)
    : TIdServerIntercept(owner),
      Shared(std::make_shared<TTlsContext>(std::move(ca), cacheCapacity, std::move(clock))),
      PortValue(port) {}

TIdConnectionIntercept* TIdTLSServerIntercept::AcceptIntercept(TIdSocketHandle& socket) {
  if (socket.Port() != PortValue.load())
    return nullptr;
  return new TIdTLSConnectionIntercept(Shared, socket, TimeoutValue.load());
}
