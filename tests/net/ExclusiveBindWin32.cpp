// Windows: a listening server owns its port alone. A port another socket
// listens on refuses activation whatever that socket's own options; a port
// whose connections linger in TIME_WAIT does not.
#include "ServerTestSupport.h"
#include "net/IdException.h"
#include "net/IdTCPServer.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <memory>
#include <vector>

namespace {

/// A socket of the platform's own library, bypassing the stack, so that it
/// can carry address reuse as another program's socket would.
class TRawSocket {
public:
  /// A new socket, with address reuse when reuse is true.
  explicit TRawSocket(bool reuse = false) : Handle(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_NE(Handle, INVALID_SOCKET);
    BOOL on = TRUE;
    if (reuse) {
      EXPECT_EQ(0, ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on),
                                sizeof on));
    }
  }
  explicit TRawSocket(SOCKET handle) : Handle(handle) {}
  ~TRawSocket() { Close(); }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;

  /// 0, or the error number of a failed bind to 127.0.0.1:port.
  int Bind(int32_t port) {
    sockaddr_in a = Loopback(port);
    return ::bind(Handle, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : ::WSAGetLastError();
  }
  /// Listens on 127.0.0.1 at a port the platform chooses; returns the port.
  int32_t Listen() {
    EXPECT_EQ(0, Bind(0));
    EXPECT_EQ(0, ::listen(Handle, 5));
    sockaddr_in a{};
    int length = sizeof a;
    ::getsockname(Handle, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  bool Connect(int32_t port) {
    sockaddr_in a = Loopback(port);
    return ::connect(Handle, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  /// Accepts one connection, waiting at most 5 s.
  std::unique_ptr<TRawSocket> Accept() {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Handle, &set);
    timeval limit{5, 0};
    if (::select(0, &set, nullptr, nullptr, &limit) != 1)
      return nullptr;
    return std::make_unique<TRawSocket>(::accept(Handle, nullptr, nullptr));
  }
  /// True when the other side closes within 5 s.
  bool SeesClose() {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Handle, &set);
    timeval limit{5, 0};
    char byte;
    return ::select(0, &set, nullptr, nullptr, &limit) == 1 && ::recv(Handle, &byte, 1, 0) == 0;
  }
  void Close() {
    if (Handle != INVALID_SOCKET)
      ::closesocket(Handle);
    Handle = INVALID_SOCKET;
  }

private:
  static sockaddr_in Loopback(int32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
  }
  SOCKET Handle;
};

/// Connections on a local port in TIME_WAIT, from the system's TCP table.
int TimeWaitCount(int32_t port) {
  ULONG size = 0;
  ::GetTcpTable(nullptr, &size, FALSE);
  std::vector<char> buffer(size + 4096);
  size = static_cast<ULONG>(buffer.size());
  auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
  if (::GetTcpTable(table, &size, FALSE) != NO_ERROR)
    return -1;
  int count = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port &&
        table->table[i].dwState == MIB_TCP_STATE_TIME_WAIT)
      ++count;
  return count;
}

const char* OptionsOf(bool reuse) { return reuse ? "with address reuse" : "without options"; }

class ExclusiveBindTest : public ::testing::Test {
protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { ::WSACleanup(); }

  std::unique_ptr<TIdTCPServer> ServerOn(int32_t port) {
    auto server = std::make_unique<TIdTCPServer>(nullptr);
    AddLoopbackBinding(*server, port);
    server->OnExecute = [](TIdPeerThread* thread) { thread->PeerConnection()->CloseConnection(); };
    return server;
  }

  /// Serves one connection through listener and closes it from the serving
  /// side first, so that side's end lingers in TIME_WAIT.
  static void ServeOneAndClose(TRawSocket& listener, int32_t port) {
    TRawSocket client;
    ASSERT_TRUE(client.Connect(port));
    std::unique_ptr<TRawSocket> accepted = listener.Accept();
    ASSERT_TRUE(accepted);
    accepted->Close();
    EXPECT_TRUE(client.SeesClose());
  }
};

TEST_F(ExclusiveBindTest, APortAnotherSocketListensOnRefusesActivation) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(OptionsOf(reuse));
    TRawSocket first(reuse);
    int32_t port = first.Listen();
    auto server = ServerOn(port);
    try {
      server->SetActive(true);
      ADD_FAILURE() << "the server shares a port another socket listens on";
    } catch (const EIdCouldNotBindSocket& e) {
      EXPECT_EQ("Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt.",
                e.Message);
    }
    EXPECT_FALSE(server->Active());
    // The port stays the first socket's: a connection reaches it.
    TRawSocket client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(first.Accept());
  }
}

TEST_F(ExclusiveBindTest, AnActiveServerKeepsOthersOffItsPort) {
  auto server = ServerOn(0);
  server->SetActive(true);
  int32_t port = server->Bindings().BindingAt(0)->Port();
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(OptionsOf(reuse));
    TRawSocket second(reuse);
    EXPECT_NE(0, second.Bind(port));
  }
}

TEST_F(ExclusiveBindTest, ActivationBindsOverConnectionsInTimeWait) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(OptionsOf(reuse));
    TRawSocket first(reuse);
    int32_t port = first.Listen();
    ServeOneAndClose(first, port);
    first.Close();
    EXPECT_GT(TimeWaitCount(port), 0) << "no connection of the port lingers in TIME_WAIT";
    auto server = ServerOn(port);
    EXPECT_NO_THROW(server->SetActive(true));
    EXPECT_TRUE(server->Active());
  }
}

TEST_F(ExclusiveBindTest, RestartOverItsOwnConnectionsInTimeWait) {
  auto server = ServerOn(0);
  server->SetActive(true);
  int32_t port = server->Bindings().BindingAt(0)->Port();
  for (int round = 0; round < 2; ++round) {
    {
      TTestClient client(port);
      EXPECT_TRUE(client.SeesClose());
    }
    server->SetActive(false);
    EXPECT_GT(TimeWaitCount(port), 0) << "no connection of the port lingers in TIME_WAIT";
    EXPECT_NO_THROW(server->SetActive(true)) << "round " << round;
    EXPECT_TRUE(server->Active());
  }
}

} // namespace
