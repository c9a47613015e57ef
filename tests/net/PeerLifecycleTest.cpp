// The life of a server's peers around their edges: eviction picks only
// connections still waiting for their request and only for a new one, and
// frees the slot only when the evicted thread lets go, a peer
// retiring into its manager is waited for, bindings change between
// activations while peers accept, and a stop that returns as soon as the
// peers have let go.
#include "ServerTestSupport.h"
#include "net/IdException.h"
#include "net/IdIntercept.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"
#include "net/IdThreadMgrPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/// The line the client receives, or "" when the server closed instead.
std::string ReplyOf(TTestClient& client) {
  try {
    return client.ReceiveLine("", 10000);
  } catch (const EIdException&) {
    return "";
  }
}

/// Reads one line; "hold" waits for the gate before the echo. A client that
/// closes before its line only ends the connection, as an HTTP server does
/// with a request cut short, so the thread goes back to the pool.
class EchoServer {
public:
  EchoServer() {
    AddLoopbackBinding(Server);
    Server.SetThreadMgr(&Pool);
    Server.SetTerminateWaitTime(2000);
    Server.OnExecute = [this](TIdPeerThread* thread) {
      TIdTCPServerConnection& connection = *thread->PeerConnection();
      ++Reading;
      try {
        const std::string line = connection.ReceiveLine();
        thread->MarkRequestComplete();
        if (line == "hold") {
          ++Holding;
          HoldGate.Wait();
        }
        connection.SendLine(line);
      } catch (const EIdException&) {
        // Closed before a complete line, or evicted.
      }
      connection.CloseConnection();
    };
  }
  ~EchoServer() {
    HoldGate.Open();
    Server.SetActive(false);
  }
  int32_t Activate() {
    Server.SetActive(true);
    return Server.Bindings().BindingAt(0)->Port();
  }

  TIdThreadMgrPool Pool; // destroyed after the server
  TIdTCPServer Server;
  TGate HoldGate;
  std::atomic<int> Reading{0};
  std::atomic<int> Holding{0};
};

/// Holds every peer in BeforeLoop, once Hold is set, until Gate opens.
std::atomic<bool> Hold{false};
std::atomic<int> Held{0};
TGate* HoldingGate = nullptr;

class HeldPeer : public TIdPeerThread {
public:
  using TIdPeerThread::TIdPeerThread;

protected:
  void BeforeLoop() override {
    if (Hold.load()) {
      ++Held;
      HoldingGate->Wait();
    }
    TIdPeerThread::BeforeLoop();
  }
};

} // namespace

// A pooled thread whose last connection ended without a request is handed a
// new one: the new connection's wait starts then, so a silent client that
// came earlier is the one cut off at the bound, never the fresh request.
TEST(PeerEvictionTest, AReusedThreadsFreshRequestIsNotTakenForTheOldestWait) {
  TGate beforeLoop;
  HoldingGate = &beforeLoop;
  Hold = false;
  Held = 0;
  EchoServer s;
  s.Server.SetPeerThreadType(ThreadClassOf<HeldPeer>());
  s.Server.SetEvictWaitingPeers(true);
  s.Server.SetMaxConnections(3);
  s.Server.SetListenWait(20);
  const int32_t port = s.Activate();

  // Thread one serves a client that leaves mid-line; thread two a complete
  // request, released after, so it is the first the pool hands out.
  auto cutShort = std::make_unique<TTestClient>(port);
  ASSERT_TRUE(Eventually([&] { return s.Reading.load() == 1; }));
  TTestClient held(port);
  held.SendLine("hold");
  ASSERT_TRUE(Eventually([&] { return s.Holding.load() == 1; }));
  cutShort.reset();
  ASSERT_TRUE(Eventually([&] { return s.Pool.IdleCount() == 1; }));
  s.HoldGate.Open();
  EXPECT_EQ(ReplyOf(held), "hold");
  ASSERT_TRUE(Eventually([&] { return s.Pool.IdleCount() == 2; }));

  TTestClient silent(port); // thread two
  ASSERT_TRUE(Eventually([&] { return s.Reading.load() == 3; }));
  s.Server.SetMaxConnections(2);
  Hold = true;
  TTestClient fresh(port); // thread one, its request already sent
  fresh.SendLine("fresh");
  ASSERT_TRUE(Eventually([&] { return Held.load() == 1; }));
  TTestClient newcomer(port); // at the bound: one waiting connection must go
  ASSERT_TRUE(Eventually([&] { return Held.load() == 2; }));
  Hold = false;
  beforeLoop.Open();

  EXPECT_EQ(ReplyOf(fresh), "fresh");
  EXPECT_TRUE(silent.SeesClose());
  newcomer.SendLine("late");
  EXPECT_EQ(ReplyOf(newcomer), "late");
}

namespace {

/// Activates with room for one connection, evicting at the bound, and a
/// listener that looks often; the port.
int32_t ActivateEvictingAtOne(EchoServer& s) {
  s.Server.SetEvictWaitingPeers(true);
  s.Server.SetMaxConnections(1);
  s.Server.SetListenWait(10);
  return s.Activate();
}

} // namespace

// Silent connections at the bound keep their slots while no new connection
// asks for one: a browser's pre-connect is used later.
TEST(PeerEvictionTest, AtTheBoundWithNothingPendingNobodyIsEvicted) {
  EchoServer s;
  const int32_t port = ActivateEvictingAtOne(s);
  TTestClient preconnect(port);
  ASSERT_TRUE(Eventually([&] { return s.Reading.load() == 1; }));
  // Many listener steps pass at the bound with an empty queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  preconnect.SendLine("late but fine");
  EXPECT_EQ(ReplyOf(preconnect), "late but fine");
}

// An evicted connection holds its thread until the thread has let go: the
// newcomer is served only then, so no more connections than the bound ever
// hold a thread, however slow the evicted thread is to notice.
TEST(PeerEvictionTest, TheNewcomerWaitsUntilTheEvictedThreadLetsGo) {
  EchoServer s;
  TGate disconnect;
  std::atomic<int> leaving{0};
  s.Server.OnDisconnect = [&](TIdPeerThread*) {
    if (++leaving == 1)
      disconnect.Wait();
  };
  const int32_t port = ActivateEvictingAtOne(s);
  TTestClient silent(port);
  ASSERT_TRUE(Eventually([&] { return s.Reading.load() == 1; }));
  TTestClient newcomer(port);
  newcomer.SendLine("after you");
  ASSERT_TRUE(Eventually([&] { return leaving.load() == 1; }));
  EXPECT_TRUE(silent.SeesClose());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.Reading.load(), 1);
  EXPECT_EQ(s.Server.ConnectionCount(), 1);
  disconnect.Open();
  EXPECT_EQ(ReplyOf(newcomer), "after you");
}

namespace {

/// A pool whose retirement takes a while, as when the system is loaded.
class SlowRetirePool : public TIdThreadMgrPool {
public:
  void RetireThread(TIdThread* thread) override {
    ++Entered;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    TIdThreadMgrPool::RetireThread(thread);
    ++Done;
  }
  std::atomic<int> Entered{0};
  std::atomic<int> Done{0};
};

} // namespace

// The server's destruction returns only once no peer is on its way into the
// manager, so the manager can be destroyed right after it (as an owner does).
TEST(PeerRetirementTest, ServerAndPoolDestroyedBackToBackWhileAPeerRetires) {
  auto pool = std::make_unique<SlowRetirePool>();
  auto server = std::make_unique<TIdTCPServer>(nullptr);
  AddLoopbackBinding(*server);
  server->SetThreadMgr(pool.get());
  server->OnExecute = EchoLineAndClose;
  server->SetActive(true);
  {
    TTestClient client(server->Bindings().BindingAt(0)->Port());
    client.SendLine("x");
    EXPECT_EQ(ReplyOf(client), "x");
  }
  ASSERT_TRUE(Eventually([&] { return pool->Entered.load() == 1; }));
  SlowRetirePool* retiring = pool.get();
  server.reset();
  EXPECT_EQ(retiring->Done.load(), 1);
  pool.reset();
}

namespace {

/// Takes a little time over every accepted connection, so that peers are
/// often inside their accept when the server is deactivated, and counts the
/// accepts still under way once the bindings may change.
class SlowServerIntercept : public TIdServerIntercept {
public:
  void Init() override {}
  TIdConnectionIntercept* AcceptIntercept(TIdSocketHandle&) override {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (Switching.load())
      ++Late;
    return nullptr;
  }
  std::atomic<bool> Switching{false};
  std::atomic<int> Late{0};
};

} // namespace

// Switching a listening setup (deactivate, new bindings, activate) again and
// again while clients keep coming and peers accept for themselves: nothing
// crashes, every connection ends, and the last setup serves everyone.
TEST(PeerRebindTest, BindingsChangedAHundredTimesUnderLoad) {
  SlowServerIntercept intercept;
  EchoServer s;
  s.Server.SetPeersAcceptNext(true);
  s.Server.SetIntercept(&intercept);
  s.Server.SetPromptStop(true);
  std::atomic<int32_t> port{s.Activate()};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      while (!done.load()) {
        try {
          TTestClient client(port.load());
          client.SendLine("x");
          if (ReplyOf(client) == "x")
            ++answered;
        } catch (const std::exception&) {
          // Refused between two activations.
        }
      }
    });
  for (int round = 0; round < 100; ++round) {
    // Each setup serves before it is switched.
    const int before = answered.load();
    if (!Eventually([&] { return answered.load() > before; })) {
      ADD_FAILURE() << "round " << round << " served nothing";
      break;
    }
    s.Server.SetActive(false);
    intercept.Switching = true;
    TIdSocketHandles bindings(nullptr);
    TIdSocketHandle* binding = bindings.AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    s.Server.SetBindings(bindings);
    intercept.Switching = false;
    port = s.Activate();
  }
  done = true;
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(intercept.Late.load(), 0);
  EXPECT_EQ(EchoFromClients(port.load(), 40, 4), 0);
  s.Server.SetActive(false);
  EXPECT_EQ(s.Server.PeerThreads().Count(), 0);
  EXPECT_EQ(s.Server.ConnectionCount(), 0);
}

// A prompt stop waits for the handlers, not for the next look at them: it
// returns once a held handler lets go, long before TerminateWaitTime.
TEST(PeerStopTest, PromptStopReturnsOnceTheLastHandlerLetsGo) {
  EchoServer s;
  s.Server.SetPromptStop(true);
  s.Server.SetTerminateWaitTime(60000);
  const int32_t port = s.Activate();
  TTestClient client(port);
  client.SendLine("hold");
  ASSERT_TRUE(Eventually([&] { return s.Holding.load() == 1; }));
  auto stop = std::async(std::launch::async, [&] { s.Server.SetActive(false); });
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  s.HoldGate.Open();
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stop.get();
  EXPECT_EQ(s.Server.PeerThreads().Count(), 0);
  EXPECT_EQ(s.Server.ConnectionCount(), 0);

  // Reported, not asserted: how long an idle server takes to stop.
  s.Activate();
  const int64_t idleStop = MillisecondsOf([&] { s.Server.SetActive(false); });
  std::printf("idle prompt stop: %lld ms\n", static_cast<long long>(idleStop));
}
