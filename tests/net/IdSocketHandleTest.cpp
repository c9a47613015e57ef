// Tests of socket handles and bindings over loopback sockets.
#include "LoopbackPair.h"

#include "net/IdAntiFreezeBase.h"
#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Runs TIdSocketHandle and TIdSocketHandles against real loopback sockets from TTestListener and
// TTestPeer. The fixture holds a TStackUser so the shared stack exists for the whole test and
// Stack() reaches it. The tests follow a handle through opening, binding, accepting, options,
// waiting and closing, checking which local and remote addresses it reports at each step and which
// exception each failure raises. The waiting tests also cover the anti-freeze hook, closing from
// another thread and a leftover wake-up; the last test covers default ports and copying of the
// bindings collection.
class SocketHandleTest : public ::testing::Test {
protected:
  TStackUser User;
  TIdStack& Stack() { return User.Stack(); }
};

TEST_F(SocketHandleTest, BindingShowsTheAddressActuallyBound) {
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetPort(0);
  handle.BindLocal();
  // After BindLocal the handle reads back the address actually bound, so a requested port 0
  // becomes the port the system picked.
  EXPECT_EQ("127.0.0.1", handle.IP());
  EXPECT_GT(handle.Port(), 0);

  TIdSocketHandle any;
  any.OpenSocket();
  // With no IP set the bind is to any address, reported as 0.0.0.0.
  any.BindLocal();
  EXPECT_EQ("0.0.0.0", any.IP());
  EXPECT_GT(any.Port(), 0);
}

TEST_F(SocketHandleTest, BindingAPortInUseRaisesCouldNotBind) {
  TTestListener listener;
  TIdSocketHandle second;
  second.OpenSocket();
  second.SetIP("127.0.0.1");
  // The listener holds this port, so binding must fail with the address-in-use error.
  second.SetPort(listener.Port());
  try {
    second.BindLocal();
    ADD_FAILURE() << "no exception";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ("Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt.",
              e.Message);
  }
  // A failed bind leaves the socket open, so the same handle can try again.
  EXPECT_TRUE(second.IsOpen());
  // Any other failure is a socket error with its number.
  second.SetPort(0);
  // Binding to an address the machine does not hold fails for another reason than port in use and
  // raises the general EIdSocketError.
  second.SetIP("1.2.3.4");
  EXPECT_THROW(second.BindLocal(), EIdSocketError);
}

TEST_F(SocketHandleTest, AcceptFillsBothEnds) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  // AcceptFrom takes the listener's socket id and fills the local end with the listener's address
  // and port and the remote end with the peer's.
  server.AcceptFrom(listener.Id());
  EXPECT_TRUE(server.IsOpen());
  EXPECT_EQ("127.0.0.1", server.IP());
  EXPECT_EQ(listener.Port(), server.Port());
  EXPECT_EQ("127.0.0.1", server.RemoteIP());
  int32_t family, port;
  std::string address;
  // The peer's own local port, read from the stack, must equal the server handle's remote port.
  Stack().SocketLocalAddress(peer.Id, family, address, port);
  EXPECT_EQ(port, server.RemotePort());

  // A failed accept raises and leaves the handle closed.
  TIdSocketHandle closed;
  // Accepting from a connected socket that is not listening fails, and the handle stays closed.
  EXPECT_THROW(closed.AcceptFrom(server.SocketId()), EIdSocketError);
  EXPECT_FALSE(closed.IsOpen());
}

TEST_F(SocketHandleTest, ClosingKeepsOrClearsTheAddresses) {
  TTestListener listener;
  for (bool resetLocal : {false, true}) {
    TTestPeer peer(listener.Port());
    TIdSocketHandle server;
    server.AcceptFrom(listener.Id());
    // Returns true for closing an open socket; resetLocal decides whether the local IP and port
    // are cleared, while the remote ones are cleared in both rounds.
    EXPECT_TRUE(server.CloseHandleSocket(resetLocal));
    EXPECT_FALSE(server.IsOpen());
    EXPECT_EQ(kInvalidSocketId, server.SocketId());
    EXPECT_EQ(resetLocal ? "" : "127.0.0.1", server.IP());
    EXPECT_EQ(resetLocal ? 0 : listener.Port(), server.Port());
    EXPECT_EQ("", server.RemoteIP());
    EXPECT_EQ(0, server.RemotePort());
    // A second close finds nothing open and returns false.
    EXPECT_FALSE(server.CloseHandleSocket(true));
    // The peer reads end of stream, so the connection was really closed.
    EXPECT_EQ("", peer.ReceiveUntilClosed());
  }
}

TEST_F(SocketHandleTest, OpenSocketOnAnOpenHandleClosesTheOldOne) {
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.BindLocal();
  // Reopening closes the bound socket and clears its local address back to an empty IP and port 0.
  handle.OpenSocket();
  EXPECT_TRUE(handle.IsOpen());
  EXPECT_EQ("", handle.IP());
  EXPECT_EQ(0, handle.Port());
}

TEST_F(SocketHandleTest, OptionsAndListening) {
  TIdSocketHandle handle;
  handle.OpenSocket();
  int32_t on = 1;
  // A known option passes; an unknown option number is rejected and raised as EIdSocketError.
  handle.SetHandleOption(kIdSolSocket, kIdSoReuseAddr, &on, sizeof on);
  EXPECT_THROW(handle.SetHandleOption(kIdSolSocket, 0x7777, &on, sizeof on), EIdSocketError);
  TIdSocketHandle closed;
  // Listening on a handle without a socket raises instead of doing nothing.
  EXPECT_THROW(closed.StartListening(5), EIdSocketError);
}

TEST_F(SocketHandleTest, WaitReadable) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  auto start = std::chrono::steady_clock::now();
  // A zero timeout only polls and returns at once; 50 ms with nothing sent then times out with
  // false.
  EXPECT_FALSE(server.WaitReadable(0));
  EXPECT_LT(MillisecondsSince(start), 100);
  EXPECT_FALSE(server.WaitReadable(50));
  peer.Send("x");
  EXPECT_TRUE(server.WaitReadable(2000));
  server.CloseHandleSocket();
  try {
    // Waiting on a closed handle raises EIdConnClosedGracefully instead of returning false.
    server.WaitReadable(0);
    ADD_FAILURE() << "no exception";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ("Die Verbindung wurde erfolgreich geschlossen.", e.Message);
  }
}

// Records when each pump happens, in milliseconds since Start, to check how a long wait is sliced.
class TRecordingAntiFreeze : public TIdAntiFreezeBase {
public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  void PumpMessages() override { Calls.push_back(MillisecondsSince(Start)); }
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::vector<int64_t> Calls;
};

TEST_F(SocketHandleTest, WaitReadableSlicesLongWaitsForTheAntiFreeze) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  TRecordingAntiFreeze antiFreeze;
  // Reset right before the wait so the recorded times measure from it.
  antiFreeze.Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.WaitReadable(600));
  // Slices of 100, 250 and 250 ms, the hook after each.
  ASSERT_EQ(3u, antiFreeze.Calls.size());
  // The bounds leave room for scheduling: calls near 100, 350 and 600 ms.
  EXPECT_GE(antiFreeze.Calls[0], 90);
  EXPECT_LT(antiFreeze.Calls[0], 300);
  EXPECT_GE(antiFreeze.Calls[1], 330);
  EXPECT_GE(antiFreeze.Calls[2], 580);

  // Off the main thread the hook does nothing, though the wait is sliced too.
  antiFreeze.Calls.clear();
  std::thread([&] { EXPECT_FALSE(server.WaitReadable(300)); }).join();
  EXPECT_TRUE(antiFreeze.Calls.empty());

  // An inactive anti-freeze is not pumped even on the main thread.
  antiFreeze.SetActive(false);
  antiFreeze.Calls.clear();
  EXPECT_FALSE(server.WaitReadable(100));
  EXPECT_TRUE(antiFreeze.Calls.empty());
}

TEST_F(SocketHandleTest, CloseFromAnotherThreadEndsAWaitWithoutLimit) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    // The peer never sends, so only the close from the main thread can end this wait, by raising.
    EXPECT_THROW(server.WaitReadable(InfiniteWait), EIdConnClosedGracefully);
    ended = true;
  });
  // Gives the waiter time to block, so the close interrupts a wait already running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(server.CloseHandleSocket(true));
  waiter.join();
  EXPECT_TRUE(ended.load());
  // The peer sees the connection end.
  EXPECT_EQ("", peer.ReceiveUntilClosed());
}

TEST_F(SocketHandleTest, AStrayWakeUpDoesNotEndAWait) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  // The stack's thread waker is the socket used to break waits; without one the platform
  // interrupts the socket itself, and this test does not apply.
  TIdStack& stack = RequireStack();
  const TIdSocketId waker = stack.ThreadWaker();
  if (waker == kInvalidSocketId)
    GTEST_SKIP() << "interrupting a socket ends its waits on this platform";
  // Left over from a close that came after an earlier wait had ended.
  stack.WakeWaiter(waker);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.Send("x");
  });
  // The leftover wake-up must not end the wait; only the peer's byte after 100 ms makes it return
  // true.
  EXPECT_TRUE(server.WaitReadable(InfiniteWait));
  sender.join();
  TIdSocketList list{waker};
  // Polling the waker with a zero timeout finds it not ready, so the wait drained the stray
  // wake-up instead of leaving it for a later wait.
  EXPECT_EQ(0, stack.SelectReady(&list, nullptr, nullptr, 0));
}

TEST_F(SocketHandleTest, BindingsTakeTheDefaultPort) {
  TIdSocketHandles bindings;
  bindings.SetDefaultPort(80);
  // Add creates an item with the collection's current default port, no IP and no socket.
  auto* item = static_cast<TIdSocketHandle*>(bindings.Add());
  EXPECT_EQ(80, item->Port());
  EXPECT_EQ("", item->IP());
  EXPECT_FALSE(item->IsOpen());
  // A new default applies only to items added afterwards; the first item keeps 80.
  bindings.SetDefaultPort(8080);
  TIdSocketHandle* added = bindings.AddBinding();
  EXPECT_EQ(8080, added->Port());
  EXPECT_EQ(added, bindings.BindingAt(1));
  // An index past the end raises EListError.
  EXPECT_THROW(bindings.BindingAt(2), EListError);

  item->SetIP("127.0.0.1");
  item->SetRemoteIP("10.0.0.1");
  item->SetRemotePort(5);
  TIdSocketHandles copy;
  // Assign copies each binding's local and remote addresses but no open socket.
  copy.Assign(bindings);
  ASSERT_EQ(2, copy.Count());
  EXPECT_EQ("127.0.0.1", copy.BindingAt(0)->IP());
  EXPECT_EQ(80, copy.BindingAt(0)->Port());
  EXPECT_EQ("10.0.0.1", copy.BindingAt(0)->RemoteIP());
  EXPECT_EQ(5, copy.BindingAt(0)->RemotePort());
  EXPECT_FALSE(copy.BindingAt(0)->IsOpen());

  class TOther : public TCollectionItem {
  public:
    TOther() : TCollectionItem(nullptr) {}
  } other;
  // Assigning from a collection item of another type raises EAssignError.
  EXPECT_THROW(item->Assign(other), EAssignError);
}

} // namespace
