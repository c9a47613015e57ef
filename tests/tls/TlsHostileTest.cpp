// The HTTPS server against hostile TLS clients: stalled and trickled
// handshakes, requests trickled record by record or byte by byte, garbage
// records and renegotiation. Each ends with an alert or a close at the
// deadline of the part it is in, and a good client is answered after it.
#include "tls/IdTLSIntercept.h"

#include "TlsTestSupport.h"
#include "http/IdHTTPServer.h"
#include "tests/net/LoopbackPair.h"
#include "tests/net/ServerTestSupport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ms: long enough for a full handshake under wine on a busy machine, far
// shorter than any trickle below.
constexpr int32_t kShortDeadline = 1000;
constexpr int kPause = 20; // ms between trickled bytes
const std::string kRequest = "GET /x HTTP/1.1\r\nHost: hostile.example\r\n\r\n";

/// A TLS client whose bytes pass through the test: a flight can go whole, cut
/// short or one byte at a time, and every alert the server sends is noted.
class TPumpedClient {
public:
  explicit TPumpedClient(int32_t port, bool tls12 = false) : Peer(port) {
    Ctx = SSL_CTX_new(TLS_client_method());
    if (tls12)
      SSL_CTX_set_max_proto_version(Ctx, TLS1_2_VERSION);
    Ssl = SSL_new(Ctx);
    SSL_set_bio(Ssl, In = BIO_new(BIO_s_mem()), Out = BIO_new(BIO_s_mem()));
    BIO_up_ref(In); // kept for feeding bytes in
    SSL_set_connect_state(Ssl);
    SSL_set_tlsext_host_name(Ssl, "hostile.example");
    SSL_set_app_data(Ssl, &Alerts);
    SSL_set_info_callback(Ssl, [](const SSL* ssl, int where, int value) {
      if (where & SSL_CB_READ_ALERT)
        static_cast<std::vector<int>*>(SSL_get_app_data(ssl))->push_back(value & 0xff);
    });
  }
  ~TPumpedClient() {
    SSL_free(Ssl);
    BIO_free(In);
    SSL_CTX_free(Ctx);
    ERR_clear_error();
  }

  /// The bytes of the client's next flight, not sent.
  std::string TakeFlight() {
    std::string bytes;
    char buffer[4096];
    int n;
    while ((n = BIO_read(Out, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  /// Sends bytes, whole or with pauseMs after each byte; false once the
  /// server has closed (then the rest stays unsent).
  bool Send(const std::string& bytes, int pauseMs = 0) {
    if (pauseMs == 0)
      return SendRaw(bytes);
    for (char byte : bytes) {
      if (!SendRaw(std::string(1, byte)))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      if (Poll(0) == 0)
        return false;
    }
    return true;
  }
  /// The handshake with each flight sent as Send(flight, pauseMs) does.
  bool Handshake(int pauseMs = 0) {
    for (;;) {
      const int done = SSL_do_handshake(Ssl);
      if (!Send(TakeFlight(), pauseMs))
        return false;
      if (done == 1)
        return true;
      if (SSL_get_error(Ssl, done) != SSL_ERROR_WANT_READ || Poll(5000) <= 0)
        return false;
    }
  }
  /// The TLS records of text, one per piece of recordBytes.
  std::string Seal(const std::string& text, size_t recordBytes) {
    for (size_t at = 0; at < text.size(); at += recordBytes) {
      size_t n = 0;
      SSL_write_ex(Ssl, text.data() + at, std::min(recordBytes, text.size() - at), &n);
    }
    return TakeFlight();
  }
  /// Plain text from the server until it closes (or 10 s of silence).
  std::string ReadUntilClosed() {
    while (Poll(10000) > 0) {
    }
    std::string text;
    char buffer[16384];
    size_t n = 0;
    while (SSL_read_ex(Ssl, buffer, sizeof buffer, &n) == 1)
      text.append(buffer, n);
    return text;
  }
  bool Closed() const { return SawClose; }

  TTestPeer Peer;
  SSL* Ssl = nullptr;
  std::vector<int> Alerts;

private:
  bool SendRaw(const std::string& bytes) {
    if (SawClose)
      return false;
    for (size_t at = 0; at < bytes.size();) {
      const int32_t n = Peer.Stack().SendData(Peer.Id, bytes.data() + at,
                                              static_cast<int32_t>(bytes.size() - at), 0);
      if (n <= 0)
        return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  /// Bytes that arrive within timeoutMs go to the session: their count, 0
  /// when the server has closed, -1 when none came.
  int Poll(int32_t timeoutMs) {
    if (SawClose)
      return 0;
    TIdSocketList list{Peer.Id};
    if (Peer.Stack().SelectReady(&list, nullptr, nullptr, timeoutMs) != 1)
      return -1;
    char buffer[16384];
    const int32_t n = Peer.Stack().ReceiveData(Peer.Id, buffer, sizeof buffer, 0);
    if (n <= 0) {
      SawClose = true;
      return 0;
    }
    BIO_write(In, buffer, n);
    return n;
  }

  SSL_CTX* Ctx = nullptr;
  BIO* In = nullptr;
  BIO* Out = nullptr;
  bool SawClose = false;
};

class TlsHostileTest : public ::testing::Test {
protected:
  TlsHostileTest() {
    Server.SetTerminateWaitTime(1000);
    AddLoopbackBinding(Server);
    Server.SetHeaderDeadline(kShortDeadline);
    Server.SetBodyDeadline(kShortDeadline);
    Server.SetSendDeadline(kShortDeadline);
    Server.OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo*,
                                 TIdHTTPResponseInfo* response) {
      ++Calls;
      // Far more than the socket buffers hold, for a client that never reads.
      response->SetBodyText(BigResponse ? std::string(size_t{32} << 20, 'x') : "ok");
    };
    Server.OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
    Intercept = new TIdTLSServerIntercept(&Server, CA, 0);
    // As the banner responder does: the handshake has the header deadline.
    Intercept->SetHandshakeTimeout(kShortDeadline);
    Server.SetIntercept(Intercept);
    // Minted ahead: the deadlines here are for the clients' bytes.
    for (const char* host : {"hostile.example", "after.example"})
      Intercept->Context().Leaves().ForHost(host);
    Server.SetActive(true);
    Port = Server.Bindings().BindingAt(0)->Port();
    Intercept->SetPort(Port);
  }
  ~TlsHostileTest() override { Server.SetActive(false); }

  /// A well-behaved client after the attack is answered in full.
  void ExpectServedAfterwards() {
    const int before = Calls.load();
    TTlsExchange good = ExchangeTls(Port, *CA, "after.example", "after.example", kRequest);
    EXPECT_TRUE(good.Handshake) << good.VerifyError;
    EXPECT_EQ(good.Response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << good.Response;
    EXPECT_EQ(Calls.load(), before + 1);
  }

  TTempFolder Dir{"hostile"};
  std::shared_ptr<const TLocalCA> CA = TLocalCA::LoadOrCreate(Dir.File("ca.pem"));
  TIdHTTPServer Server;
  TIdTLSServerIntercept* Intercept; // owned by Server
  int32_t Port = 0;
  std::atomic<int> Calls{0};
  std::atomic<int> Disconnects{0};
  std::atomic<bool> BigResponse{false};
};

// However the bytes come, the handshake and the headers together have the
// header deadline, the body its own: the server closes before a trickle
// that would take seconds is through, and answers nothing.
TEST_F(TlsHostileTest, StalledAndTrickledClientsAreClosedAtTheirDeadline) {
  const std::string header = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  struct Case {
    const char* Name;
    // Acts as the client; true when everything it meant to send went out.
    std::function<bool(TPumpedClient&)> Act;
  };
  const Case cases[] = {
      {"silent", [](TPumpedClient&) { return true; }},
      {"handshake never completes",
       [](TPumpedClient& c) {
         SSL_do_handshake(c.Ssl);
         const std::string hello = c.TakeFlight();
         return c.Send(hello.substr(0, hello.size() / 2));
       }},
      {"handshake one byte at a time", [](TPumpedClient& c) { return c.Handshake(kPause); }},
      {"headers in one-byte records",
       [&](TPumpedClient& c) { return c.Handshake() && c.Send(c.Seal(header, 1), kPause); }},
      {"headers in one record, one byte at a time",
       [&](TPumpedClient& c) {
         return c.Handshake() && c.Send(c.Seal(header, header.size()), kPause);
       }},
      {"headers without their end",
       [](TPumpedClient& c) {
         return c.Handshake() && c.Send(c.Seal("GET / HTTP/1.1\r\nHost: a\r\n", 100));
       }},
      {"body short of its length",
       [](TPumpedClient& c) {
         return c.Handshake() &&
                c.Send(c.Seal("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 100));
       }},
      {"body one byte at a time",
       [](TPumpedClient& c) {
         return c.Handshake() &&
                c.Send(c.Seal("POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n", 100)) &&
                c.Send(c.Seal(std::string(200, 'b'), 1), kPause);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TPumpedClient client(Port);
    const bool allSent = c.Act(client);
    const std::string trickled = c.Name;
    if (trickled.find("at a time") != std::string::npos ||
        trickled.find("one-byte") != std::string::npos) {
      EXPECT_FALSE(allSent) << "the trickle outlasted the deadline";
    }
    EXPECT_EQ(client.ReadUntilClosed(), "");
    EXPECT_TRUE(client.Closed());
  }
  EXPECT_EQ(Calls.load(), 0);
  ExpectServedAfterwards();
}

// Bytes that are no TLS, or TLS the server will not take, end the connection
// at once with an alert or a close; nothing is answered.
TEST_F(TlsHostileTest, GarbageAndRenegotiationEndTheConnection) {
  std::mt19937 random(11);
  auto noise = [&random](size_t n) {
    std::string bytes(n, '\0');
    for (char& b : bytes)
      b = static_cast<char>(random());
    return bytes;
  };
  struct Case {
    const char* Name;
    bool Tls12;
    std::function<void(TPumpedClient&)> Act;
    int Alert; // the alert the server sends; -1: any, or none
  };
  const Case cases[] = {
      {"noise instead of a hello", false, [&](TPumpedClient& c) { c.Send(noise(300)); }, -1},
      {"plain HTTP on the TLS port", false, [](TPumpedClient& c) { c.Send(kRequest); }, -1},
      {"garbage record after the handshake", false,
       [&](TPumpedClient& c) {
         ASSERT_TRUE(c.Handshake());
         c.Send(std::string("\x17\x03\x03\x00\x40", 5) + noise(64));
       },
       SSL_AD_BAD_RECORD_MAC},
      {"record longer than any", false,
       [&](TPumpedClient& c) {
         ASSERT_TRUE(c.Handshake());
         c.Send(std::string("\x17\x03\x03\x7f\xff", 5) + noise(1000));
       },
       SSL_AD_RECORD_OVERFLOW},
      {"TLS 1.2 renegotiation", true,
       [](TPumpedClient& c) {
         ASSERT_TRUE(c.Handshake());
         ASSERT_EQ(SSL_version(c.Ssl), TLS1_2_VERSION);
         ASSERT_EQ(SSL_renegotiate(c.Ssl), 1);
         EXPECT_FALSE(c.Handshake()) << "renegotiated";
       },
       SSL_AD_NO_RENEGOTIATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TPumpedClient client(Port, c.Tls12);
    c.Act(client);
    EXPECT_EQ(client.ReadUntilClosed(), "");
    EXPECT_TRUE(client.Closed());
    if (c.Alert >= 0) {
      EXPECT_NE(std::find(client.Alerts.begin(), client.Alerts.end(), c.Alert),
                client.Alerts.end());
    }
  }
  EXPECT_EQ(Calls.load(), 0);
  ExpectServedAfterwards();
}

// A client that never reads a large answer is given up at the send deadline.
TEST_F(TlsHostileTest, UnreadResponseIsGivenUpAtTheSendDeadline) {
  BigResponse = true;
  TPumpedClient client(Port);
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(client.Seal(kRequest, kRequest.size())));
  const auto start = std::chrono::steady_clock::now();
  while (Disconnects.load() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Disconnects.load(), 1);
  EXPECT_EQ(Calls.load(), 1);
}

} // namespace
