// Tests of the TCP connection over loopback: reading, closing, writing, buffered output, replies.
#include "LoopbackPair.h"

#include "net/IdIntercept.h"
#include "net/IdTCPConnection.h"
#include "rtl/Stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Listener is declared before Peer, so it exists when Peer connects to its port; SetUp then
// accepts that connection into Conn's socket handle.
class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override { Conn.SocketHandle().AcceptFrom(Listener.Id()); }

  TTestListener Listener;
  TTestPeer Peer{Listener.Port()};
  TIdTCPConnection Conn;
};

/// The peer receives exactly expected and nothing more for a moment.
void ExpectReceived(TTestPeer& peer, const std::string& expected) {
  // ReceiveCount takes exactly expected.size() bytes, and the short Receive that follows must get
  // nothing, so any extra byte fails.
  EXPECT_EQ(expected, peer.ReceiveCount(expected.size()));
  EXPECT_EQ("", peer.Receive(20));
}

// Builds deterministic test data; the i / 251 term shifts the 26-letter cycle so the data does not
// repeat every 26 bytes; for example i = 1 gives 'h' and i = 251 gives (1757 + 1) % 26 = 16, 'q'.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// With an empty terminator a line ends at LF and one CR just before it is dropped, so "abc\r\r\n"
// keeps one CR and a lone CR inside a line stays; other terminators split exactly at their text.
TEST_F(ConnectionTest, ReceiveLineSplitsAtTheTerminator) {
  struct Case {
    const char* Input;
    const char* Terminator;
    std::vector<std::string> Lines;
  } cases[] = {
      {"GET / HTTP/1.0\r\n", "", {"GET / HTTP/1.0"}},
      {"GET / HTTP/1.0\n", "", {"GET / HTTP/1.0"}},
      {"abc\r\r\n", "", {"abc\r"}},
      {"a.b.", ".", {"a", "b"}},
      {"x\r\ny\r\n", "\r\n", {"x", "y"}},
      {"one\rtwo\n", "", {"one\rtwo"}},
      {"\r\n\n", "", {"", ""}},
      {"aXYbXY", "XY", {"a", "b"}},
  };
  for (const Case& c : cases) {
    // Each case uses its own peer and connection so leftover input cannot carry over; InputSize of
    // 0 at the end shows every terminator was consumed.
    TTestPeer peer(Listener.Port());
    TIdTCPConnection conn;
    conn.SocketHandle().AcceptFrom(Listener.Id());
    peer.Send(c.Input);
    for (const std::string& line : c.Lines) {
      EXPECT_EQ(line, conn.ReceiveLine(c.Terminator, 2000)) << c.Input;
      EXPECT_FALSE(conn.LineTimedOut());
    }
    EXPECT_EQ(0, conn.InputSize()) << c.Input;
  }
}

TEST_F(ConnectionTest, ASecondBufferedLineNeedsNoSocket) {
  Peer.Send("one\r\ntwo\r\n");
  // Both lines arrive before the first is read.
  ASSERT_TRUE(Conn.SocketHandle().WaitReadable(2000));
  // WaitReadable plus a short sleep lets both lines arrive before the first read, so the second is
  // already buffered when the peer closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ("one", Conn.ReceiveLine());
  Peer.Close();
  EXPECT_EQ("two", Conn.ReceiveLine());
}

TEST_F(ConnectionTest, ReceiveLineTimesOutOnASilentPeer) {
  auto start = std::chrono::steady_clock::now();
  // The 100 ms limit returns an empty string with LineTimedOut set, but the connection stays open
  // and a later line is read normally, which clears the flag.
  EXPECT_EQ("", Conn.ReceiveLine("", 100));
  EXPECT_GE(MillisecondsSince(start), 90);
  EXPECT_TRUE(Conn.LineTimedOut());
  EXPECT_TRUE(Conn.IsConnected());
  Peer.Send("late\n");
  EXPECT_EQ("late", Conn.ReceiveLine("", 2000));
  EXPECT_FALSE(Conn.LineTimedOut());
}

TEST_F(ConnectionTest, AnUnterminatedLastLineIsNotReturned) {
  Peer.Send("abc");
  Peer.Close();
  // An unterminated rest after the close returns empty with LineTimedOut and keeps its 3 bytes
  // buffered; the next call throws EIdConnClosedGracefully.
  EXPECT_EQ("", Conn.ReceiveLine());
  EXPECT_TRUE(Conn.LineTimedOut());
  EXPECT_EQ(3, Conn.InputSize());
  EXPECT_THROW(Conn.ReceiveLine(), EIdConnClosedGracefully);
}

TEST_F(ConnectionTest, ALineBeyondTheBoundRaises) {
  EXPECT_EQ(65536, Conn.MaxLineLength());
  Conn.SetMaxLineLength(100);
  // The bound counts the line without its terminator: 100 characters pass with either CR LF or LF,
  // and 101 throw.
  std::string exact(100, 'x');
  Peer.Send(exact + "\r\n" + exact + "\n");
  EXPECT_EQ(exact, Conn.ReceiveLine());
  EXPECT_EQ(exact, Conn.ReceiveLine());
  Peer.Send(std::string(101, 'y') + "\n");
  EXPECT_THROW(Conn.ReceiveLine(), EIdMaxLineLengthExceeded);

  // A peer that never ends its line: the buffer stops at the bound plus one receive.
  TTestPeer flood(Listener.Port());
  TIdTCPConnection conn;
  conn.SocketHandle().AcceptFrom(Listener.Id());
  conn.SetMaxLineLength(1000);
  conn.SetRecvBufferSize(512);
  // The 20000 bytes are sent from another thread, since the connection reads only part of them
  // before it throws.
  std::thread sender([&] { flood.Send(std::string(20000, 'z')); });
  try {
    conn.ReceiveLine();
    ADD_FAILURE() << "no exception";
  } catch (const EIdTCPConnectionError& e) {
    EXPECT_NE(nullptr, dynamic_cast<const EIdMaxLineLengthExceeded*>(&e));
  }
  // The bound is 1000 plus one receive of 512, so at most 1512 bytes may be buffered.
  EXPECT_LE(conn.InputSize(), 1000 + 512);
  // The connection is closed before the join so the sender's remaining send can end.
  conn.CloseConnection();
  sender.join();
}

TEST_F(ConnectionTest, ReceiveInt32AndNonBlankLines) {
  Peer.Send(std::string("\x00\x00\x01\x02", 4));
  // True reads network order: bytes 00 00 01 02 give 0x0102 = 258; false takes the four bytes in
  // host order, as the raw copy of 258 shows.
  EXPECT_EQ(258, Conn.ReceiveInt32(true));
  int32_t raw = 258;
  Peer.Send(std::string(reinterpret_cast<const char*>(&raw), 4));
  EXPECT_EQ(258, Conn.ReceiveInt32(false));
  Peer.Send("\r\n  \r\n\t hello \r\n");
  // The empty line and the line of spaces are skipped, and the spaces and tab around hello are
  // trimmed.
  EXPECT_EQ("hello", Conn.ReceiveNonBlankLine());
}

TEST_F(ConnectionTest, ASCIIFilterClearsTheTopBitOfReceivedBytes) {
  Conn.SetASCIIFilter(true);
  Peer.Send("\xc1\x41\xff\n");
  // Each byte loses its top bit: 0xc1 becomes 0x41 'A', 0x41 stays 'A', and 0xff becomes 0x7f.
  EXPECT_EQ("AA\x7f", Conn.ReceiveLine());
}

TEST_F(ConnectionTest, TakeFromInputChecksTheBufferedCount) {
  Peer.Send("abcdef");
  // The six bytes may arrive in several parts, so filling repeats until all are buffered.
  while (Conn.InputSize() < 6)
    Conn.FillFromSocket(true, 2000, true);
  EXPECT_EQ("abc", Conn.TakeFromInput(3));
  try {
    // Only three bytes remain, so asking for four throws.
    Conn.TakeFromInput(4);
    ADD_FAILURE() << "no exception";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_EQ("Nicht gen\xfcgend Daten im Puffer.", e.Message);
  }
  Peer.Close(); // the fill sees the close; the buffered rest still comes
  EXPECT_EQ("def", Conn.ReceiveAvailable());
}

TEST_F(ConnectionTest, ReceiveIntoStreamUntilClose) {
  const std::string data = Pattern(70000);
  std::thread sender([&] {
    Peer.Send(data);
    Peer.Close();
  });
  TMemoryStream stream;
  // A count of -1 with true reads until the peer closes; 70000 bytes need many receives, and the
  // close leaves the connection disconnected.
  EXPECT_NO_THROW(Conn.ReceiveIntoStream(stream, -1, true));
  sender.join();
  EXPECT_EQ(data, stream.DataString());
  EXPECT_FALSE(Conn.IsConnected());
}

TEST_F(ConnectionTest, ReceiveIntoStreamWithACount) {
  const std::string data = Pattern(70000);
  std::thread sender([&] { Peer.Send(data + "rest\n"); });
  TMemoryStream stream;
  stream.WriteText("head");
  int32_t begins = 0, lastWork = 0;
  Conn.OnWorkBegin = [&](TComponent*, TWorkMode, int32_t max) {
    ++begins;
    EXPECT_EQ(70000, max);
  };
  Conn.OnWork = [&](TComponent*, TWorkMode, int32_t count) { lastWork = count; };
  // The data goes after the existing "head", OnWorkBegin fires once with the count as its maximum,
  // and reading stops at exactly 70000 bytes, so "rest" stays for ReceiveLine.
  Conn.ReceiveIntoStream(stream, 70000, false);
  sender.join();
  EXPECT_EQ("head" + data, stream.DataString());
  EXPECT_EQ(1, begins);
  EXPECT_LE(lastWork, 70000);
  EXPECT_EQ("rest", Conn.ReceiveLine());
}

TEST_F(ConnectionTest, ReceiveIntoStreamReadsALengthPrefix) {
  Peer.Send(std::string("\x00\x00\x00\x05", 4) + "hello" + std::string(4, '\0') + "after\n");
  TMemoryStream stream;
  // The defaults read a four-byte big-endian length first, so 5 gives "hello" and a length of 0
  // writes nothing, leaving the next line in place.
  Conn.ReceiveIntoStream(stream);
  EXPECT_EQ("hello", stream.DataString());
  TMemoryStream empty;
  Conn.ReceiveIntoStream(empty);
  EXPECT_EQ(0, empty.Size());
  EXPECT_EQ("after", Conn.ReceiveLine());
}

TEST_F(ConnectionTest, ReceiveIntoStreamRaisesWhenThePeerClosesEarly) {
  Peer.Send("abcd");
  Peer.Close();
  TMemoryStream stream;
  // Only 4 of the 10 bytes arrive before the close, so it throws after the stream has been sized
  // to 10 and filled with those 4.
  EXPECT_THROW(Conn.ReceiveIntoStream(stream, 10, false), EIdConnClosedGracefully);
  EXPECT_EQ(10, stream.Size()); // pre-sized
  EXPECT_EQ("abcd", stream.DataString().substr(0, 4));
}

TEST_F(ConnectionTest, AnAnnouncedCountDoesNotReserveMemoryUpFront) {
  // The announced count is the largest positive int32, yet only 10 bytes follow; the stream must
  // stay at or below 65536 bytes, so it grows with the data rather than with the announced count.
  Peer.Send(std::string("\x7f\xff\xff\xff", 4) + "0123456789");
  Peer.Close();
  TMemoryStream stream;
  EXPECT_THROW(Conn.ReceiveIntoStream(stream), EIdConnClosedGracefully);
  EXPECT_LE(stream.Size(), 65536);
  EXPECT_EQ("0123456789", stream.DataString().substr(0, 10));
}

TEST_F(ConnectionTest, ThePeersCloseClosesTheSocketWithEventsOnce) {
  std::vector<std::string> statuses;
  int disconnected = 0;
  Conn.OnStatus = [&](TComponent*, TIdStatus status, const std::string& text) {
    statuses.push_back(std::to_string(status) + " " + text);
  };
  Conn.OnDisconnected = [&](TComponent* sender) {
    EXPECT_EQ(&Conn, sender);
    ++disconnected;
  };
  Peer.Close();
  // FillFromSocket returns 0 on the peer's close and closes the socket itself, raising each status
  // and OnDisconnected once.
  EXPECT_EQ(0, Conn.FillFromSocket(false, 2000, true));
  EXPECT_TRUE(Conn.PeerClosed());
  EXPECT_FALSE(Conn.SocketHandle().IsOpen());
  std::vector<std::string> expected = {"3 Verbindung zu 127.0.0.1 wird getrennt.",
                                       "4 Nicht verbunden."};
  EXPECT_EQ(expected, statuses);
  EXPECT_EQ(1, disconnected);
  EXPECT_FALSE(Conn.IsConnected());
  // A later CloseConnection adds neither status nor event, and a further fill throws while
  // ReceiveAvailable gives an empty string.
  Conn.CloseConnection();
  EXPECT_EQ(2u, statuses.size());
  EXPECT_EQ(1, disconnected);
  EXPECT_THROW(Conn.FillFromSocket(true, 0, true), EIdConnClosedGracefully);
  EXPECT_EQ("", Conn.ReceiveAvailable());
}

TEST_F(ConnectionTest, ReceiveAllCollectsUntilClose) {
  const std::string data = Pattern(50000);
  std::thread sender([&] {
    Peer.Send(data);
    Peer.Close();
  });
  EXPECT_EQ(data, Conn.ReceiveAll());
  sender.join();
}

TEST_F(ConnectionTest, WritesReachThePeer) {
  Conn.SendLine("");
  Conn.SendText("");
  Conn.SendLine("hello");
  Conn.SendInt32(258, true);
  std::string bytes("xyz");
  Conn.SendRaw(bytes.data(), 0);
  // SendLine("") sends CR LF alone, while empty SendText and SendRaw with count 0 send nothing; 2
  // + 7 + 4 = 13 bytes are expected.
  ExpectReceived(Peer, std::string("\r\nhello\r\n\x00\x00\x01\x02", 13));
}

TEST_F(ConnectionTest, WritingToAClosedConnectionRaises) {
  Conn.CloseConnection();
  Conn.SendText(""); // empty text checks nothing
  // Text that is not empty on a closed connection throws.
  EXPECT_THROW(Conn.SendText("x"), EIdConnClosedGracefully);
}

TEST_F(ConnectionTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  Peer.Close();
  std::string chunk(65536, 'x');
  // Up to 200 writes of 64 KiB, about 13 MB, give the system room to report the gone peer; the
  // test expects an EIdException rather than the end of the process.
  EXPECT_THROW(
      {
        for (int i = 0; i < 200; ++i)
          Conn.SendText(chunk);
      },
      EIdException);
}

TEST_F(ConnectionTest, BufferedOutputLeavesAtTheEnd) {
  // -1 keeps everything until EndWriteBuffer, after which PendingOutput is null and writes go
  // straight to the socket.
  Conn.BeginWriteBuffer(-1);
  for (int i = 0; i < 5; ++i)
    Conn.SendLine("line " + std::to_string(i));
  EXPECT_EQ("", Peer.Receive(20));
  Conn.EndWriteBuffer();
  EXPECT_EQ(nullptr, Conn.PendingOutput());
  ExpectReceived(Peer, "line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\n");
  Conn.SendText("direct");
  ExpectReceived(Peer, "direct");
}

TEST_F(ConnectionTest, BufferedOutputFlushesByThreshold) {
  Conn.BeginWriteBuffer(1000);
  const std::string data = Pattern(5000);
  // With a threshold of 1000, the 5000 bytes send exactly 1000 and keep 4000.
  Conn.SendRaw(data.data(), 5000);
  ExpectReceived(Peer, data.substr(0, 1000));
  EXPECT_EQ(4000, Conn.PendingOutput()->Size());
  // Ten more bytes send another 1000, leaving 4000 + 10 - 1000 = 3010.
  Conn.SendRaw("0123456789", 10);
  ExpectReceived(Peer, data.substr(1000, 1000));
  EXPECT_EQ(3010, Conn.PendingOutput()->Size());
  Conn.FlushPendingOutput(10);
  ExpectReceived(Peer, data.substr(2000, 10));
  // Discarding drops the remaining 3000 bytes, so EndWriteBuffer has nothing to send.
  Conn.DiscardPendingOutput();
  Conn.EndWriteBuffer();
  EXPECT_EQ("", Peer.Receive(20));
}

TEST_F(ConnectionTest, SendStreamFromThePositionWithLength) {
  TMemoryStream stream;
  stream.WriteText("0123456789");
  stream.SetPosition(3);
  // From position 3 seven bytes remain, so the length prefix 00 00 00 07 comes first.
  Conn.SendStream(stream, false, true);
  ExpectReceived(Peer, std::string("\x00\x00\x00\x07", 4) + "3456789");

  Conn.SetSendBufferSize(3);
  // With true the whole stream is sent from its start, here in pieces of at most 3 bytes.
  Conn.SendStream(stream, true, false);
  ExpectReceived(Peer, "0123456789");

  std::vector<std::string> events;
  Conn.OnWorkBegin = [&](TComponent*, TWorkMode mode, int32_t max) {
    events.push_back("begin " + std::to_string(mode) + " " + std::to_string(max));
  };
  Conn.OnWorkEnd = [&](TComponent*, TWorkMode mode) {
    events.push_back("end " + std::to_string(mode));
  };
  TMemoryStream empty;
  Conn.SendStream(empty, true, false);
  // An empty stream still raises begin with a maximum of 0 and then end, but sends nothing.
  EXPECT_EQ((std::vector<std::string>{"begin 1 0", "end 1"}), events);
  EXPECT_EQ("", Peer.Receive(20));
}

TEST_F(ConnectionTest, SendStreamInsideBufferedWritingIsCollected) {
  TMemoryStream stream;
  stream.WriteText("body");
  Conn.BeginWriteBuffer(-1);
  Conn.SendLine("head");
  Conn.SendStream(stream, true, false);
  EXPECT_EQ("", Peer.Receive(20));
  Conn.EndWriteBuffer();
  // Inside buffered writing the stream joins the pending output after "head" and leaves only with
  // EndWriteBuffer.
  ExpectReceived(Peer, "head\r\nbody");
}

TEST_F(ConnectionTest, SendFileWithAndWithoutTheKernelTransfer) {
  const std::string data = Pattern(100000);
  const std::string path = testing::TempDir() + "hnet_sendfile.bin";
  {
    TFileStream file(path, TFileStream::Mode::Create);
    file.WriteText(data);
  }
  for (bool fast : {true, false}) {
    std::string received;
    // The reader runs on its own thread while SendFile sends all 100000 bytes, by either path.
    std::thread reader([&] { received = Peer.ReceiveCount(data.size()); });
    EXPECT_EQ(100000, Conn.SendFile(path, fast));
    reader.join();
    EXPECT_EQ(data, received) << fast;
  }
  // A missing file throws EFOpenError.
  EXPECT_THROW(Conn.SendFile(path + ".missing", false), EFOpenError);
  std::remove(path.c_str());
}

TEST_F(ConnectionTest, ReadReplyCodes) {
  struct Case {
    const char* Input;
    int16_t Code;
    const char* Last;
    int Lines;
  } cases[] = {
      {"250 OK\r\n", 250, "250 OK", 1},
      {"+OK ready\r\n", 1, "+OK ready", 1},
      {"+ok ready\r\n", 1, "+ok ready", 1},
      {"-ERR nope\r\n", 0, "-ERR nope", 1},
      {"xyz\r\n", 0, "xyz", 1},
      {"\r\n  \r\n 220 hi \r\n", 220, "220 hi", 1},
      {"220-a\r\n220-b\r\n220 c\r\n", 220, "220 c", 3},
      {"220-a\r\nmiddle line\r\n220 end\r\n", 220, "220 end", 3},
      {"220-a\r\nab\r\n", 0, "ab", 2},
  };
  // All cases run in sequence on one connection, so each reply must be consumed entirely; "+OK" in
  // any case gives 1, "-ERR" and text without a number give 0, blank lines before a reply are
  // skipped, and "220-" lines continue up to "220 ".
  for (const Case& c : cases) {
    Peer.Send(c.Input);
    EXPECT_EQ(c.Code, Conn.ReadReply()) << c.Input;
    EXPECT_EQ(c.Code, Conn.LastReplyCode());
    EXPECT_EQ(c.Last, Conn.LastReplyLine());
    EXPECT_EQ(c.Lines, Conn.ReplyLines().Count());
  }
}

TEST_F(ConnectionTest, ReplyCodesOutsideTheAllowedListRaise) {
  Peer.Send("550 nope\r\n");
  try {
    // 550 is not in the allowed list, so it throws EIdProtocolReplyError with the code and the
    // last line.
    Conn.ReadReply({200, 250});
    ADD_FAILURE() << "no exception";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(550, e.ReplyCode);
    EXPECT_EQ("550 nope", e.Message);
  }
  EXPECT_THROW(Conn.RaiseWithReplyText<EIdNoDataToRead>(), EIdNoDataToRead);
  Peer.Send("250 fine\r\n");
  // An empty command sends nothing and only reads the reply; "NOOP" is sent with CR LF.
  EXPECT_EQ(250, Conn.SendCommand("", {200, 250}));
  EXPECT_EQ("", Peer.Receive(20));
  Peer.Send("200 yes\r\n");
  EXPECT_EQ(200, Conn.SendCommand("NOOP"));
  ExpectReceived(Peer, "NOOP\r\n");
}

TEST_F(ConnectionTest, CloseFromAnotherThreadEndsABlockedReceiveLine) {
  for (int round = 0; round < 10; ++round) {
    TTestPeer peer(Listener.Port());
    TIdTCPConnection conn;
    conn.SocketHandle().AcceptFrom(Listener.Id());
    std::atomic<int> disconnected{0};
    conn.OnDisconnected = [&](TComponent*) { ++disconnected; };
    std::atomic<bool> started{false};
    std::thread owner([&] {
      started = true;
      EXPECT_THROW(conn.ReceiveLine(), EIdConnClosedGracefully);
      // The owner's own close after the other thread's: nothing more happens.
      conn.CloseConnection();
      EXPECT_FALSE(conn.IsConnected());
    });
    while (!started)
      std::this_thread::yield();
    // Rounds divisible by 3 close without a pause, so the close may come before the read has begun
    // blocking.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 20));
    auto start = std::chrono::steady_clock::now();
    // Closing from this thread must end the blocked read within 2 s, with one OnDisconnected for
    // both closes, and the peer sees the close without data.
    conn.CloseSocketAndNotify();
    owner.join();
    EXPECT_LT(MillisecondsSince(start), 2000);
    EXPECT_EQ(1, disconnected.load());
    EXPECT_EQ("", peer.ReceiveUntilClosed());
  }
}

TEST_F(ConnectionTest, ClosesRacingFromTwoThreadsNotifyOnce) {
  for (int round = 0; round < 20; ++round) {
    TTestPeer peer(Listener.Port());
    TIdTCPConnection conn;
    conn.SocketHandle().AcceptFrom(Listener.Id());
    std::atomic<int> disconnected{0};
    conn.OnDisconnected = [&](TComponent*) { ++disconnected; };
    // Both threads close at once, and OnDisconnected must still fire only once.
    std::thread other([&] { conn.CloseSocketAndNotify(); });
    conn.CloseConnection();
    other.join();
    EXPECT_EQ(1, disconnected.load());
    EXPECT_FALSE(conn.IsConnected());
  }
}

// Records the bytes going each way and counts DetachSocket calls before passing each on to the
// base class.
class TRecordingIntercept : public TIdConnectionIntercept {
public:
  using TIdConnectionIntercept::TIdConnectionIntercept;
  void DataReceived(const void* bytes, int32_t count) override {
    Received.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  }
  void DataSent(const void* bytes, int32_t count) override {
    Sent.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  }
  void DetachSocket() override {
    ++Detached;
    TIdConnectionIntercept::DetachSocket();
  }
  std::string Received, Sent;
  int Detached = 0;
};

TEST_F(ConnectionTest, InterceptSeesTheTraffic) {
  try {
    // Enabling without an intercept throws.
    Conn.SetInterceptEnabled(true);
    ADD_FAILURE() << "no exception";
  } catch (const EIdInterceptPropIsNil& e) {
    EXPECT_EQ("InterceptEnabled darf nicht auf true gesetzt sein, wenn Intercept nil ist.",
              e.Message);
  }
  auto intercept = std::make_unique<TRecordingIntercept>();
  int connects = 0;
  intercept->OnConnect = [&](TComponent* sender) {
    EXPECT_EQ(intercept.get(), sender);
    ++connects;
  };
  // Attaching fires OnConnect once.
  intercept->AttachSocket(&Conn.SocketHandle());
  EXPECT_EQ(&Conn.SocketHandle(), intercept->AttachedSocket());
  EXPECT_EQ(1, connects);
  Conn.SetIntercept(intercept.get());
  Conn.SetInterceptEnabled(true);
  Peer.Send("in\n");
  EXPECT_EQ("in", Conn.ReceiveLine());
  Conn.SendText("out");
  // The intercept sees raw bytes, so the received text keeps its LF.
  EXPECT_EQ("in\n", intercept->Received);
  EXPECT_EQ("out", intercept->Sent);
  Conn.CloseConnection();
  // CloseConnection detaches the intercept once.
  EXPECT_EQ(1, intercept->Detached);
  EXPECT_EQ(nullptr, intercept->AttachedSocket());
  intercept.reset(); // the connection forgets it
  EXPECT_EQ(nullptr, Conn.Intercept());
  EXPECT_FALSE(Conn.InterceptEnabled());
}

// A server stopping closes every connection from its own thread while the
// peer may be closing the same one: the intercept hears of each close in turn
// (the thread sanitizer preset sees any overlap).
TEST_F(ConnectionTest, ClosesFromTwoThreadsDetachTheInterceptInTurn) {
  // Each CloseConnection detaches, so two closes give a count of 2.
  TRecordingIntercept intercept;
  intercept.AttachSocket(&Conn.SocketHandle());
  Conn.SetIntercept(&intercept);
  Conn.SetInterceptEnabled(true);
  std::atomic<bool> go{false};
  auto close = [&] {
    while (!go.load())
      std::this_thread::yield();
    Conn.CloseConnection();
  };
  std::thread server(close), peer(close);
  go = true;
  server.join();
  peer.join();
  EXPECT_EQ(2, intercept.Detached);
  EXPECT_EQ(nullptr, intercept.AttachedSocket());
  EXPECT_FALSE(Conn.SocketHandle().IsOpen());
  // The intercept is a local here, so it is unhooked explicitly before it goes out of scope.
  Conn.SetInterceptEnabled(false);
  Conn.SetIntercept(nullptr);
}

TEST(Buffer, RemoveFrontKeepsTheRest) {
  TIdBuffer buffer;
  buffer.Append("abcdef", 6);
  buffer.RemoveFront(2);
  EXPECT_EQ("cdef", buffer.DataString());
  // Asking for 5 of the 4 remaining bytes throws and leaves the content as it was, as the
  // following append shows.
  EXPECT_THROW(buffer.RemoveFront(5), EIdNotEnoughDataInBuffer);
  buffer.Append("g", 1);
  EXPECT_EQ("cdefg", buffer.DataString());
  buffer.RemoveFront(5);
  EXPECT_EQ(0, buffer.Size());
}

} // namespace
