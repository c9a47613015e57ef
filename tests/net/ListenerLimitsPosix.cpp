// The listener under a descriptor limit that fails every accept: it backs
// off instead of spinning, and serves again once descriptors come free.
#include "ServerTestSupport.h"
#include "net/IdSocketHandle.h"
#include "net/IdTCPServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Ends the child process with the message when the check fails.
void Require(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(1);
  }
}

int HighestDescriptor() {
  int highest = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

/// Runs in the child: starves an echo server of descriptors for a second,
/// then gives them back and expects it to serve. Exits 0 when all holds.
[[noreturn]] void StarveAndRecover() {
  TIdTCPServer server;
  TIdSocketHandle* binding = AddLoopbackBinding(server);
  server.SetListenQueue(16);
  server.SetTerminateWaitTime(1000);
  server.OnExecute = [](TIdPeerThread* thread) {
    TIdTCPServerConnection& connection = *thread->PeerConnection();
    connection.SendLine(connection.ReceiveLine());
  };
  server.SetActive(true);
  const int32_t port = binding->Port();
  TIdStack& stack = RequireStack();

  // The clients' sockets exist before the limit; connecting needs no new one.
  constexpr int kClients = 6;
  std::vector<TIdSocketId> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(stack.NewSocketId(kIdSockStream, 0));
  rlimit saved{};
  Require(getrlimit(RLIMIT_NOFILE, &saved) == 0, "getrlimit failed");
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 1);
  Require(setrlimit(RLIMIT_NOFILE, &low) == 0, "setrlimit failed");
  // Numbers still free below the limit are taken, so no accept finds one
  // (the limit bounds this loop).
  std::vector<int> fillers;
  for (int fd; (fd = dup(clients[0])) >= 0;)
    fillers.push_back(fd);
  Require(errno == EMFILE, "descriptors still free under the limit");
  for (TIdSocketId client : clients)
    Require(stack.ConnectSocket(client, kIdAfInet, "127.0.0.1", port) == 0, "connect failed");

  // The pending connections keep the listening socket ready while every
  // accept fails: only a back-off keeps the listener from spinning.
  const int64_t cpuBefore = ProcessCpuMilliseconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t cpuSpent = ProcessCpuMilliseconds() - cpuBefore;
  Require(server.PeerThreads().Count() == 0, "a connection was accepted beyond the limit");
  Require(cpuSpent < 300, "the starved listener used " + std::to_string(cpuSpent) + " ms CPU");
  Require(server.Active() && !server.Listener()->Finished(), "the listener ended");

  for (int fd : fillers)
    close(fd);
  for (TIdSocketId client : clients)
    stack.CloseSocketId(client);
  Require(setrlimit(RLIMIT_NOFILE, &saved) == 0, "setrlimit failed");
  Require(server.Active() && !server.Listener()->Finished(), "the listener ended");
  {
    TTestClient client(port);
    client.SendLine("after");
    Require(client.ReceiveLine("", 10000) == "after", "the server did not serve again");
  }
  server.SetActive(false);
  std::_Exit(0);
}

// In a child process: the limit stays lowered there.
TEST(ListenerLimits, AcceptsFailingForWantOfDescriptorsLeaveTheListenerServing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StarveAndRecover(), ::testing::ExitedWithCode(0), "");
}

} // namespace
