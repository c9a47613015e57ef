// TLS load generator: closed loop of one TLS connection per GET, with full
// handshakes or each resuming the session its thread had before.
//
// Usage: bench_tls_loadgen PORT SECONDS CONNECTIONS full|resumed [LABEL]
// Each of CONNECTIONS threads connects to 127.0.0.1:PORT, sends the server
// name "localhost" and ALPN http/1.1, sends one GET, reads until the close
// and starts again. In "resumed" mode it offers the last session it got (a
// first full handshake per thread is made before the clock starts). A
// request counts when its answer starts with "HTTP/1.1 200" and, in resumed
// mode, when the session was resumed. Latency runs from connect to close.
// Prints one key=value line.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TResult {
  std::vector<double> Latencies; // ms, answered requests
  long Lost = 0;                 // failed, or not resumed when it should be
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

/// One request on a new connection; session in: the one to offer, out: the
/// one to offer next. True when answered (and resumed, when wanted).
bool Request(SSL_CTX* ctx, int port, SSL_SESSION*& session, bool wantResumed) {
  int fd = Connect(port);
  if (fd < 0)
    return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (session)
    SSL_set_session(ssl, session);
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    static const char kGet[] =
        "GET /banner.gif HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string answer;
    char buffer[4096];
    size_t n = 0;
    if (SSL_write_ex(ssl, kGet, sizeof kGet - 1, &n) == 1) {
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1)
        answer.append(buffer, n);
    }
    ok = answer.rfind("HTTP/1.1 200", 0) == 0 && (!wantResumed || SSL_session_reused(ssl));
    SSL_shutdown(ssl); // so that the session stays resumable
    if (SSL_SESSION* next = SSL_get1_session(ssl)) {
      SSL_SESSION_free(session);
      session = next;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT SECONDS CONNECTIONS full|resumed [LABEL]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const int connections = std::max(1, std::atoi(argv[3]));
  const bool resumed = std::strcmp(argv[4], "resumed") == 0;
  const char* label = argc > 5 ? argv[5] : "server";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  // The client keeps its sessions itself, one per thread.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  std::vector<TResult> results(static_cast<size_t>(connections));
  std::atomic<int> ready{0};
  std::atomic<bool> started{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t)
    threads.emplace_back([&, t] {
      TResult& result = results[static_cast<size_t>(t)];
      SSL_SESSION* session = nullptr;
      if (resumed)
        Request(ctx, port, session, false); // the first, full handshake
      ready.fetch_add(1);
      while (!started.load())
        std::this_thread::yield();
      while (Clock::now() < end) {
        SSL_SESSION* offered = resumed ? session : nullptr;
        const auto start = Clock::now();
        const bool ok = Request(ctx, port, offered, resumed);
        if (resumed)
          session = offered;
        else
          SSL_SESSION_free(offered);
        if (ok)
          result.Latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        else
          ++result.Lost;
      }
      SSL_SESSION_free(session);
    });
  while (ready.load() < connections)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto begin = Clock::now();
  end = begin + std::chrono::seconds(seconds);
  started = true;
  for (std::thread& t : threads)
    t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  long lost = 0;
  for (TResult& r : results) {
    all.insert(all.end(), r.Latencies.begin(), r.Latencies.end());
    lost += r.Lost;
  }
  std::sort(all.begin(), all.end());
  std::printf("server=%s mode=%s rps=%.0f p50_ms=%.2f p99_ms=%.2f answered=%zu lost=%ld\n", label,
              resumed ? "resumed" : "full", static_cast<double>(all.size()) / elapsed,
              Percentile(all, 0.50), Percentile(all, 0.99), all.size(), lost);
  SSL_CTX_free(ctx);
  return 0;
}
