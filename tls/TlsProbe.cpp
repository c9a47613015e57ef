// The TLS probe over a framework socket handle.
#include "tls/TlsProbe.h"

#include "net/IdSocketHandle.h"
#include "tls/LocalCA.h"
#include "tls/TlsHostName.h"
#include "tls/TlsSocketBio.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

struct TCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct TSslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

/// One TLS client session over a connected framework socket.
class TProbeSession {
public:
  // Ctx may be null; ProbeTls checks it, and Start makes no session without it. Deadline limits
  // the handshake's reads to timeout ms from now.
  explicit TProbeSession(int32_t timeout) : Ctx(SSL_CTX_new(TLS_client_method())) {
    Link.Socket = &Socket;
    Link.Timeout = timeout;
    Link.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  }
  ~TProbeSession() {
    // Clears this thread's OpenSSL error queue, so errors left by the probe do not show up in
    // later calls on the thread.
    ERR_clear_error();
    Socket.CloseHandleSocket();
  }
  TProbeSession(const TProbeSession&) = delete;
  TProbeSession& operator=(const TProbeSession&) = delete;

  /// Connects to ip:port; empty when connected, else why not.
  std::string Connect(const std::string& ip, int32_t port) {
    try {
      Socket.OpenSocket();
      Socket.SetRemoteIP(ip);
      Socket.SetRemotePort(port);
      if (Socket.ConnectToPeer() != 0)
        return "nothing answers on " + ip + ":" + std::to_string(port);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  /// The session over the socket, made once the context is set up; null
  /// when OpenSSL has no memory.
  SSL* Start() {
    // A session takes its settings from Ctx when it is made, so callers must configure Ctx before
    // calling Start.
    Ssl.reset(Ctx ? SSL_new(Ctx.get()) : nullptr);
    Link.Session = Ssl.get();
    BIO* bio = Ssl ? NewTlsSocketBio(Link) : nullptr;
    if (!bio)
      return nullptr;
    // One BIO serves both directions; the session owns it and frees it along with itself.
    SSL_set_bio(Ssl.get(), bio, bio);
    return Ssl.get();
  }

  TTlsSocketLink Link; // the session's BIO points here: declared before it
  TIdSocketHandle Socket;
  std::unique_ptr<SSL_CTX, TCtxFree> Ctx;
  std::unique_ptr<SSL, TSslFree> Ssl;
};

} // namespace

std::string ProbeTls(const std::string& ip, int32_t port, const std::string& host,
                     const TLocalCA& ca, int32_t timeout) {
  TProbeSession probe(timeout);
  if (std::string why = probe.Connect(ip, port); !why.empty())
    return why;
  if (!probe.Ctx)
    return "no TLS context";
  SSL_CTX_set_min_proto_version(probe.Ctx.get(), TLS1_2_VERSION);
  // No default roots are loaded into this context, so the CA's certificate is the only trust
  // anchor.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(probe.Ctx.get()), ca.Certificate());
  // With no callback, a chain that fails to verify ends the handshake.
  SSL_CTX_set_verify(probe.Ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL* ssl = probe.Start();
  if (!ssl)
    return "no TLS session";
  // An IP literal is matched against the certificate's IP addresses and is not sent as a server
  // name; a DNS name is sent as SNI and checked against the certificate's names.
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  std::string result;
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    // A failed handshake whose verify result is not OK is a certificate problem; otherwise the
    // peer did not complete TLS at all.
    if (verify != X509_V_OK)
      result = std::string("its certificate is not from this CA (") +
               X509_verify_cert_error_string(verify) + ")";
    else
      result = "no TLS handshake with " + ip + ":" + std::to_string(port) +
               " (another program holds the port?)";
  }
  return result;
}

std::string ServedIssuer(const std::string& ip, int32_t port, const std::string& host,
                         int32_t timeout) {
  TProbeSession probe(timeout);
  if (!probe.Connect(ip, port).empty())
    return {};
  SSL* ssl = probe.Start();
  if (!ssl)
    return {};
  // No verification is set, so any certificate is accepted and only its issuer is read.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  if (SSL_connect(ssl) != 1)
    return {};
  // No reference is taken, so leaf is not freed and stays valid only while ssl lives.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  char text[512];
  const char* line =
      leaf ? X509_NAME_oneline(X509_get_issuer_name(leaf), text, sizeof text) : nullptr;
  return line ? line : "";
}
