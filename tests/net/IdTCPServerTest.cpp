// TCP server, listener and peer threads over real loopback sockets.
#include "net/IdTCPServer.h"
#include "ServerTestSupport.h"
#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "net/IdSocketHandle.h"
#include "net/IdThreadMgrDefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Texts recorded from several threads.
class TLog {
public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> g(Lock);
    Entries.push_back(std::move(entry));
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> g(Lock);
    return Entries;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(Lock);
    return Entries.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(Lock);
    Entries.clear();
  }

private:
  std::mutex Lock;
  std::vector<std::string> Entries;
};

/// Error messages of ended peer threads, recorded when the runtime frees them.
TLog PeerEnds;

class RecordingPeer : public TIdPeerThread {
public:
  using TIdPeerThread::TIdPeerThread;
  ~RecordingPeer() override { PeerEnds.Add(LastErrorMessage()); }
};

/// Lets lingering peers go on.
std::atomic<bool> LingerRelease{false};

/// A peer that lingers before its clean-up, outside any call into the server.
class LingeringPeer : public RecordingPeer {
public:
  using RecordingPeer::RecordingPeer;

protected:
  void AfterLoop() override {
    Eventually([] { return LingerRelease.load(); });
    RecordingPeer::AfterLoop();
  }
};

const char* const kNoExecute = "Es wurde keine Ausf"
                               "\xfc"
                               "hrungsbehandlung gefunden.";

class TcpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    PeerEnds.Clear();
    Server = std::make_unique<TIdTCPServer>(nullptr);
    AddLoopbackBinding(*Server);
    Server->SetPeerThreadType(ThreadClassOf<RecordingPeer>());
  }
  void TearDown() override {
    Server.reset();
    // Every peer thread of the test has been freed before the next starts.
    EXPECT_TRUE(Eventually([this] { return PeerEnds.Size() == Started.load(); }));
  }

  /// Activates and returns the port chosen for the binding.
  int32_t Activate() {
    Server->SetActive(true);
    return Server->Bindings().BindingAt(0)->Port();
  }
  /// Logs the three events, "name" or "name:detail".
  void LogEvents() {
    Server->OnConnect = [this](TIdPeerThread*) {
      ++Started;
      Events.Add("connect");
    };
    Server->OnDisconnect = [this](TIdPeerThread*) { Events.Add("disconnect"); };
  }
  /// OnExecute that reads a line and blocks until it comes.
  void ExecuteReadsLine() {
    Server->OnExecute = [this](TIdPeerThread* thread) {
      std::string line = thread->PeerConnection()->ReceiveLine();
      Events.Add("line:" + line);
      thread->PeerConnection()->SendLine(line);
      thread->PeerConnection()->CloseConnection();
    };
  }

  std::unique_ptr<TIdTCPServer> Server;
  TLog Events;
  std::atomic<size_t> Started{0};
};

} // namespace

TEST_F(TcpServerTest, ActivationAndDeactivation) {
  int32_t port = Activate();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(Server->Active());
  TIdListenerThread* listener = Server->Listener();
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(Server->OwnsThreadMgr());
  ASSERT_NE(Server->ThreadMgr(), nullptr);

  Server->SetActive(true); // already active: nothing happens
  EXPECT_EQ(Server->Listener(), listener);

  // No connection: about one poll interval plus the listener's end.
  int64_t ms = MillisecondsOf([this] { Server->SetActive(false); });
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2500);
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(Server->Listener(), nullptr);
  EXPECT_EQ(Server->ThreadMgr(), nullptr);
  EXPECT_FALSE(Server->OwnsThreadMgr());
  TIdSocketHandle& binding = *Server->Bindings().BindingAt(0);
  EXPECT_FALSE(binding.IsOpen());
  EXPECT_EQ(binding.IP(), "127.0.0.1");
  EXPECT_EQ(binding.Port(), port);

  // Reactivation binds the same address again and serves.
  EXPECT_EQ(Activate(), port);
  Server->OnExecute = [](TIdPeerThread* thread) {
    thread->PeerConnection()->SendLine("hi");
    thread->PeerConnection()->CloseConnection();
  };
  LogEvents();
  TTestClient client(port);
  EXPECT_EQ(client.ReceiveLine(), "hi");
}

TEST_F(TcpServerTest, EmptyBindingsListenOnDefaultPortEverywhere) {
  Server->Bindings().Clear();
  Server->SetDefaultPort(0);
  Server->SetActive(true);
  ASSERT_EQ(Server->Bindings().Count(), 1);
  TIdSocketHandle& binding = *Server->Bindings().BindingAt(0);
  EXPECT_EQ(binding.IP(), "0.0.0.0");
  LogEvents();
  TTestClient client(binding.Port());
  EXPECT_TRUE(Eventually([this] { return Events.Size() == 2; })); // no OnExecute: ends at once
}

TEST_F(TcpServerTest, AddressInUseLeavesServerInactive) {
  int32_t port = Activate();
  TIdTCPServer second(nullptr);
  TIdSocketHandle* binding = AddLoopbackBinding(second, port);
  try {
    second.SetActive(true);
    ADD_FAILURE() << "the second server bound a port in use";
  } catch (const EIdCouldNotBindSocket&) {
  } catch (const EIdSocketError& e) {
    // Windows reports a port held by a socket with address reuse as access denied.
    EXPECT_EQ(e.ErrorNumber, 10013);
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.Listener(), nullptr);
  EXPECT_EQ(second.ThreadMgr(), nullptr);
  // The failed binding is closed and keeps its address for a later attempt.
  EXPECT_FALSE(binding->IsOpen());
  EXPECT_EQ(binding->IP(), "127.0.0.1");
  EXPECT_EQ(binding->Port(), port);
}

TEST_F(TcpServerTest, EventOrderAndRepeatedServing) {
  LogEvents();
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  Server->OnExecute = [&](TIdPeerThread* thread) {
    {
      std::lock_guard<std::mutex> g(threadsLock);
      threads.push_back(std::this_thread::get_id());
    }
    TIdTCPServerConnection& connection = *thread->PeerConnection();
    EXPECT_EQ(connection.Server(), Server.get());
    std::string line = connection.ReceiveLine();
    Events.Add("line:" + line);
    connection.SendLine(line);
    if (line == "bye")
      connection.CloseConnection(); // returning open means: call again
  };
  TTestClient client(Activate());
  for (const char* line : {"a", "b", "bye"}) {
    client.SendLine(line);
    EXPECT_EQ(client.ReceiveLine(), line);
  }
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(Eventually([this] { return Events.Size() == 5; }));
  EXPECT_EQ(Events.Snapshot(),
            (std::vector<std::string>{"connect", "line:a", "line:b", "line:bye", "disconnect"}));
  ASSERT_TRUE(Eventually([] { return PeerEnds.Size() == 1; }));
  EXPECT_EQ(PeerEnds.Snapshot()[0], "");
  std::lock_guard<std::mutex> g(threadsLock);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(TcpServerTest, ExceptionFilterOfPeerThreads) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int calls;          // ServePeer calls before the thread ends
    const char* ending; // LastErrorMessage of the ended thread
  };
  const Case cases[] = {
      {"aborted", [] { throw EIdSocketError(10053, "aborted"); }, 1, ""},
      {"reset", [] { throw EIdSocketError(10054, "reset"); }, 1, ""},
      {"other socket error", [] { throw EIdSocketError(10060, "timeout"); }, 2, ""},
      {"closed socket", [] { throw EIdClosedSocket("closed"); }, 2, ""},
      {"closed gracefully", [] { throw EIdConnClosedGracefully("graceful"); }, 1, "graceful"},
      {"other", [] { throw EIdException("boom"); }, 1, "boom"},
  };
  LogEvents();
  int32_t port = Activate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerEnds.Clear();
    std::atomic<int> calls{0};
    Server->OnExecute = [&](TIdPeerThread* thread) {
      if (++calls == 1)
        c.raise();
      thread->PeerConnection()->CloseConnection();
    };
    size_t before = Events.Size();
    TTestClient client(port);
    EXPECT_TRUE(client.SeesClose());
    ASSERT_TRUE(Eventually([] { return PeerEnds.Size() == 1; }));
    EXPECT_EQ(calls.load(), c.calls);
    EXPECT_EQ(PeerEnds.Snapshot()[0], c.ending);
    auto events = Events.Snapshot();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back(), "disconnect");
  }
  PeerEnds.Clear();
  Started = 0;
}

TEST_F(TcpServerTest, NoExecuteEndsPeerSilently) {
  LogEvents();
  TTestClient client(Activate());
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(Eventually([] { return PeerEnds.Size() == 1; }));
  EXPECT_EQ(PeerEnds.Snapshot()[0], kNoExecute);
  EXPECT_EQ(Events.Snapshot(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(TcpServerTest, DeactivationClosesBlockedReaders) {
  LogEvents();
  ExecuteReadsLine();
  int32_t port = Activate();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<TTestClient>(port));
  ASSERT_TRUE(Eventually([this] { return Started.load() == 3; }));
  EXPECT_EQ(Server->PeerThreads().Count(), 3);

  int64_t ms = MillisecondsOf([this] { Server->SetActive(false); });
  EXPECT_LT(ms, 2500); // far below TerminateWaitTime: the readers ended at once
  EXPECT_EQ(Server->PeerThreads().Count(), 0);
  EXPECT_EQ(Events.Size(), 6u);
  for (auto& client : clients)
    EXPECT_TRUE(client->SeesClose());
}

TEST_F(TcpServerTest, DestroyingActiveServerEndsItsPeers) {
  LogEvents();
  ExecuteReadsLine();
  int32_t port = Activate();
  TTestClient first(port), second(port);
  ASSERT_TRUE(Eventually([this] { return Started.load() == 2; }));
  // Should the server fail to wake its readers, the clients end them later,
  // which turns a hang into a failure.
  std::atomic<bool> destroyed{false};
  std::thread watchdog([&] {
    if (!Eventually([&] { return destroyed.load(); }, std::chrono::seconds(10))) {
      first.CloseConnection();
      second.CloseConnection();
    }
  });
  int64_t ms = MillisecondsOf([this] { Server.reset(); });
  destroyed = true;
  watchdog.join();
  EXPECT_LT(ms, 2500);
  EXPECT_TRUE(first.SeesClose());
  EXPECT_TRUE(second.SeesClose());
  EXPECT_TRUE(Eventually([] { return PeerEnds.Size() == 2; }));
}

TEST_F(TcpServerTest, PeerOutlivingDeactivationEndsLater) {
  LogEvents();
  Server->SetTerminateWaitTime(250);
  std::atomic<bool> release{false};
  Server->OnExecute = [&](TIdPeerThread*) {
    // Ignores the socket: only the flag ends the call.
    Eventually([&] { return release.load(); });
  };
  TTestClient client(Activate());
  ASSERT_TRUE(Eventually([this] { return Started.load() == 1; }));

  int64_t ms = MillisecondsOf([this] { Server->SetActive(false); });
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(Server->PeerThreads().Count(), 1);
  EXPECT_EQ(Server->ThreadMgr(), nullptr); // dropped by the server, alive for the peer
  release = true;
  ASSERT_TRUE(Eventually([this] { return Server->PeerThreads().Count() == 0; }));
  ASSERT_TRUE(Eventually([] { return PeerEnds.Size() == 1; }));
  EXPECT_EQ(Events.Snapshot(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(TcpServerTest, PeerOutlivingDestroyedServerEndsSafely) {
  LogEvents();
  Server->SetTerminateWaitTime(250);
  Server->SetPeerThreadType(ThreadClassOf<LingeringPeer>());
  Server->OnExecute = [](TIdPeerThread* thread) { thread->PeerConnection()->CloseConnection(); };
  LingerRelease = false;
  TTestClient client(Activate());
  ASSERT_TRUE(Eventually([this] { return Started.load() == 1; }));
  // The peer now lingers in its clean-up with its connection, past the wait.
  Server.reset();
  EXPECT_EQ(PeerEnds.Size(), 0u);
  // It ends later without the server, its thread manager or a second
  // destruction of its connection.
  LingerRelease = true;
  ASSERT_TRUE(Eventually([] { return PeerEnds.Size() == 1; }));
  EXPECT_EQ(PeerEnds.Snapshot()[0], "");
  EXPECT_EQ(Events.Snapshot(), (std::vector<std::string>{"connect"}));
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// A handler blocked on something that no close reaches: destroying the server
// ends the process after TerminateWaitTime and StuckHandlerWait instead of
// hanging for ever or freeing the server under the handler.
TEST(StuckHandlerTest, DestructionEndsTheProcessAfterItsWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto server = std::make_unique<TIdTCPServer>(nullptr);
        TIdSocketHandle* binding = AddLoopbackBinding(*server);
        server->SetTerminateWaitTime(250);
        server->SetStuckHandlerWait(250);
        std::atomic<bool> entered{false};
        std::mutex never;
        never.lock();
        server->OnExecute = [&](TIdPeerThread*) {
          entered = true;
          never.lock(); // nobody unlocks it
        };
        server->SetActive(true);
        TTestClient client(binding->Port());
        if (!Eventually([&] { return entered.load(); }))
          std::_Exit(2);
        server.reset();
        std::_Exit(0); // not reached: the wait ends the process first
      },
      ::testing::ExitedWithCode(1), "handler did not return");
}
#endif

TEST_F(TcpServerTest, MaxConnectionsBoundsServedConnections) {
  LogEvents();
  ExecuteReadsLine();
  Server->SetMaxConnections(2);
  int32_t port = Activate();
  TTestClient first(port), second(port), third(port); // the third waits in the listen queue
  ASSERT_TRUE(Eventually([this] { return Started.load() == 2; }));
  int64_t cpuBefore = ProcessCpuMilliseconds();
  SleepMs(400);
  int64_t cpuUsed = ProcessCpuMilliseconds() - cpuBefore;
  EXPECT_EQ(Started.load(), 2u);
  if (cpuBefore >= 0) {
    EXPECT_LT(cpuUsed, 200) << "the listener must not spin at the bound";
  }

  first.SendLine("one");
  EXPECT_EQ(first.ReceiveLine(), "one");
  ASSERT_TRUE(Eventually([this] { return Started.load() == 3; }));
  third.SendLine("three");
  EXPECT_EQ(third.ReceiveLine(), "three");
}

TEST_F(TcpServerTest, LoadedActiveServerStartsAfterLoading) {
  Server->BeginLoading();
  Server->SetActive(true);
  EXPECT_TRUE(Server->Active());
  EXPECT_EQ(Server->Listener(), nullptr);
  Server->EndLoading();
  EXPECT_TRUE(Server->Active());
  EXPECT_NE(Server->Listener(), nullptr);
  EXPECT_GT(Server->Bindings().BindingAt(0)->Port(), 0);
}

TEST_F(TcpServerTest, SuppliedThreadManagerIsKeptAndForgotten) {
  auto* manager = new TIdThreadMgrDefault(nullptr);
  Server->SetThreadMgr(manager);
  LogEvents();
  Server->OnExecute = [](TIdPeerThread* thread) { thread->PeerConnection()->CloseConnection(); };
  {
    TTestClient client(Activate());
    EXPECT_FALSE(Server->OwnsThreadMgr());
    EXPECT_EQ(Server->ThreadMgr(), manager);
    EXPECT_TRUE(client.SeesClose());
  }
  Server->SetActive(false);
  EXPECT_EQ(Server->ThreadMgr(), manager);
  EXPECT_TRUE(manager->LiveThreads().empty());
  delete manager; // free notification clears the server's reference
  EXPECT_EQ(Server->ThreadMgr(), nullptr);
}

TEST_F(TcpServerTest, ManyConnectionsLeakNothing) {
  const int total = LeakTestConnectionCount();
  constexpr int kClients = 4;
  const int descriptors = OpenDescriptorCount();
  const int threads = LiveThreadCount();

  std::atomic<int> ended{0};
  Server->OnDisconnect = [&](TIdPeerThread*) { ++ended; };
  Server->SetPeerThreadType(ThreadClassOf<TIdPeerThread>());
  Server->OnExecute = EchoLineAndClose;
  int32_t port = Activate();
  EXPECT_EQ(EchoFromClients(port, total, kClients), 0);
  ASSERT_TRUE(Eventually([&] { return ended.load() == total; }));
  Server.reset();

  std::string leaks;
  EXPECT_TRUE(BackToBaseline(descriptors, threads, leaks)) << leaks;
}
