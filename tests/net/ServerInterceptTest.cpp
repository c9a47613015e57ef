// The listener and a server intercept: no connection intercept means a plain
// connection, and one without an owner goes with its connection.
#include "net/IdIntercept.h"
#include "net/IdTCPServer.h"

#include "LoopbackPair.h"
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

namespace {

// Counts live TShouting objects; the test expects zero once all connections have ended.
std::atomic<int> InterceptsAlive{0};

/// Upper-cases what the connection sends.
class TShouting : public TIdConnectionIntercept {
public:
  TShouting() {
    ++InterceptsAlive;
    FHandlesSend = true;
  }
  ~TShouting() override { --InterceptsAlive; }
  // Upper-cases a copy and writes it to the socket it was attached to at accept, returning
  // SendBytes' count.
  int32_t InterceptSend(const void* bytes, int32_t count) override {
    std::string text(static_cast<const char*>(bytes), static_cast<size_t>(count));
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TIdSocketHandle* socket = AttachedSocketOf;
    return socket->SendBytes(text.data(), count, 0);
  }
  TIdSocketHandle* AttachedSocketOf = nullptr;
};

/// Shouts on every other connection.
class TEveryOther : public TIdServerIntercept {
public:
  void Init() override {}
  // Calls 0 and 2 return no intercept and calls 1 and 3 shout, which matches the hello, HELLO
  // order the test expects.
  TIdConnectionIntercept* AcceptIntercept(TIdSocketHandle& socket) override {
    if (Calls++ % 2 == 0)
      return nullptr;
    // Created with new and kept by no one here; the test expects it to be deleted along with its
    // connection.
    auto* intercept = new TShouting;
    intercept->AttachedSocketOf = &socket;
    return intercept;
  }
  std::atomic<int> Calls{0};
};

TEST(ServerInterceptTest, NoneMeansPlainAndOneGoesWithItsConnection) {
  TIdTCPServer server;
  TIdSocketHandle* binding = AddLoopbackBinding(server);
  server.OnExecute = [](TIdPeerThread* thread) {
    thread->PeerConnection()->SendText("hello");
    thread->PeerConnection()->CloseConnection();
  };
  TEveryOther intercept;
  server.SetIntercept(&intercept);
  server.SetActive(true);
  const int32_t port = binding->Port();
  for (const char* want : {"hello", "HELLO", "hello", "HELLO"}) {
    TTestPeer peer(port);
    EXPECT_EQ(peer.ReceiveUntilClosed(), want);
  }
  EXPECT_EQ(intercept.Calls.load(), 4);
  // Polled with Eventually, because the peer can see the close before the intercept is destroyed.
  EXPECT_TRUE(Eventually([] { return InterceptsAlive.load() == 0; }))
      << "a connection intercept outlived its connection";
  server.SetActive(false);
}

} // namespace
