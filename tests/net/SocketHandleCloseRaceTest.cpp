// Closing socket handles while their readers are inside a receive and other
// threads open new sockets: no reader ever reaches another connection's socket.
#include "LoopbackPair.h"
#include "ServerTestSupport.h"
#include "net/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPairs = 8;
constexpr int kRounds = 20;
constexpr int kChurners = 2;
constexpr char kForeign = '#'; // what the sockets of the churning threads carry

/// The byte the peer of pair i writes; no other connection sends it.
char TagOf(int i) { return static_cast<char>('a' + i); }

/// Results a reader leaves behind.
struct TReaderResult {
  std::atomic<bool> Done{false};
  std::atomic<int64_t> Own{0};     // bytes of its own connection
  std::atomic<int64_t> Foreign{0}; // bytes of any other connection
  std::atomic<int> Unexpected{0};  // failures other than the socket's end
};

void Count(TReaderResult& result, char tag, const char* bytes, int64_t count) {
  const int64_t own = std::count(bytes, bytes + count, tag);
  result.Own += own;
  result.Foreign += count - own;
}

/// Reads through the handle's own calls until the handle is closed under it.
void ReadHandle(TIdSocketHandle& handle, char tag, TReaderResult& result) {
  char buffer[256];
  try {
    for (;;) {
      if (!handle.WaitReadable(InfiniteWait))
        continue;
      const int32_t n = handle.ReceiveBytes(buffer, sizeof buffer);
      if (n <= 0)
        break;
      Count(result, tag, buffer, n);
    }
  } catch (const EIdException&) {
    // The handle was closed: the expected end.
  } catch (...) {
    ++result.Unexpected;
  }
  result.Done = true;
}

/// Reads through the connection until another thread closes it.
void ReadConnection(TIdTCPConnection& connection, char tag, TReaderResult& result) {
  try {
    for (;;) {
      connection.FillFromSocket(true, InfiniteWait);
      const std::string bytes = connection.TakeFromInput(connection.InputSize());
      Count(result, tag, bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  } catch (const EIdException&) {
    // Closed: the expected end.
  } catch (...) {
    ++result.Unexpected;
  }
  result.Done = true;
}

/// Opens, fills and closes connections of its own until stopped, so that the
/// numbers the closes free are taken again at once by sockets with foreign
/// bytes waiting in them.
void Churn(const std::atomic<bool>& stop) {
  TTestListener listener;
  TIdStack& stack = listener.Stack();
  while (!stop) {
    TIdSocketId client = stack.NewSocketId(kIdSockStream, 0);
    if (stack.ConnectSocket(client, kIdAfInet, "127.0.0.1", listener.Port()) == 0) {
      std::string address;
      int32_t port = 0;
      TIdSocketId served = stack.AcceptConnection(listener.Id(), address, port);
      if (served != kInvalidSocketId) {
        const std::string bytes(16, kForeign);
        stack.SendData(client, bytes.data(), static_cast<int32_t>(bytes.size()), 0);
        stack.SendData(served, bytes.data(), static_cast<int32_t>(bytes.size()), 0);
        std::this_thread::yield();
        stack.CloseSocketId(served);
      }
    }
    stack.CloseSocketId(client);
  }
}

/// Sends bytes to the peer; false once its far end has gone.
bool SendTag(TTestPeer& peer, char tag) {
  const std::string bytes(16, tag);
  return peer.Stack().SendData(peer.Id, bytes.data(), static_cast<int32_t>(bytes.size()), 0) > 0;
}

/// Keeps writing the tags of the chatty peers (the first half) until stopped;
/// a peer whose far end has gone is left alone.
void Write(std::vector<std::unique_ptr<TTestPeer>>& peers, const std::atomic<bool>& stop) {
  std::vector<bool> gone(peers.size(), false);
  while (!stop) {
    for (size_t i = 0; i < peers.size() / 2; ++i)
      if (!gone[i])
        gone[i] = !SendTag(*peers[i], TagOf(static_cast<int>(i)));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

} // namespace

// Each round: pairs over loopback, one reader per server-side socket (even
// pairs read with the handle's calls and are closed with CloseHandleSocket,
// odd ones read with a connection and are closed with CloseSocketAndNotify),
// two threads churning sockets, and this thread closing the server sides in
// random order at random moments. Half the peers keep writing their tags, so
// their readers are often between calls when the close comes; the other half
// send once, so their readers are waiting in the system when it comes.
TEST(SocketHandleCloseRace, ReadersNeverReachAnotherConnectionAndAllReturn) {
  std::mt19937 random(20240611);
  int64_t ownBytes = 0;
  TTestListener listener;
  const int descriptors = OpenDescriptorCount();
  // Counted after the first round: the system may start a thread of its own
  // for the first waits on sockets (wine does).
  int threads = -1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int roundDescriptors = OpenDescriptorCount();
    std::vector<std::unique_ptr<TTestPeer>> peers;
    std::vector<std::unique_ptr<TIdTCPConnection>> served;
    for (int i = 0; i < kPairs; ++i) {
      peers.push_back(std::make_unique<TTestPeer>(listener.Port()));
      served.push_back(std::make_unique<TIdTCPConnection>());
      served.back()->SocketHandle().AcceptFrom(listener.Id());
      EXPECT_TRUE(SendTag(*peers.back(), TagOf(i)));
    }
    std::vector<TReaderResult> results(kPairs);
    std::vector<std::thread> readers;
    for (int i = 0; i < kPairs; ++i)
      readers.emplace_back([&, i] {
        if (i % 2 == 0)
          ReadHandle(served[i]->SocketHandle(), TagOf(i), results[i]);
        else
          ReadConnection(*served[i], TagOf(i), results[i]);
      });
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int c = 0; c < kChurners; ++c)
      others.emplace_back([&] { Churn(stop); });
    others.emplace_back([&] { Write(peers, stop); });

    std::vector<int> order(kPairs);
    for (int i = 0; i < kPairs; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (int i : order) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      if (i % 2 == 0)
        EXPECT_TRUE(served[i]->SocketHandle().CloseHandleSocket());
      else
        served[i]->CloseSocketAndNotify();
    }

    const bool returned = Eventually(
        [&] {
          return std::all_of(results.begin(), results.end(),
                             [](const TReaderResult& r) { return r.Done.load(); });
        },
        std::chrono::seconds(20));
    if (!returned) {
      ADD_FAILURE() << "a reader stayed blocked on its closed socket";
      std::_Exit(1); // its thread cannot be ended
    }
    stop = true;
    for (auto& t : readers)
      t.join();
    for (auto& t : others)
      t.join();
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ(results[i].Foreign.load(), 0) << "reader " << i << " got foreign bytes";
      EXPECT_EQ(results[i].Unexpected.load(), 0) << "reader " << i;
      EXPECT_FALSE(served[i]->SocketHandle().IsOpen());
      ownBytes += results[i].Own.load();
    }
    // The closes deferred to the readers are done by now, with the handles
    // still alive: only the peers' sockets remain.
    std::string open;
    EXPECT_TRUE(BackToBaseline(roundDescriptors < 0 ? -1 : roundDescriptors + kPairs, -1, open))
        << open;
    if (round == 0)
      threads = LiveThreadCount();
  }
  // The pairs carried their own bytes through the rounds.
  EXPECT_GT(ownBytes, 0);
  std::string leaks;
  EXPECT_TRUE(BackToBaseline(descriptors, threads, leaks)) << leaks;
}
