// Test helpers: a listening socket on 127.0.0.1 and the far end of a loopback
// connection, driven with the stack's own calls.
#pragma once

#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "net/IdStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

/// Holds the shared stack for a test that uses it without a component.
class TStackUser {
public:
  TStackUser() { AcquireStack(); }
  ~TStackUser() { ReleaseStack(); }
  TStackUser(const TStackUser&) = delete;
  TStackUser& operator=(const TStackUser&) = delete;
  TIdStack& Stack() { return *SharedStack(); }
};

/// A socket listening on 127.0.0.1 at a port the platform chose.
class TTestListener : public TStackUser {
public:
  TTestListener() {
    Handle.OpenSocket();
    Handle.SetIP("127.0.0.1");
    Handle.SetPort(0);
    Handle.BindLocal();
    Handle.StartListening(5);
  }
  int32_t Port() const { return Handle.Port(); }
  TIdSocketId Id() const { return Handle.SocketId(); }
  TIdSocketHandle Handle;
};

/// The far end of a connection: a plain socket connected to a listener.
class TTestPeer : public TStackUser {
public:
  explicit TTestPeer(int32_t port) : Id(Stack().NewSocketId(kIdSockStream, 0)) {
    EXPECT_EQ(0, Stack().ConnectSocket(Id, kIdAfInet, "127.0.0.1", port));
  }
  ~TTestPeer() { Close(); }
  TTestPeer(const TTestPeer&) = delete;
  TTestPeer& operator=(const TTestPeer&) = delete;

  void Send(std::string_view bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      int32_t n = Stack().SendData(Id, bytes.data() + offset,
                                   static_cast<int32_t>(bytes.size() - offset), 0);
      ASSERT_GT(n, 0);
      offset += static_cast<size_t>(n);
    }
  }
  /// Whatever arrives within timeoutMs (until the flow pauses that long).
  std::string Receive(int32_t timeoutMs = 200) {
    std::string result;
    char buffer[65536];
    for (;;) {
      TIdSocketList list{Id};
      if (Stack().SelectReady(&list, nullptr, nullptr, timeoutMs) != 1)
        return result;
      int32_t n = Stack().ReceiveData(Id, buffer, sizeof buffer, 0);
      if (n <= 0)
        return result;
      result.append(buffer, static_cast<size_t>(n));
    }
  }
  /// Exactly count bytes, or fewer when none come for timeoutMs.
  std::string ReceiveCount(size_t count, int32_t timeoutMs = 2000) {
    std::string result;
    char buffer[65536];
    while (result.size() < count) {
      TIdSocketList list{Id};
      if (Stack().SelectReady(&list, nullptr, nullptr, timeoutMs) != 1)
        break;
      size_t want = std::min(sizeof buffer, count - result.size());
      int32_t n = Stack().ReceiveData(Id, buffer, static_cast<int32_t>(want), 0);
      if (n <= 0)
        break;
      result.append(buffer, static_cast<size_t>(n));
    }
    return result;
  }
  /// Everything until the other side closes.
  std::string ReceiveUntilClosed() { return Receive(InfiniteWait); }
  void Close() {
    if (Id != kInvalidSocketId)
      Stack().CloseSocketId(Id);
    Id = kInvalidSocketId;
  }

  TIdSocketId Id;
};

inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
