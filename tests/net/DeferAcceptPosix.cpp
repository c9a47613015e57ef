// Deferred accept on Linux: a connection reaches the server once its first
// bytes have arrived, a silent one only after the deferral, and none is lost.
#include "ServerTestSupport.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

TEST(DeferAcceptTest, SilentConnectionWaitsWhileSpeakingOnesAreServed) {
  TIdTCPServer server(nullptr);
  TIdSocketHandle* binding = AddLoopbackBinding(server);
  server.SetDeferAccept(1);
  std::atomic<int> connected{0};
  server.OnConnect = [&](TIdPeerThread*) { ++connected; };
  server.OnExecute = EchoLineAndClose;
  server.SetActive(true);
  const int32_t port = binding->Port();

  TTestClient silent(port);
  {
    TTestClient speaking(port);
    speaking.SendLine("first");
    EXPECT_EQ(speaking.ReceiveLine(), "first");
  }
  // Served at once, while the silent one has not reached the server yet.
  EXPECT_EQ(connected.load(), 1);

  // After the deferral it is handed over without having said anything, and
  // served as any other.
  EXPECT_TRUE(Eventually([&] { return connected.load() == 2; }, std::chrono::seconds(10)));
  silent.SendLine("late");
  EXPECT_EQ(silent.ReceiveLine(), "late");
  server.SetActive(false);
}

} // namespace
