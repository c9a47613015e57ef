// Helpers of the thread and server tests: waiting for conditions, a loopback
// client and process resource counts.
#pragma once

#include "net/IdSocketHandle.h"
#include "net/IdTCPConnection.h"
#include "net/IdTCPServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

/// Waits up to limit for a condition; false when it never became true.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Lets handlers wait until the test opens the gate.
class TGate {
public:
  void Open() {
    std::lock_guard<std::mutex> g(Lock);
    Opened = true;
    Changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(Lock);
    Changed.wait(g, [this] { return Opened; });
  }

private:
  std::mutex Lock;
  std::condition_variable Changed;
  bool Opened = false;
};

/// Milliseconds a call takes.
template <class F> int64_t MillisecondsOf(F call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

/// A client connection to 127.0.0.1:port.
class TTestClient : public TIdTCPConnection {
public:
  explicit TTestClient(int32_t port) {
    TIdSocketHandle& socket = SocketHandle();
    socket.OpenSocket();
    socket.SetRemoteIP("127.0.0.1");
    socket.SetRemotePort(port);
    if (socket.ConnectToPeer() == -1)
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  /// True when the server closed the connection without sending anything more.
  bool SeesClose() {
    try {
      while (FillFromSocket(true, 5000) > 0) {
      }
    } catch (const EIdConnClosedGracefully&) {
      return InputSize() == 0;
    }
    return false;
  }
};

/// Open descriptors (handles) of this process; -1 where unknown.
int OpenDescriptorCount();
/// Live threads of this process; -1 where unknown.
int LiveThreadCount();
/// CPU time used by this process so far, in milliseconds; -1 where unknown.
int64_t ProcessCpuMilliseconds();
/// How many connections the leak test opens on this platform.
int LeakTestConnectionCount();

/// Connections, lines echoed on each, from several clients at once: the
/// number of exchanges that failed.
inline int EchoFromClients(int32_t port, int total, int clientCount) {
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < clientCount; ++c)
    clients.emplace_back([&, c] {
      for (int i = c; i < total; i += clientCount) {
        try {
          TTestClient client(port);
          client.SendLine("x");
          if (client.ReceiveLine() != "x")
            ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& t : clients)
    t.join();
  return failures.load();
}

/// True when open descriptors and live threads are back at (or below) the
/// counts taken before; counts of -1 (unknown) are not compared.
inline bool BackToBaseline(int descriptors, int threads, std::string& detail) {
  bool ok = true;
  if (descriptors >= 0 && !Eventually([&] { return OpenDescriptorCount() <= descriptors; })) {
    ok = false;
    detail += std::to_string(OpenDescriptorCount()) + " descriptors, " +
              std::to_string(descriptors) + " before. ";
  }
  if (threads >= 0 && !Eventually([&] { return LiveThreadCount() <= threads; })) {
    ok = false;
    detail +=
        std::to_string(LiveThreadCount()) + " threads, " + std::to_string(threads) + " before.";
  }
  return ok;
}

/// An OnExecute that echoes one line and closes the connection.
inline void EchoLineAndClose(TIdPeerThread* thread) {
  TIdTCPServerConnection& connection = *thread->PeerConnection();
  connection.SendLine(connection.ReceiveLine());
  connection.CloseConnection();
}

/// A binding of the server on 127.0.0.1 at port (0: the platform chooses).
inline TIdSocketHandle* AddLoopbackBinding(TIdTCPServer& server, int32_t port = 0) {
  TIdSocketHandle* binding = server.Bindings().AddBinding();
  binding->SetIP("127.0.0.1");
  binding->SetPort(port);
  return binding;
}
