// The TLS intercept on an HTTP server with a plain and a TLS binding, over
// real loopback connections: the same response bytes on both, certificates
// by server name, and hostile clients closed within the handshake time.
#include "tls/IdTLSIntercept.h"

#include "TlsTestSupport.h"
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"
#include "tests/net/LoopbackPair.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

const std::string kRequest = "GET /banner.gif HTTP/1.1\r\nHost: ads.example\r\n\r\n";

class TLSInterceptTest : public ::testing::Test {
protected:
  TLSInterceptTest() {
    Server.SetTerminateWaitTime(2000);
    for (int i = 0; i < 2; ++i) {
      TIdSocketHandle* binding = Server.Bindings().AddBinding();
      binding->SetIP("127.0.0.1");
      binding->SetPort(0);
    }
    Server.OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
      response->SetMediaType("image/gif");
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteText("GIF89a-payload");
      response->SetBodyStream(std::move(stream));
    };
    Intercept = new TIdTLSServerIntercept(&Server, CA, 0, 4, [this] { return Now(); });
    Intercept->SetHandshakeTimeout(600);
    Server.SetIntercept(Intercept);
    Server.SetActive(true);
    PlainPort = Server.Bindings().BindingAt(0)->Port();
    TlsPort = Server.Bindings().BindingAt(1)->Port();
    Intercept->SetPort(TlsPort);
  }
  ~TLSInterceptTest() override { Server.SetActive(false); }

  std::string PlainResponse() {
    TTestPeer peer(PlainPort);
    peer.Send(kRequest);
    return peer.ReceiveUntilClosed();
  }
  TTlsExchange Tls(const std::string& sni, const std::string& verifyName,
                   const TTlsOffer& offer = {}) {
    return ExchangeTls(TlsPort, *CA, sni, verifyName, kRequest, offer);
  }
  /// The server's clock: the system's, moved on by Skew seconds.
  std::time_t Now() const { return std::time(nullptr) + Skew.load(); }
  /// Milliseconds until the server closes a raw connection fed with bytes.
  int64_t MillisecondsUntilClosed(const std::string& bytes) {
    TTestPeer peer(TlsPort);
    auto start = std::chrono::steady_clock::now();
    if (!bytes.empty())
      peer.Send(bytes);
    peer.Receive(5000); // alerts, then the close
    return MillisecondsSince(start);
  }

  std::atomic<std::time_t> Skew{0};
  TTempFolder Dir{"intercept"};
  std::shared_ptr<const TLocalCA> CA = TLocalCA::LoadOrCreate(Dir.File("ca.pem"));
  TIdHTTPServer Server;
  TIdTLSServerIntercept* Intercept; // owned by Server
  int32_t PlainPort = 0;
  int32_t TlsPort = 0;
};

TEST_F(TLSInterceptTest, SameResponseBytesOnBothBindings) {
  const std::string plain = PlainResponse();
  EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
                   "image/gif\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
                   "GIF89a-payload");
  for (const char* host : {"ads.example.com", "b.doubleclick.test", "Pixel.Example.ORG"}) {
    TTlsExchange tls = Tls(host, host);
    EXPECT_TRUE(tls.Handshake) << host << ": " << tls.VerifyError;
    EXPECT_EQ(tls.Response, plain) << host;
    EXPECT_TRUE(tls.CleanClose) << host << ": no close_notify before the close";
  }
  EXPECT_EQ(PlainResponse(), plain) << "port 80's connections stay plain";
}

TEST_F(TLSInterceptTest, CertificateForTheRequestedNameOnly) {
  EXPECT_TRUE(Tls("a.example", "a.example").Handshake);
  TTlsExchange wrong = Tls("a.example", "b.example");
  EXPECT_FALSE(wrong.Handshake);
  EXPECT_FALSE(wrong.VerifyError.empty());
  // Without a name, or for an address: localhost and 127.0.0.1.
  for (const char* sni : {"", "127.0.0.1"}) {
    TTlsExchange local = Tls(sni, "127.0.0.1");
    EXPECT_TRUE(local.Handshake) << sni;
    EXPECT_EQ(local.PeerCommonName, "localhost");
    EXPECT_TRUE(Tls(sni, "localhost").Handshake) << sni;
  }
}

TEST_F(TLSInterceptTest, InvalidNamesFailAndMintNothing) {
  Tls("warm.example", "");
  const size_t minted = Intercept->Context().Leaves().Minted();
  for (const std::string& sni : {std::string("bad_name.example"), std::string(64, 'a') + ".x",
                                 std::string("*.example.com"), NameOfLength(254)}) {
    TTlsExchange r = Tls(sni, "");
    EXPECT_FALSE(r.Handshake) << sni;
    EXPECT_TRUE(r.Response.empty());
  }
  EXPECT_EQ(Intercept->Context().Leaves().Minted(), minted);
  EXPECT_EQ(Intercept->Context().RejectedNames(), 4u);
  EXPECT_TRUE(Tls("after.example", "after.example").Handshake) << "the server goes on";
}

// The name travels in the SAN; a CN is given only while it fits one.
TEST_F(TLSInterceptTest, EveryValidNameLengthGetsAVerifiedCertificate) {
  const std::string idn = "xn--bcher-kva.xn--tst-qla.example"; // an internationalised name
  std::vector<std::string> names = {idn};
  for (size_t length : {1, 63, 64, 65, 200, 253})
    names.push_back(NameOfLength(length));
  for (const std::string& name : names) {
    TTlsExchange tls = Tls(name, name);
    EXPECT_TRUE(tls.Handshake) << name.size() << ": " << tls.VerifyError;
    EXPECT_EQ(tls.Response.substr(0, 15), "HTTP/1.1 200 OK") << name.size();
    EXPECT_EQ(tls.PeerCommonName, name.size() <= 64 ? name : "") << name.size();
    const std::shared_ptr<X509> cert = Intercept->Context().Leaves().ForHost(name);
    EXPECT_TRUE(VerifiesFor(cert.get(), *CA, name)) << name.size();
    std::string other = name;
    other.back() = other.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VerifiesFor(cert.get(), *CA, other)) << name.size();
  }
  EXPECT_EQ(Intercept->Context().RejectedNames(), 0u);
}

TEST_F(TLSInterceptTest, AlpnSelectsHttp11OrFailsTheHandshakeAtOnce) {
  struct Case {
    const char* Name;
    std::string Offer; // wire form
    bool Handshake;
    std::string Selected;
  };
  const std::string h2("\x02h2", 3), http11("\x08http/1.1", 9), spdy("\x06spdy/3", 7);
  const Case cases[] = {
      {"browser", h2 + http11, true, "http/1.1"},
      {"http/1.1 first", http11 + h2, true, "http/1.1"},
      {"http/1.1 only", http11, true, "http/1.1"},
      {"nothing offered", "", true, ""},
      {"h2 only", h2, false, ""},
      {"neither", h2 + spdy, false, ""},
  };
  for (const Case& c : cases) {
    TTlsOffer offer;
    offer.Alpn = c.Offer;
    TTlsExchange tls = Tls("alpn.example", "alpn.example", offer);
    EXPECT_EQ(tls.Handshake, c.Handshake) << c.Name;
    EXPECT_EQ(tls.Alpn, c.Selected) << c.Name;
    if (c.Handshake) {
      EXPECT_EQ(tls.Response.substr(0, 15), "HTTP/1.1 200 OK") << c.Name;
    } else {
      // A clear answer, not a wait for the client's time limit.
      EXPECT_EQ(tls.Alert, SSL_AD_NO_APPLICATION_PROTOCOL) << c.Name;
    }
  }
}

TEST_F(TLSInterceptTest, SessionsResumeByTicketAcrossOneKeyRotation) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    // Each pass starts well after the last one's keys.
    const std::time_t base = tls12 ? 10 * TTicketKeys::kDefaultInterval : 0;
    Skew = base;
    TTlsOffer offer;
    offer.Tls12Only = tls12;
    // Leaves minted on the way are checked at the server's time.
    offer.VerifyAt = Now();
    TTlsExchange first = Tls("resume.example", "resume.example", offer);
    ASSERT_TRUE(first.Handshake);
    EXPECT_FALSE(first.Resumed);
    ASSERT_TRUE(first.Session);
    offer.Session = first.Session;
    // With its leaf gone from the cache, a resumed session mints nothing.
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(Tls("evict" + std::to_string(i) + ".example", "").Handshake);
    const size_t minted = Intercept->Context().Leaves().Minted();
    TTlsExchange again = Tls("resume.example", "resume.example", offer);
    EXPECT_TRUE(again.Resumed);
    EXPECT_EQ(again.Response, first.Response);
    EXPECT_EQ(minted, Intercept->Context().Leaves().Minted());
    // One rotation later the ticket still opens, and a new one replaces it.
    Skew = base + TTicketKeys::kDefaultInterval + 60;
    offer.VerifyAt = Now();
    TTlsExchange rotated = Tls("resume.example", "resume.example", offer);
    EXPECT_TRUE(rotated.Resumed);
    EXPECT_EQ(rotated.Response, first.Response);
    // Two rotations on, the first ticket is refused: a full handshake.
    Skew = base + 2 * TTicketKeys::kDefaultInterval + 120;
    offer.VerifyAt = Now();
    TTlsExchange stale = Tls("resume.example", "resume.example", offer);
    EXPECT_TRUE(stale.Handshake);
    EXPECT_FALSE(stale.Resumed);
    EXPECT_EQ(stale.Response, first.Response);
    offer.Session = rotated.Session;
    EXPECT_TRUE(Tls("resume.example", "resume.example", offer).Resumed)
        << "the ticket issued after one rotation opens after the next";
  }
}

// Leaves, the default one included, are minted again when a third of their
// life is left; no handshake fails on the way.
TEST_F(TLSInterceptTest, LeavesAreRenewedBeforeTheyExpire) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  struct Case {
    const char* Name;
    std::string Sni;
    std::string VerifyName;
  };
  const Case cases[] = {{"named host", "renew.example", "renew.example"},
                        {"default", "", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string serial;
    // Day 0, 58 (more than a third left), 60 (less: renewed), 100 (the first
    // leaf long expired; the second renewed again at 119).
    const struct {
      std::time_t Day;
      bool Renewed;
    } steps[] = {{0, false}, {58, false}, {60, true}, {100, false}, {118, false}, {121, true}};
    for (const auto& step : steps) {
      Skew = step.Day * kDay;
      TTlsOffer offer;
      offer.VerifyAt = Now();
      TTlsExchange tls = Tls(c.Sni, c.VerifyName, offer);
      ASSERT_TRUE(tls.Handshake) << "day " << step.Day << ": " << tls.VerifyError;
      if (!serial.empty()) {
        EXPECT_EQ(tls.PeerSerial != serial, step.Renewed) << "day " << step.Day;
      }
      serial = tls.PeerSerial;
    }
  }
}

TEST_F(TLSInterceptTest, CacheBoundHoldsOverManyHosts) {
  for (int i = 0; i < 10; ++i) {
    std::string host = "h" + std::to_string(i) + ".example";
    ASSERT_TRUE(Tls(host, host).Handshake) << host;
  }
  EXPECT_EQ(Intercept->Context().Leaves().Size(), 4u);
  EXPECT_EQ(Intercept->Context().Leaves().Minted(), 10u + 1) << "and the default leaf";
}

TEST_F(TLSInterceptTest, HostileClientsAreClosedWithinTheHandshakeTime) {
  std::mt19937 random(7);
  std::string garbage(300, '\0');
  for (char& c : garbage)
    c = static_cast<char>(random());
  // A ClientHello record header that promises more than ever comes.
  const std::string stalled("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const std::string http = kRequest; // plain HTTP on the TLS port
  for (const std::string& bytes : {garbage, http})
    EXPECT_LT(MillisecondsUntilClosed(bytes), 600) << "answered at once";
  // Stopped mid-handshake. (A client that never sends a byte waits on the
  // server's header deadline, as on a plain binding.)
  int64_t ms = MillisecondsUntilClosed(stalled);
  EXPECT_GE(ms, 500);
  EXPECT_LT(ms, 3000);
  {
    TTestPeer reset(TlsPort);
    reset.Send(stalled);
    reset.Close(); // gone mid-handshake
  }
  EXPECT_TRUE(Tls("still.example", "still.example").Handshake);
  EXPECT_EQ(PlainResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(TLSInterceptTest, EachHandshakeEndIsReportedOnceWithItsCause) {
  using E = TTlsHandshakeEnd;
  std::mutex lock;
  std::vector<std::pair<E, std::string>> ends; // guarded by lock
  Server.SetActive(false);
  Intercept->Context().OnHandshakeEnd = [&](E end, std::string_view name) {
    std::lock_guard<std::mutex> g(lock);
    ends.emplace_back(end, std::string(name));
  };
  auto Reported = [&] {
    std::lock_guard<std::mutex> g(lock);
    return ends.size();
  };
  Server.SetActive(true);
  PlainPort = Server.Bindings().BindingAt(0)->Port();
  TlsPort = Server.Bindings().BindingAt(1)->Port();
  Intercept->SetPort(TlsPort);
  std::shared_ptr<const TLocalCA> otherCA = TLocalCA::LoadOrCreate(Dir.File("other.pem"));
  const std::string stalled("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct TCase {
    const char* Name;
    std::function<void()> Client;
    E Want;
    const char* WantName;
  } cases[] = {
      {"verified", [&] { EXPECT_TRUE(Tls("Ok.Example", "ok.example").Handshake); }, E::Completed,
       "ok.example"},
      {"client trusts another CA",
       [&] {
         EXPECT_FALSE(
             ExchangeTls(TlsPort, *otherCA, "ca.example", "ca.example", kRequest).Handshake);
       },
       E::CertificateRejected, "ca.example"},
      {"name mismatch", [&] { EXPECT_FALSE(Tls("a.example", "b.example").Handshake); },
       E::CertificateRejected, "a.example"},
      {"plain HTTP", [&] { MillisecondsUntilClosed(kRequest); }, E::NotTls, ""},
      {"stalled mid-handshake", [&] { MillisecondsUntilClosed(stalled); }, E::Deadline, ""},
      {"closed mid-handshake",
       [&] {
         TTestPeer peer(TlsPort);
         peer.Send(stalled.substr(0, 5));
         peer.Close();
       },
       E::Closed, ""},
      {"name that is no host name", [&] { EXPECT_FALSE(Tls("bad_name.example", "").Handshake); },
       E::OtherError, ""},
  };
  size_t count = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Client();
    ++count;
    // The server reports before it closes, but a client may be gone first.
    for (int i = 0; i < 1000 && Reported() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(ends.size(), count);
    EXPECT_EQ(ends.back().first, c.Want);
    EXPECT_EQ(ends.back().second, c.WantName);
  }
  EXPECT_EQ(PlainResponse().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Reported(), count) << "plain connections report nothing";
}

} // namespace
