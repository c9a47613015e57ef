// TLS through the framework's intercept hooks: a server intercept that gives
// connections accepted on its port a TLS connection intercept, whose
// certificate is chosen by the server name of each handshake.
#pragma once

#include "net/IdIntercept.h"
#include "tls/LeafCache.h"
#include "tls/LocalCA.h"
#include "tls/TicketKeys.h"
#include "tls/TlsSocketBio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

/// How a TLS handshake ended: done (a full or a resumed one), or failed on
/// the client's alert that it rejects the certificate (unknown CA, bad or
/// unknown certificate), on another alert of the client, on bytes that are
/// no TLS at all, past the deadline, on the client's close or reset without
/// an alert, or on any other error.
enum class TTlsHandshakeEnd {
  Completed,
  Resumed,
  CertificateRejected,
  OtherAlert,
  NotTls,
  Deadline,
  Closed,
  OtherError
};
/// Told on the connection's thread when its handshake ends; serverName is the
/// host name the client asked for (canonical), empty when none or not valid.
using TTlsHandshakeEvent = std::function<void(TTlsHandshakeEnd end, std::string_view serverName)>;

/// What every TLS connection of one server shares: the CA, the one leaf key,
/// the cache of leaves, the session ticket keys and the OpenSSL context.
/// Connections offering protocols by ALPN get http/1.1 or, without it, a
/// no_application_protocol alert. Thread safe.
class TTlsContext {
public:
  /// clock is the certificates' and the ticket keys' view of now.
  TTlsContext(std::shared_ptr<const TLocalCA> ca, size_t cacheCapacity,
              TCertClock clock = SystemCertTime);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  SSL_CTX* Context() const { return Ctx; }
  TLeafCache& Leaves() { return *Cache; }
  /// Handshakes refused for a server name that is no host name.
  uint64_t RejectedNames() const { return Rejected.load(); }
  /// Fired once per connection whose handshake has begun; set before the
  /// first connection and not changed after. Must not throw.
  TTlsHandshakeEvent OnHandshakeEnd;

private:
  static int SelectCertificate(SSL* ssl, int* alert, void* arg);
  static int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                            const unsigned char* offered, unsigned int offeredLength, void* arg);

  std::shared_ptr<const TLocalCA> CA;
  TKeyPtr LeafKey;
  std::unique_ptr<TLeafCache> Cache;
  TTicketKeys Tickets;
  SSL_CTX* Ctx = nullptr;
  std::atomic<uint64_t> Rejected{0};
};

/// One TLS session over an accepted socket. Used by the connection's peer
/// thread only; DetachSocket may come from the thread that closes it.
class TIdTLSConnectionIntercept : public TIdConnectionIntercept {
public:
  /// timeout bounds the whole handshake and every later wait for bytes; the
  /// connection's read deadline, when it has one, bounds them as well.
  TIdTLSConnectionIntercept(std::shared_ptr<TTlsContext> context, TIdSocketHandle& socket,
                            int32_t timeout);
  ~TIdTLSConnectionIntercept() override;

  /// Completes the handshake first when it is not done; then one record's
  /// bytes. 0 when the handshake or the session fails or the peer closes.
  int32_t InterceptRecv(void* bytes, int32_t capacity) override;
  /// All count bytes encrypted and sent; 0 when the session fails.
  int32_t InterceptSend(const void* bytes, int32_t count) override;

  bool HandshakeDone() const;
  /// The handshake's end has been reported (it has begun and ended). The
  /// connection's thread only.
  bool HandshakeReported() const { return Reported; }

protected:
  /// When the connection takes this intercept (on the listener, before its
  /// peer thread runs), the connection's close is made to send close_notify
  /// first: TLS clients take a close without it for a cut-off answer.
  void Notification(TComponent* component, TOperation operation) override;

private:
  void EndSession();
  /// Fires the context's OnHandshakeEnd once, from the session's state and
  /// the thread's OpenSSL errors (which it takes).
  void ReportHandshake();

  std::shared_ptr<TTlsContext> Shared;
  SSL* Ssl = nullptr;
  TTlsSocketLink Link;
  bool Failed = false;                   // the connection's thread only
  bool Reported = false;                 // the connection's thread only
  std::atomic<std::thread::id> Worker{}; // the connection's thread, from the first receive
};

/// The TLS side of a server: connections accepted on Port get a TLS
/// connection intercept (owned by the connection); all others none.
class TIdTLSServerIntercept : public TIdServerIntercept {
public:
  static constexpr int32_t kDefaultHandshakeTimeout = 10000;

  TIdTLSServerIntercept(TComponent* owner, std::shared_ptr<const TLocalCA> ca, int32_t port = 443,
                        size_t cacheCapacity = TLeafCache::kDefaultCapacity,
                        TCertClock clock = SystemCertTime);

  void Init() override {}
  TIdConnectionIntercept* AcceptIntercept(TIdSocketHandle& socket) override;

  /// The local port whose connections speak TLS. Thread safe.
  int32_t Port() const { return PortValue.load(); }
  void SetPort(int32_t value) { PortValue.store(value); }
  /// Milliseconds a client has for the handshake and for each later wait,
  /// within the read deadlines its connection sets.
  int32_t HandshakeTimeout() const { return TimeoutValue.load(); }
  void SetHandshakeTimeout(int32_t value) { TimeoutValue.store(value); }
  TTlsContext& Context() { return *Shared; }

private:
  std::shared_ptr<TTlsContext> Shared;
  std::atomic<int32_t> PortValue;
  std::atomic<int32_t> TimeoutValue{kDefaultHandshakeTimeout};
};
