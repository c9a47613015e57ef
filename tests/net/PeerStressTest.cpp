// Randomized load on a pooled server with fixed seeds: quick requests,
// clients that leave mid-line, silent clients, resets, eviction at a small
// bound, deactivation and a binding change while serving. After each phase
// the server is at rest with slots taken = listed peers = connections being
// served, no more connections than the bound ever held a thread, and at the
// end descriptors and threads are back where they were.
#include "ServerTestSupport.h"
#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"
#include "net/IdThreadMgrPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class TClientKind { Quick, CutShort, Silent, Reset };

class StressServer {
public:
  explicit StressServer(bool peersAcceptNext) {
    AddLoopbackBinding(Server);
    Server.SetThreadMgr(&Pool);
    Server.SetPeersAcceptNext(peersAcceptNext);
    Server.SetListenQueue(kIdMaxListenQueue);
    Server.SetPromptStop(true);
    Server.SetTerminateWaitTime(10000);
    Server.SetListenWait(100);
    Server.OnConnect = [this](TIdPeerThread*) {
      const int now = ++Holding;
      int peak = Peak.load();
      while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
      }
    };
    Server.OnDisconnect = [this](TIdPeerThread*) { --Holding; };
    Server.OnExecute = [](TIdPeerThread* thread) {
      TIdTCPServerConnection& connection = *thread->PeerConnection();
      try {
        const std::string line = connection.ReceiveLine();
        thread->MarkRequestComplete();
        if (line == "reset") {
          // The client leaves without reading this: its close resets.
          connection.SendText(std::string(256 * 1024, 'r'));
          connection.ReceiveLine();
        } else {
          connection.SendLine(line);
        }
      } catch (const EIdException&) {
        // Left, reset or evicted.
      }
      connection.CloseConnection();
    };
  }
  ~StressServer() { Server.SetActive(false); }

  int32_t Port() const { return FPort.load(); }
  void Activate() {
    Server.SetActive(true);
    FPort = Server.Bindings().BindingAt(0)->Port();
  }
  void MoveToNewPort() {
    Server.SetActive(false);
    TIdSocketHandles bindings(nullptr);
    TIdSocketHandle* binding = bindings.AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server.SetBindings(bindings);
    Activate();
  }
  /// Slots taken, listed peers and connections holding a thread all equal
  /// count, and stay so.
  bool AtRest(int count, std::string& detail) {
    const bool ok = Eventually([&] {
      return Server.ConnectionCount() == count && Server.PeerThreads().Count() == count &&
             Holding.load() == count;
    });
    if (!ok)
      detail = "slots " + std::to_string(Server.ConnectionCount()) + ", listed " +
               std::to_string(Server.PeerThreads().Count()) + ", served " +
               std::to_string(Holding.load()) + ", expected " + std::to_string(count);
    return ok;
  }

  TIdThreadMgrPool Pool; // destroyed after the server
  TIdTCPServer Server;
  std::atomic<int> Holding{0}; // connections holding a peer thread
  std::atomic<int> Peak{0};

private:
  std::atomic<int32_t> FPort{0};
};

/// One client of the given kind; true when a quick request got its answer
/// (always true for the other kinds, which expect nothing).
bool RunClient(int32_t port, TClientKind kind, std::mt19937& random) {
  try {
    TTestClient client(port);
    switch (kind) {
    case TClientKind::Quick: {
      const std::string line = "q" + std::to_string(random() % 1000);
      client.SendLine(line);
      return client.ReceiveLine("", 10000) == line;
    }
    case TClientKind::CutShort:
      client.SendText("GET / HT");
      return true;
    case TClientKind::Silent:
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      return true;
    case TClientKind::Reset:
      client.SendLine("reset");
      client.FillFromSocket(true, 10000); // some of the reply, not all
      return true;
    }
  } catch (const std::exception&) {
    return kind != TClientKind::Quick;
  }
  return true;
}

TClientKind PickKind(std::mt19937& random) {
  const unsigned roll = random() % 100;
  if (roll < 55)
    return TClientKind::Quick;
  if (roll < 70)
    return TClientKind::CutShort;
  if (roll < 85)
    return TClientKind::Silent;
  return TClientKind::Reset;
}

/// Clients on several threads, each drawing from its own seeded generator;
/// the quick requests that got no answer.
int RunClients(const std::function<int32_t()>& port, unsigned seed, int threads, int perThread,
               const std::function<TClientKind(std::mt19937&)>& pick) {
  std::atomic<int> lost{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      std::mt19937 random(seed * 131 + static_cast<unsigned>(t));
      for (int i = 0; i < perThread; ++i)
        if (!RunClient(port(), pick(random), random))
          ++lost;
    });
  for (auto& c : clients)
    c.join();
  return lost.load();
}

class PeerStressTest : public ::testing::TestWithParam<unsigned> {};

} // namespace

TEST_P(PeerStressTest, EveryConnectionAccountedForThroughEachPhase) {
  const unsigned seed = GetParam();
  const int descriptors = OpenDescriptorCount();
  const int threads = LiveThreadCount();
  {
    StressServer s(seed % 2 == 1);
    s.Activate();
    const auto port = [&] { return s.Port(); };
    std::string detail;

    // Mixed clients well below the bound: every quick request answered.
    EXPECT_EQ(RunClients(port, seed, 6, 80, PickKind), 0);
    EXPECT_TRUE(s.AtRest(0, detail)) << "mixed: " << detail;
    EXPECT_LE(s.Peak.load(), s.Server.MaxConnections());

    // Silent connections held open: each has its slot, its listing and its
    // thread, and nothing more.
    {
      std::vector<std::unique_ptr<TTestClient>> silent;
      for (int i = 0; i < 5; ++i)
        silent.push_back(std::make_unique<TTestClient>(s.Port()));
      EXPECT_TRUE(s.AtRest(5, detail)) << "silent: " << detail;
    }
    EXPECT_TRUE(s.AtRest(0, detail)) << "silent closed: " << detail;

    // A small bound without eviction: never more connections hold a thread.
    s.Peak = 0;
    s.Server.SetMaxConnections(3);
    EXPECT_EQ(RunClients(port, seed + 1, 6, 20, PickKind), 0);
    EXPECT_TRUE(s.AtRest(0, detail)) << "bound: " << detail;
    EXPECT_LE(s.Peak.load(), 3);

    // Eviction at the bound: silent clients make room for quick ones, and an
    // evicted connection holds its thread until the thread has let go, so
    // the bound holds throughout.
    s.Peak = 0;
    s.Server.SetEvictWaitingPeers(true);
    {
      std::vector<std::unique_ptr<TTestClient>> silent;
      for (int i = 0; i < 3; ++i)
        silent.push_back(std::make_unique<TTestClient>(s.Port()));
      EXPECT_TRUE(s.AtRest(3, detail)) << "filled: " << detail;
      // The first quick client takes the slot of the silent one that came
      // first; the others then find free slots and evict nobody.
      for (int i = 0; i < 3; ++i) {
        TTestClient quick(s.Port());
        quick.SendLine("through");
        EXPECT_EQ(quick.ReceiveLine("", 10000), "through");
        EXPECT_TRUE(s.AtRest(2, detail)) << "evicted one: " << detail;
      }
      EXPECT_TRUE(silent[0]->SeesClose());
      for (size_t i = 1; i < silent.size(); ++i) {
        silent[i]->SendLine("spared");
        EXPECT_EQ(silent[i]->ReceiveLine("", 10000), "spared");
      }
    }
    // Mixed clients at the bound with eviction: quick clients may be cut
    // off (they may wait longest), but nothing is left behind.
    RunClients(port, seed + 2, 6, 20, PickKind);
    EXPECT_TRUE(s.AtRest(0, detail)) << "evicting: " << detail;
    EXPECT_LE(s.Peak.load(), 3);
    s.Server.SetEvictWaitingPeers(false);
    s.Server.SetMaxConnections(1024);

    // Deactivation, reactivation and a move to a new port while clients
    // keep coming: refused or cut off while stopping, never stuck.
    {
      std::atomic<bool> done{false};
      std::thread load([&] {
        std::mt19937 random(seed);
        while (!done.load())
          RunClient(s.Port(), PickKind(random), random);
      });
      std::mt19937 random(seed + 3);
      for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        if (round % 2 == 0) {
          s.Server.SetActive(false);
          EXPECT_TRUE(s.AtRest(0, detail)) << "stopped: " << detail;
          s.Activate();
        } else {
          s.MoveToNewPort();
        }
      }
      done = true;
      load.join();
    }
    EXPECT_EQ(RunClients(port, seed + 4, 4, 10, [](std::mt19937&) { return TClientKind::Quick; }),
              0);
    EXPECT_TRUE(s.AtRest(0, detail)) << "after switching: " << detail;
  }
  std::string detail;
  EXPECT_TRUE(BackToBaseline(descriptors, threads, detail)) << detail;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeerStressTest, ::testing::Values(1u, 2u, 3u));
