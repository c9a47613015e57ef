// Pooling thread manager and the server settings a busy server uses: threads
// kept and reused, the idle bound, the listen queue length, peers that accept
// the next connection, nothing left behind at deactivation, and a listener that
// survives failed accepts.
#include "net/IdThreadMgrPool.h"
#include "ServerTestSupport.h"
#include "net/IdIntercept.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class PoolServerTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    Pool = std::make_unique<TIdThreadMgrPool>(nullptr);
    Server = std::make_unique<TIdTCPServer>(nullptr);
    AddLoopbackBinding(*Server);
    Server->SetThreadMgr(Pool.get());
    Server->SetPeersAcceptNext(GetParam());
    Server->SetTerminateWaitTime(1000);
  }
  void TearDown() override {
    Server.reset(); // before the pool, as an owner destroys them
    Pool.reset();
  }

  int32_t Activate() {
    Server->SetActive(true);
    return Server->Bindings().BindingAt(0)->Port();
  }
  /// Echoes one line, recording the serving thread.
  void EchoRecordingThreads() {
    Server->OnExecute = [this](TIdPeerThread* thread) {
      {
        std::lock_guard<std::mutex> g(ThreadsLock);
        ServingThreads.insert(std::this_thread::get_id());
      }
      EchoLineAndClose(thread);
    };
  }
  static bool Echoes(int32_t port, const std::string& text) {
    TTestClient client(port);
    client.SendLine(text);
    return client.ReceiveLine() == text;
  }
  size_t ServingThreadCount() {
    std::lock_guard<std::mutex> g(ThreadsLock);
    return ServingThreads.size();
  }

  std::unique_ptr<TIdThreadMgrPool> Pool;
  std::unique_ptr<TIdTCPServer> Server;
  std::mutex ThreadsLock;
  std::set<std::thread::id> ServingThreads;
};

} // namespace

TEST_P(PoolServerTest, OneClientAfterAnotherIsServedByOneThread) {
  EchoRecordingThreads();
  int32_t port = Activate();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Echoes(port, "line " + std::to_string(i)));
    // The thread is back in the pool before the next client comes.
    ASSERT_TRUE(Eventually([&] { return Pool->IdleCount() == 1; }));
  }
  EXPECT_EQ(ServingThreadCount(), 1u);
  EXPECT_EQ(Pool->IdleCount(), 1);
}

TEST_P(PoolServerTest, IdleThreadsStayWithinThePoolSize) {
  Pool->SetPoolSize(3);
  TGate gate;
  std::atomic<int> waiting{0};
  Server->OnExecute = [&](TIdPeerThread* thread) {
    ++waiting;
    gate.Wait();
    thread->PeerConnection()->CloseConnection();
  };
  int32_t port = Activate();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 10; ++i)
    clients.push_back(std::make_unique<TTestClient>(port));
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 10; }));
  EXPECT_EQ(Pool->LiveThreads().size(), 10u);
  gate.Open();
  for (auto& client : clients)
    EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(Eventually([&] { return Server->PeerThreads().Count() == 0; }));
  ASSERT_TRUE(Eventually([&] { return Pool->LiveThreads().empty(); }));
  EXPECT_EQ(Pool->IdleCount(), 3);

  // A smaller bound ends the surplus at once.
  Pool->SetPoolSize(1);
  EXPECT_EQ(Pool->IdleCount(), 1);
}

TEST_P(PoolServerTest, DeactivationEndsEveryThreadAndReactivationServesAgain) {
  const int threadsBefore = LiveThreadCount();
  EchoRecordingThreads();
  int32_t port = Activate();
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!Echoes(port, "x"))
          ++failures;
    });
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  Server->SetActive(false);
  EXPECT_EQ(Pool->IdleCount(), 0);
  EXPECT_TRUE(Pool->LiveThreads().empty());
  if (threadsBefore >= 0) {
    EXPECT_TRUE(Eventually([&] { return LiveThreadCount() <= threadsBefore; }));
  }

  port = Activate();
  EXPECT_TRUE(Echoes(port, "again"));
}

TEST_P(PoolServerTest, ManyConnectionsLeakNothing) {
  const int total = LeakTestConnectionCount();
  constexpr int kClients = 4;
  const int descriptors = OpenDescriptorCount();
  const int threads = LiveThreadCount();
  std::atomic<int> ended{0};
  Server->OnDisconnect = [&](TIdPeerThread*) { ++ended; };
  EchoRecordingThreads();
  int32_t port = Activate();
  EXPECT_EQ(EchoFromClients(port, total, kClients), 0);
  ASSERT_TRUE(Eventually([&] { return ended.load() == total; }));
  // Threads are reused: a handful served them all.
  EXPECT_LE(ServingThreadCount(), 64u);
  Server.reset();
  Pool.reset();
  std::string leaks;
  EXPECT_TRUE(BackToBaseline(descriptors, threads, leaks)) << leaks;
}

INSTANTIATE_TEST_SUITE_P(ListenerOnlyOrPeersAccepting, PoolServerTest, ::testing::Bool());

// With the server serving one connection at a time, the connections beyond it
// are completed by the system only while the listen queue has room.
TEST(ListenQueueTest, QueueLengthDecidesHowManyConnectionsWait) {
  for (int32_t queue : {5, 64}) {
    SCOPED_TRACE("queue " + std::to_string(queue));
    TIdTCPServer server(nullptr);
    TIdSocketHandle* binding = AddLoopbackBinding(server);
    server.SetMaxConnections(1);
    server.SetListenQueue(queue);
    server.SetTerminateWaitTime(0);
    TGate gate;
    server.OnExecute = [&](TIdPeerThread* thread) {
      gate.Wait();
      thread->PeerConnection()->CloseConnection();
    };
    server.SetActive(true);
    const int32_t port = binding->Port();

    // Each client connects on its own thread: a full queue leaves the connect
    // waiting for the system's retry.
    constexpr int kClients = 40;
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    std::vector<std::unique_ptr<TTestClient>> held(kClients);
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        try {
          held[i] = std::make_unique<TTestClient>(port);
          ++connected;
        } catch (const std::exception&) {
        }
      });
    if (queue >= kClients) {
      EXPECT_TRUE(Eventually([&] { return connected.load() == kClients; }));
    } else {
      EXPECT_FALSE(
          Eventually([&] { return connected.load() == kClients; }, std::chrono::milliseconds(500)));
    }
    gate.Open();
    for (auto& t : clients)
      t.join();
    // A full queue may also refuse (Windows does): only the long queue must
    // have taken every client.
    if (queue >= kClients) {
      EXPECT_EQ(connected.load(), kClients);
    }
    held.clear();
    server.SetActive(false);
  }
}

namespace {

/// Where the first connections meet a failure.
enum class TAcceptFault { ThreadCreation, InterceptAllocation };

/// Runs out of memory making the intercepts of the first Failing connections.
class TFailingServerIntercept : public TIdServerIntercept {
public:
  void Init() override {}
  TIdConnectionIntercept* AcceptIntercept(TIdSocketHandle&) override {
    if (Calls++ < Failing)
      throw std::bad_alloc();
    return nullptr;
  }
  std::atomic<int> Calls{0};
  int Failing = 0;
};

std::string FaultName(const ::testing::TestParamInfo<TAcceptFault>& fault) {
  return fault.param == TAcceptFault::ThreadCreation ? "ThreadCreation" : "InterceptAllocation";
}

class ListenerSurvivalTest : public ::testing::TestWithParam<TAcceptFault> {};

} // namespace

// A connection the listener cannot give a thread or an intercept to (no
// memory, no thread to be had) is closed and its slot returned; the listener
// goes on with the next one.
TEST_P(ListenerSurvivalTest, AFailedAcceptLosesOnlyThatConnection) {
  constexpr int kFailing = 2;
  TFailingServerIntercept intercept;
  TIdTCPServer server(nullptr);
  TIdSocketHandle* binding = AddLoopbackBinding(server);
  // One slot: a slot kept by a lost connection would leave none for the next.
  server.SetMaxConnections(1);
  std::atomic<int> made{0};
  if (GetParam() == TAcceptFault::ThreadCreation) {
    server.SetPeerThreadType([&](bool createSuspended) -> TIdThread* {
      if (made++ < kFailing)
        throw std::bad_alloc();
      return new TIdPeerThread(createSuspended);
    });
  } else {
    intercept.Failing = kFailing;
    server.SetIntercept(&intercept);
  }
  server.OnExecute = EchoLineAndClose;
  server.SetActive(true);
  const int32_t port = binding->Port();
  for (int i = 0; i < kFailing; ++i) {
    TTestClient refused(port);
    EXPECT_TRUE(refused.SeesClose());
  }
  for (const char* line : {"x", "y"}) {
    TTestClient served(port);
    served.SendLine(line);
    EXPECT_EQ(served.ReceiveLine("", 10000), line);
  }
  EXPECT_FALSE(server.Listener()->Finished());
  EXPECT_TRUE(server.Active());
  server.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Faults, ListenerSurvivalTest,
                         ::testing::Values(TAcceptFault::ThreadCreation,
                                           TAcceptFault::InterceptAllocation),
                         FaultName);

// A connection's disconnect event that looks at the server's peers while a
// peer closes itself and the server stops at the same moment: neither waits
// for the other.
TEST(StopLockOrderTest, DisconnectHandlerReadingPeersDuringStopDoesNotDeadlock) {
  TIdTCPServer server(nullptr);
  TIdSocketHandle* binding = AddLoopbackBinding(server);
  server.SetTerminateWaitTime(2000);
  std::atomic<int> connected{0};
  server.OnConnect = [&](TIdPeerThread* thread) {
    thread->PeerConnection()->OnDisconnected = [&server](TComponent*) {
      // Long enough for the stop to meet this close half-way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)server.PeerThreads().Count();
    };
    ++connected;
  };
  server.OnExecute = [](TIdPeerThread* thread) {
    thread->PeerConnection()->ReceiveLine(); // until the client goes or the stop
  };
  server.SetActive(true);
  const int32_t port = binding->Port();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(std::make_unique<TTestClient>(port));
  ASSERT_TRUE(Eventually([&] { return connected.load() == 8; }));
  // Half of the peers close themselves, the stop closes the rest meanwhile.
  for (int i = 0; i < 4; ++i)
    clients[i].reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto stopped = std::async(std::launch::async, [&] { server.SetActive(false); });
  if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "deactivation deadlocked";
    std::_Exit(1); // the deadlocked threads cannot be ended
  }
  EXPECT_EQ(server.PeerThreads().Count(), 0);
}
