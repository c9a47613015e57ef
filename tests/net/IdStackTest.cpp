// Tests of the socket stack: error texts, address texts, checks, waits and the shared stack.
#include "LoopbackPair.h"

#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Every test gets its own TStackUser member, and Stack() returns the stack reached through it, so
// each call in a test goes through that one object.
class StackTest : public ::testing::Test {
protected:
  TStackUser User;
  TIdStack& Stack() { return User.Stack(); }
};

// The expected text is the number, CR LF, then the number's message; 12345, 10067 and 0 show that
// a number without a message still gets the prefix and CR LF, and 10035 shows a trailing space
// kept in the message.
TEST_F(StackTest, ErrorTextFormatsNumberAndText) {
  struct Case {
    int32_t Number;
    const char* Expected;
  } cases[] = {
      {10048, "Socket-Fehler # 10048\r\nDie Adresse ist bereits in Gebrauch."},
      {12345, "Socket-Fehler # 12345\r\n"},
      {10004, "Socket-Fehler # 10004\r\nUnterbrochener Systemaufruf."},
      {10035, "Socket-Fehler # 10035\r\nDie Operation w\xfcrde blockieren. "},
      {10047, "Socket-Fehler # 10047\r\nDie Adre\xdf"
              "familie wird von der Protokollfamilie "
              "nicht unterst\xfctzt."},
      {10058, "Socket-Fehler # 10058\r\nNach Schlie\xdf"
              "en des Socket kann weder gesendet "
              "noch empfangen werden."},
      {10066, "Socket-Fehler # 10066\r\nVerzeichnis ist nicht leer"},
      {10067, "Socket-Fehler # 10067\r\n"},
      {0, "Socket-Fehler # 0\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Expected, Stack().ErrorText(c.Number)) << c.Number;
}

// TextToAddress keeps only the low byte of an oversized part, so 300 becomes 300 - 256 = 44, and
// it ignores parts after the fourth; fewer than four parts, empty text, letters or an empty part
// throw EConvertError.
TEST_F(StackTest, TextToAddressAndBack) {
  struct Case {
    const char* Text;
    TIdIPv4Bytes Bytes;
    const char* Back;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, "127.0.0.1"},
      {"10.0.0.300", {10, 0, 0, 44}, "10.0.0.44"},
      {"1.2.3.4.5", {1, 2, 3, 4}, "1.2.3.4"},
      {"0.0.0.0", {0, 0, 0, 0}, "0.0.0.0"},
      {"255.255.255.255", {255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Bytes, Stack().TextToAddress(c.Text)) << c.Text;
    EXPECT_EQ(c.Back, Stack().AddressToText(Stack().TextToAddress(c.Text)));
  }
  for (const char* bad : {"1.2.3", "", "a.b.c.d", "1..2.3"})
    EXPECT_THROW(Stack().TextToAddress(bad), EConvertError) << bad;
  uint32_t value = Stack().AddressTextToValue("127.0.0.1");
  // The value's bytes in memory must equal the four octets in written order on any host, which is
  // what HostToNetLong of the same number yields.
  EXPECT_EQ(0, std::memcmp(&value, "\x7f\x00\x00\x01", 4));
  EXPECT_EQ(Stack().HostToNetLong(0x7f000001), value);
}

// Results of zero or more count as success and give false; -1 gives true when the last error is in
// the given list, and otherwise throws.
TEST_F(StackTest, CheckResultIgnoresListedErrorsAndRaisesOthers) {
  EXPECT_FALSE(Stack().CheckResult(0));
  EXPECT_FALSE(Stack().CheckResult(5));

  TTestListener listener;
  TIdSocketId second = Stack().NewSocketId(kIdSockStream, 0);
  // The listener already holds this port, so binding a second socket to it fails with -1 and
  // leaves the address-in-use error as the last error.
  EXPECT_EQ(-1, Stack().BindSocket(second, kIdAfInet, "127.0.0.1", listener.Port()));
  EXPECT_TRUE(Stack().CheckResult(-1, {kWsaEAddrInUse}));
  // The failing bind is repeated so that CheckResult without a list sees that error from a fresh
  // failure; the exception carries its number, with ErrorText of it as Message.
  EXPECT_EQ(-1, Stack().BindSocket(second, kIdAfInet, "127.0.0.1", listener.Port()));
  try {
    Stack().CheckResult(-1);
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(kWsaEAddrInUse, e.ErrorNumber);
    EXPECT_EQ(Stack().ErrorText(kWsaEAddrInUse), e.Message);
  }
  Stack().CloseSocketId(second);
}

TEST_F(StackTest, PlatformErrorsUseTheSocketNumbering) {
  // A port nobody listens on refuses the connection.
  TIdSocketId probe = Stack().NewSocketId(kIdSockStream, 0);
  // Port 0 lets the system choose a free port; SocketLocalAddress reports it, and closing the
  // probe leaves that port with no listener.
  ASSERT_EQ(0, Stack().BindSocket(probe, kIdAfInet, "127.0.0.1", 0));
  int32_t family, port;
  std::string address;
  Stack().SocketLocalAddress(probe, family, address, port);
  EXPECT_EQ(kIdAfInet, family);
  EXPECT_EQ("127.0.0.1", address);
  Stack().CloseSocketId(probe);
  TIdSocketId client = Stack().NewSocketId(kIdSockStream, 0);
  EXPECT_EQ(-1, Stack().ConnectSocket(client, kIdAfInet, "127.0.0.1", port));
  // The refused connect must be reported with the kWsa constant rather than a raw platform error
  // number.
  EXPECT_EQ(kWsaEConnRefused, Stack().LastErrorNumber());
  // Address queries on an unconnected socket raise through CheckResult.
  try {
    Stack().SocketPeerAddress(client, family, address, port);
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(kWsaENotConn, e.ErrorNumber);
  }
  Stack().CloseSocketId(client);
  // An unknown socket type makes CreateSocketId return -1, whereas NewSocketId(77, 0) throws
  // EIdInvalidSocket in HostNamesAndServices.
  EXPECT_EQ(-1, Stack().CreateSocketId(kIdAfInet, 77, 0));
}

TEST_F(StackTest, SelectReadyTimesOutAndEmptiesTheLists) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());

  TIdSocketList read{server.SocketId()};
  TIdSocketList error{server.SocketId()};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Stack().SelectReady(&read, nullptr, &error, 300));
  // 280 rather than 300 leaves 20 ms of slack for timer rounding; both lists are emptied because
  // nothing became ready.
  EXPECT_GE(MillisecondsSince(start), 280);
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(error.empty());

  read = {server.SocketId()};
  // A timeout of 0 only polls and returns at once.
  EXPECT_EQ(0, Stack().SelectReady(&read, nullptr, nullptr, 0));
}

TEST_F(StackTest, SelectReadyKeepsOnlyReadySockets) {
  TTestListener listener;
  TTestPeer quiet(listener.Port());
  TTestPeer talker(listener.Port());
  TIdSocketHandle a, b;
  a.AcceptFrom(listener.Id());
  b.AcceptFrom(listener.Id());
  talker.Send("x");
  // The accepted order matches the connect order on both platforms.
  TIdSocketList read{a.SocketId(), b.SocketId()};
  // Only the talker sent data, so of a and b only b stays in the list and the count is 1.
  EXPECT_EQ(1, Stack().SelectReady(&read, nullptr, nullptr, 2000));
  EXPECT_EQ(TIdSocketList{b.SocketId()}, read);

  TIdSocketList write{a.SocketId(), b.SocketId()};
  read = {a.SocketId()};
  // The quiet socket a is not readable, so the read list empties, while both sockets are writable;
  // the result 2 counts the ready entries across the lists.
  EXPECT_EQ(2, Stack().SelectReady(&read, &write, nullptr, 1000));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(2u, write.size());
}

TEST_F(StackTest, SelectReadyWithoutLimitWaitsForData) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.Send("late");
  });
  TIdSocketList read{server.SocketId()};
  // InfiniteWait blocks until the sender's data arrives about 100 ms later; the thread is joined
  // before the list is checked.
  EXPECT_EQ(1, Stack().SelectReady(&read, nullptr, nullptr, InfiniteWait));
  sender.join();
  EXPECT_EQ(TIdSocketList{server.SocketId()}, read);
}

TEST_F(StackTest, ThreadWakerEndsWaitsFromAnotherThread) {
  const TIdSocketId waker = Stack().ThreadWaker();
  // An invalid id means this platform has no waker, and the test is skipped.
  if (waker == kInvalidSocketId)
    GTEST_SKIP() << "interrupting a socket ends its waits on this platform";
  EXPECT_EQ(waker, Stack().ThreadWaker());
  // A thread's waker is its own until it hands it back; the next thread to
  // ask takes the one handed back.
  TIdSocketId other = kInvalidSocketId, next = kInvalidSocketId;
  // The threads run one after the other: the first gets a waker other than the main thread's and
  // hands it back, and the second receives that same one, so other equals next.
  std::thread([&] {
    other = Stack().ThreadWaker();
    ReleaseThreadWaker();
  }).join();
  std::thread([&] {
    next = Stack().ThreadWaker();
    ReleaseThreadWaker();
  }).join();
  EXPECT_NE(kInvalidSocketId, other);
  EXPECT_NE(waker, other);
  EXPECT_EQ(other, next);

  auto readyWithin = [&](int32_t timeout) {
    // Only the waker is in the read list, so the result shows whether a wake-up is pending.
    TIdSocketList list{waker};
    return Stack().SelectReady(&list, nullptr, nullptr, timeout);
  };
  EXPECT_EQ(0, readyWithin(0));
  // Woken before the wait; several wake-ups drained at once.
  Stack().WakeWaiter(waker);
  Stack().WakeWaiter(waker);
  EXPECT_EQ(1, readyWithin(InfiniteWait));
  Stack().DrainWaker(waker);
  EXPECT_EQ(0, readyWithin(0));
  // Woken by another thread while waiting without limit.
  std::thread poker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Stack().WakeWaiter(waker);
  });
  EXPECT_EQ(1, readyWithin(InfiniteWait));
  poker.join();
  Stack().DrainWaker(waker);
  EXPECT_EQ(0, readyWithin(0));
}

// The bound is 64 entries in each list; 65 copies of one id throw in whichever of the three
// positions they stand, and the time check shows the throw comes before any of the 5000 ms wait.
TEST_F(StackTest, SelectReadyRefusesMoreThan64Sockets) {
  TTestListener listener;
  TIdSocketList many(65, listener.Id());
  TIdSocketList sixtyFour(64, listener.Id());
  for (int which = 0; which < 3; ++which) {
    // Each round gets a fresh copy so that a list changed by one call cannot affect the next.
    TIdSocketList copy = many;
    TIdSocketList* lists[3] = {nullptr, nullptr, nullptr};
    lists[which] = &copy;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Stack().SelectReady(lists[0], lists[1], lists[2], 5000), EIdStackSetSizeExceeded);
    EXPECT_LT(MillisecondsSince(start), 1000);
  }
  try {
    Stack().SelectReady(&many, nullptr, nullptr, 0);
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ("Mengengr\xf6\xdf"
              "e \xfc"
              "berschritten.",
              e.Message);
  }
  EXPECT_EQ(0, Stack().SelectReady(&sixtyFour, nullptr, nullptr, 0));
}

TEST_F(StackTest, HostNamesAndServices) {
  EXPECT_FALSE(Stack().LocalHostName().empty());
  EXPECT_EQ("127.0.0.1", Stack().ResolveHost("127.0.0.1"));
  EXPECT_EQ(80, Stack().ServicePort("80"));
  try {
    Stack().ServicePort("no-such-service-name");
    ADD_FAILURE() << "no exception";
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ("no-such-service-name ist kein g\xfcltiger Service.", e.Message);
  }
  uint16_t net = Stack().HostToNetShort(0x1234);
  EXPECT_EQ(0, std::memcmp(&net, "\x12\x34", 2));
  EXPECT_EQ(0x1234, Stack().NetToHostShort(Stack().HostToNetShort(0x1234)));
  // The lambda returns the exception's message, or an empty string when nothing is thrown, so a
  // missing throw fails the comparison.
  EXPECT_EQ("Socket kann nicht zugewiesen werden.", [&] {
    try {
      Stack().NewSocketId(77, 0);
    } catch (const EIdInvalidSocket& e) {
      return e.Message;
    }
    return std::string();
  }());
  EXPECT_NE(nullptr, FastFileSend);
}

TEST(SharedStack, CountsUsersAndKeepsOneStack) {
  // Other code may already hold the stack, so counts are checked against base, and the pointer is
  // expected to be null only when base was zero.
  int32_t base = StackUserCount();
  AcquireStack();
  TIdStack* first = SharedStack();
  ASSERT_NE(nullptr, first);
  AcquireStack();
  EXPECT_EQ(first, SharedStack());
  EXPECT_EQ(base + 2, StackUserCount());
  ReleaseStack();
  EXPECT_EQ(first, SharedStack());
  ReleaseStack();
  EXPECT_EQ(base, StackUserCount());
  if (base == 0) {
    EXPECT_EQ(nullptr, SharedStack());
  }
}

TEST(SharedStack, AcquireAndReleaseFromManyThreads) {
  int32_t base = StackUserCount();
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  // Four threads each make 40 acquire and release pairs, 160 in all; any null SharedStack seen
  // between an acquire and its release is counted as missing.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        AcquireStack();
        TIdStack* stack = SharedStack();
        if (!stack)
          ++missing;
        else
          stack->HostToNetShort(1);
        ReleaseStack();
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(0, missing.load());
  EXPECT_EQ(base, StackUserCount());
}

} // namespace
