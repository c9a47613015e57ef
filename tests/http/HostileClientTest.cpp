// The HTTP server against clients that stall, dribble, flood or never read:
// deadlines close them, unread bodies are not kept, silent connections give
// up their slots, and well-behaved requests are answered as before.
#include "HttpTestClient.h"
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"
#include "net/IdThreadMgrPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kShortDeadline = 300; // ms

class HostileClientTest : public ::testing::Test {
protected:
  HostileClientTest() {
    Server.SetTerminateWaitTime(1000);
    TIdSocketHandle* binding = Server.Bindings().AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server.SetHeaderDeadline(kShortDeadline);
    Server.SetBodyDeadline(kShortDeadline);
    Server.SetSendDeadline(kShortDeadline);
    Server.OnCommandGet = [this](TIdPeerThread*, TIdHTTPRequestInfo* request,
                                 TIdHTTPResponseInfo* response) {
      {
        std::lock_guard<std::mutex> g(Lock);
        ++Calls;
        LastParams = request->RawParams();
      }
      if (BigResponse) {
        auto stream = std::make_unique<TMemoryStream>();
        stream->SetSize(64 * 1024 * 1024);
        response->SetBodyStream(std::move(stream));
      } else {
        response->SetBodyText("ok");
      }
    };
    Server.OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
  }
  ~HostileClientTest() override { Server.SetActive(false); }

  int32_t Start() {
    Server.SetActive(true);
    return Server.Bindings().BindingAt(0)->Port();
  }
  int CallCount() {
    std::lock_guard<std::mutex> g(Lock);
    return Calls;
  }
  std::string Params() {
    std::lock_guard<std::mutex> g(Lock);
    return LastParams;
  }
  static bool Answered(const std::string& response) {
    return response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && response.size() >= 2 &&
           response.compare(response.size() - 2, 2, "ok") == 0;
  }

  TIdHTTPServer Server;
  std::atomic<bool> BigResponse{false};
  std::atomic<int> Disconnects{0};
  std::mutex Lock;
  int Calls = 0;
  std::string LastParams;
};

} // namespace

// A client that stops short of a complete request is closed without a
// response once the deadline of the part it is in has passed.
TEST_F(HostileClientTest, StalledRequestsAreClosedAtTheirDeadline) {
  struct Case {
    const char* Name;
    std::string Sent; // then the client stays silent
  };
  const Case cases[] = {
      {"silent", ""},
      {"half a request line", "GET /ban"},
      {"headers without their end", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"body short of its length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  const int32_t port = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpTestClient client(port);
    client.Send(c.Sent);
    const auto start = Clock::now();
    EXPECT_EQ(client.ReadUntilClosed(10000), "");
    EXPECT_TRUE(client.Closed());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kShortDeadline - 50));
  }
  EXPECT_EQ(CallCount(), 0);
  // A client within the deadlines is answered.
  EXPECT_TRUE(Answered(Exchange(port, "GET / HTTP/1.1\r\n\r\n")));
}

// Bytes that keep coming do not stretch the deadline: it counts from the start.
TEST_F(HostileClientTest, DribbledHeaderIsClosedAtTheHeaderDeadline) {
  const int32_t port = Start();
  HttpTestClient client(port);
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string header = "GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    for (char byte : header) {
      if (stop || !client.Send(std::string_view(&byte, 1)))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(client.ReadUntilClosed(10000), "");
  EXPECT_TRUE(client.Closed());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  stop = true;
  dribbler.join();
  EXPECT_EQ(CallCount(), 0);
}

TEST_F(HostileClientTest, UnreadResponseIsGivenUpAtTheSendDeadline) {
  BigResponse = true;
  const int32_t port = Start();
  HttpTestClient client(port); // never reads
  client.Send("GET / HTTP/1.1\r\n\r\n");
  const auto start = Clock::now();
  while (Disconnects.load() == 0 && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Disconnects.load(), 1);
}

// With DiscardBody the body is read to its end within the bounds, not kept.
TEST_F(HostileClientTest, DiscardedBodies) {
  Server.SetDiscardBody(true);
  Server.SetMaxBodyBytes(1000);
  const int32_t port = Start();
  struct Case {
    const char* Name;
    std::string Request;
    bool ShutdownSend;
    bool Served;
  };
  const Case cases[] = {
      {"counted", "POST /p?q=1 HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       false, true},
      {"until close", "POST /p?q=1 HTTP/1.1\r\n\r\n" + std::string(1000, 'c'), true, true},
      {"counted beyond the bound", "POST / HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\nabc",
       false, false},
      {"until close beyond the bound", "POST / HTTP/1.1\r\n\r\n" + std::string(5000, 'd'), true,
       false},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string response = Exchange(port, c.Request, c.ShutdownSend);
    if (c.Served) {
      ++served;
      // The client that closed its side cannot read the answer any more.
      if (!c.ShutdownSend) {
        EXPECT_TRUE(Answered(response));
      }
      const auto start = Clock::now();
      while (CallCount() < served && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(Params(), "q=1");
    } else {
      EXPECT_EQ(response, "");
    }
    EXPECT_EQ(CallCount(), served);
  }
}

// At MaxConnections, silent connections give up their slots to new ones: a
// real request still gets through, with twice as many silent sockets open.
TEST_F(HostileClientTest, SilentConnectionsGiveUpTheirSlots) {
  TIdThreadMgrPool pool(nullptr);
  Server.SetThreadMgr(&pool);
  Server.SetPeersAcceptNext(true);
  Server.SetHeaderDeadline(0); // only eviction frees the slots here
  Server.SetMaxConnections(16);
  Server.SetEvictWaitingPeers(true);
  Server.SetListenQueue(kIdMaxListenQueue);
  const int32_t port = Start();
  std::vector<std::unique_ptr<HttpTestClient>> silent;
  for (int i = 0; i < 32; ++i)
    silent.push_back(std::make_unique<HttpTestClient>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Answered(Exchange(port, "GET / HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(CallCount(), 1);
  Server.SetActive(false);
}
