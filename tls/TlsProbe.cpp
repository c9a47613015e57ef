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

} // namespace

std::string ProbeTls(const std::string& ip, int32_t port, const std::string& host,
                     const TLocalCA& ca, int32_t timeout) {
  TIdSocketHandle socket;
  try {
    socket.OpenSocket();
    socket.SetRemoteIP(ip);
    socket.SetRemotePort(port);
    if (socket.ConnectToPeer() != 0)
      return "nothing answers on " + ip + ":" + std::to_string(port);
  } catch (const std::exception& e) {
    return e.what();
  }
  std::unique_ptr<SSL_CTX, TCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx)
    return "no TLS context";
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.Certificate());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, TSslFree> ssl(SSL_new(ctx.get()));
  TTlsSocketLink link;
  link.Socket = &socket;
  link.Session = ssl.get();
  link.Timeout = timeout;
  link.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  BIO* bio = ssl ? NewTlsSocketBio(link) : nullptr;
  if (!bio)
    return "no TLS session";
  SSL_set_bio(ssl.get(), bio, bio);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  std::string result;
  if (SSL_connect(ssl.get()) != 1) {
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      result = std::string("its certificate is not from this CA (") +
               X509_verify_cert_error_string(verify) + ")";
    else
      result = "no TLS handshake with " + ip + ":" + std::to_string(port) +
               " (another program holds the port?)";
  }
  ERR_clear_error();
  socket.CloseHandleSocket();
  return result;
}
