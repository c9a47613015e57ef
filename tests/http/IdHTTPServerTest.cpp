// Tests of the HTTP server over real loopback connections: the exact bytes of
// responses, request parsing, sessions and the bounds on requests.
#include "http/IdHTTPServer.h"

#include "HttpTestClient.h"
#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the handler saw of one request, copied on the peer thread.
struct SeenRequest {
  // Copies of the request's fields, taken inside the handler, so that tests can inspect them after
  // the request has been served.
  std::string Method, ResourcePath, ProtocolVersion, RawParams, Host, PeerAddress;
  std::string CredentialUser, CredentialPassword;
  bool HasCredentials = false;
  std::vector<std::string> DecodedParams, Headers;
  std::vector<std::pair<std::string, std::string>> Cookies;
  bool HasSession = false;
  std::string SessionId;
};

// The fixture has one loopback binding on port 0, so the system picks a free port, which Start
// reads back after activation. Each test swaps the handler under Lock and inspects the last
// request seen.
class HTTPServerTest : public ::testing::Test {
protected:
  using Handler = std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

  HTTPServerTest() {
    Server.SetTerminateWaitTime(2000);
    TIdSocketHandle* binding = Server.Bindings().AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    // Counts the call and snapshots the request before the handler runs, so Seen holds what the
    // handler got even if it throws. The handler is copied out under Lock and called outside it,
    // so a slow or throwing handler never holds the lock that CallCount and LastSeen need.
    Server.OnCommandGet = [this](TIdPeerThread* thread, TIdHTTPRequestInfo* request,
                                 TIdHTTPResponseInfo* response) {
      // ASSERT works here because the lambda returns void; a null peer thread ends this call
      // before the count rises.
      ASSERT_NE(thread, nullptr);
      Handler handler;
      {
        std::lock_guard<std::mutex> g(Lock);
        ++Calls;
        Seen = Capture(*request);
        handler = CurrentHandler;
      }
      if (handler)
        handler(*request, *response);
    };
  }

  // Members are destroyed only after this body, so stopping here lets the peers finish while Lock,
  // the handler and Seen still exist.
  ~HTTPServerTest() override { Server.SetActive(false); }

  static SeenRequest Capture(TIdHTTPRequestInfo& r) {
    SeenRequest s;
    s.Method = r.Method();
    s.ResourcePath = r.ResourcePath();
    s.ProtocolVersion = r.ProtocolVersion();
    s.RawParams = r.RawParams();
    s.Host = r.Host();
    s.PeerAddress = r.PeerAddress();
    s.CredentialUser = r.CredentialUser();
    s.CredentialPassword = r.CredentialPassword();
    s.HasCredentials = r.HasCredentials();
    s.DecodedParams.assign(r.DecodedParams().begin(), r.DecodedParams().end());
    s.Headers.assign(r.Headers().begin(), r.Headers().end());
    // Cookies are read by index into name and value pairs.
    for (int i = 0; i < r.ReceivedCookies().Count(); ++i)
      s.Cookies.emplace_back(r.ReceivedCookies().CookieAt(i)->Name,
                             r.ReceivedCookies().CookieAt(i)->Value);
    s.HasSession = r.Session() != nullptr;
    if (r.Session())
      s.SessionId = r.Session()->Identifier();
    return s;
  }

  int32_t Start() {
    Server.SetActive(true);
    // The port is read after activation because binding 0 asked for port 0. Each restart may get a
    // different port, which is why tests reassign Port.
    return Server.Bindings().BindingAt(0)->Port();
  }

  void Handle(Handler handler) {
    std::lock_guard<std::mutex> g(Lock);
    CurrentHandler = std::move(handler);
  }
  int CallCount() {
    std::lock_guard<std::mutex> g(Lock);
    return Calls;
  }
  // The server closes a connection whose client has closed before it calls
  // the handler, so the client's view of the close does not order the call.
  bool WaitForCalls(int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (CallCount() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exact equality, so an extra call also fails the wait.
    return CallCount() == count;
  }
  SeenRequest LastSeen() {
    std::lock_guard<std::mutex> g(Lock);
    return Seen;
  }

  // One request on a new connection; expects the server to close it.
  std::string Request(std::string_view bytes, bool shutdownSend = false) {
    // shutdownSend half-closes the client's sending side, which is how a body without a length
    // reaches its end. The reply is then read until the server closes.
    HttpTestClient client(Port);
    client.Send(bytes);
    if (shutdownSend)
      client.ShutdownSend();
    std::string response = client.ReadUntilClosed();
    EXPECT_TRUE(client.Closed()) << "server did not close: " << bytes.substr(0, 60);
    return response;
  }

  std::mutex Lock;
  Handler CurrentHandler; // guarded by Lock
  int Calls = 0;          // guarded by Lock
  SeenRequest Seen;       // guarded by Lock
  int32_t Port = 0;
  // Declared last, destroyed first: its peers use the members above.
  TIdHTTPServer Server;
};

// Every default response starts with this status line and Server header. Handlers that add their
// own header lines shift the Server line, so those cases spell the whole response out.
const std::string kHead200 = "HTTP/1.1 200 OK\r\nServer: Kelvimoran/1.0\r\n";

// --- responses, byte for byte --------------------------------------------------

TEST_F(HTTPServerTest, ResponsesAreWrittenByteForByte) {
  // Each case runs on a fresh connection after the handler is swapped; a null Setup leaves no
  // handler, so the server sends its defaults. Content-Length appears only once body text or a
  // stream is set, and every case ends its header with Connection: close.
  Port = Start();
  const struct {
    const char* Name;
    Handler Setup;
    std::string Expected;
  } cases[] = {
      {"nothing set: header only, no length, no body", nullptr,
       kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\n"},
      {"body text",
       [](auto&, auto& w) {
         w.SetMediaType("text/plain");
         w.SetBodyText("hello");
       },
       kHead200 +
           "Content-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"text wins over stream",
       [](auto&, auto& w) {
         // With both set, the text is sent and its 5 bytes set the length; the stream's bytes
         // never appear.
         w.SetBodyText("12345");
         auto s = std::make_unique<TMemoryStream>();
         s->WriteText("stream-bytes");
         w.SetBodyStream(std::move(s));
       },
       kHead200 + "Content-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345"},
      {"stream left at its end is sent whole",
       [](auto&, auto& w) {
         w.SetMediaType("image/gif");
         auto s = std::make_unique<TMemoryStream>();
         // The literal holds a NUL, so its length 5 is given explicitly. WriteText leaves the
         // stream at its end, yet all five bytes are sent, so the server sends from the stream's
         // start.
         s->WriteText(std::string("GIF\0\xff", 5));
         w.SetBodyStream(std::move(s));
       },
       kHead200 + "Content-Type: image/gif\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" +
           std::string("GIF\0\xff", 5)},
      {"empty stream announces 0",
       [](auto&, auto& w) { w.SetBodyStream(std::make_unique<TMemoryStream>()); },
       kHead200 + "Content-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no server header", [](auto&, auto& w) { w.SetServerHeader(""); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"},
      {"realm turns any status into 401",
       [](auto&, auto& w) {
         // Setting a basic realm overrides the status chosen here: the response becomes 401 with a
         // WWW-Authenticate line naming the realm.
         w.SetStatus(200);
         w.SetBasicRealm("x");
       },
       "HTTP/1.1 401 Nicht autorisiert\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\nWWW-Authenticate: Basic realm=\"x\"\r\nConnection: close\r\n\r\n"},
      {"own lines keep their place; Content-Type takes MediaType",
       [](auto&, auto& w) {
         w.Headers().Add("X-First: 1");
         // Header names match regardless of case. This lower-case Content-Type line is replaced in
         // place by the media type, so it stays after X-First and before the lines the server
         // adds.
         w.Headers().Add("content-type: old");
         w.SetMediaType("text/css");
         w.SetBodyText("b");
       },
       "HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Type: text/css\r\nServer: "
       "Kelvimoran/1.0\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb"},
      {"a handler's keep-alive is corrected: the connection closes",
       [](auto&, auto& w) { w.Headers().Add("Connection: keep-alive"); },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\n\r\n"},
      {"Set-Cookie lines come first",
       [](auto&, auto& w) {
         TIdCookie* a = w.OutgoingCookies().AddCookie();
         a->Name = "a";
         a->Value = "1";
         TIdCookie* b = w.OutgoingCookies().AddCookie();
         b->Name = "b";
         b->Value = "2";
         b->Path = "/";
         // Cookie a has no MaxAge and gets no Max-Age attribute, while b's zero is written as
         // Max-Age=0, so zero and unset differ.
         b->MaxAge = 0;
         b->Secure = true;
       },
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Version=\"1\"\r\nSet-Cookie: b=2; Version=\"1\"; "
       "Path=/; Max-Age=0; Secure\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\nConnection: close\r\n\r\n"},
      {"length set by the handler is used unchanged",
       [](auto&, auto& w) {
         // An explicit length is sent as is, even though only 3 body bytes follow.
         w.SetBodyLength(99);
         w.SetBodyText("abc");
       },
       kHead200 + "Content-Type: text/html\r\nContent-Length: 99\r\nConnection: close\r\n\r\nabc"},
      {"status with its table text; unknown code", [](auto&, auto& w) { w.SetStatus(402); },
       "HTTP/1.1 402 Unbekannter Antwort-Code\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\nConnection: close\r\n\r\n"},
      {"German text in Windows-1252", [](auto&, auto& w) { w.SetStatus(205); },
       "HTTP/1.1 205 Inhalt zur\xfc"
       "cksetzen\r\nServer: Kelvimoran/1.0\r\nContent-Type: text/html\r\nConnection: "
       "close\r\n\r\n"},
      {"handler's own status text",
       [](auto&, auto& w) {
         w.SetStatus(404);
         w.SetStatusText("Weg");
       },
       "HTTP/1.1 404 Weg\r\nServer: Kelvimoran/1.0\r\nContent-Type: text/html\r\nConnection: "
       "close\r\n\r\n"},
      {"default page after the handler wrote the header",
       [](auto&, auto& w) {
         w.SetStatus(404);
         // After the handler has sent the header itself, SendBody with no body set writes a
         // default page built from the status code and text, with no Content-Length.
         w.SendHeader();
         w.SendBody();
       },
       "HTTP/1.1 404 Nicht gefunden\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\nConnection: close\r\n\r\n<HTML><BODY><B>404 Nicht "
       "gefunden</B></BODY></HTML>\r\n"},
      {"handler error: 500 with its message",
       [](auto&, auto& w) {
         w.SetBodyText("lost");
         // A library exception replaces the response with status 500 and the exception message as
         // body, with its length of 6. The body text set before the throw is dropped.
         throw EIdException("kaputt");
       },
       "HTTP/1.1 500 Interner Server-Fehler\r\nServer: Kelvimoran/1.0\r\nContent-Type: "
       "text/html\r\nContent-Length: 6\r\nConnection: close\r\n\r\nkaputt"},
      {"handler error after the header: only the message follows",
       [](auto&, auto& w) {
         w.SendHeader();
         // The second SendHeader throws. With the header already out, the error message is
         // appended as the body, with no status change and no length.
         w.SendHeader();
       },
       kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\nDer Header wurde bereits "
                  "geschrieben."},
  };
  for (const auto& c : cases) {
    Handle(c.Setup);
    // Each case must end with the server closing the connection.
    EXPECT_EQ(Request("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), c.Expected) << c.Name;
  }
}

TEST_F(HTTPServerTest, ServerSoftwareReplacesTheServerHeaderWhenNotBlank) {
  // A server software name made only of blanks is ignored, and the default Server header stays.
  Server.SetServerSoftware("  ");
  Port = Start();
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"),
            kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\n");
  Server.SetActive(false);
  // A non-blank name replaces the Server header verbatim, spaces included, hence two spaces after
  // the colon.
  Server.SetServerSoftware(" Other/2 ");
  Port = Start();
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nServer:  Other/2 \r\nContent-Type: text/html\r\nConnection: "
            "close\r\n\r\n");
}

TEST_F(HTTPServerTest, HeadAndPostGetTheSameBytesAsGet) {
  Port = Start();
  // HEAD gets the body as well, and a POST body with a Content-Length shows up as RawParams.
  Handle([](auto&, auto& w) {
    w.SetMediaType("image/gif");
    auto s = std::make_unique<TMemoryStream>();
    s->WriteText("GIF89a");
    w.SetBodyStream(std::move(s));
  });
  const std::string expected =
      kHead200 + "Content-Type: image/gif\r\nContent-Length: 6\r\nConnection: close\r\n\r\nGIF89a";
  EXPECT_EQ(Request("GET /x HTTP/1.1\r\n\r\n"), expected);
  EXPECT_EQ(Request("HEAD /x HTTP/1.1\r\n\r\n"), expected);
  EXPECT_EQ(Request("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"), expected);
  EXPECT_EQ(LastSeen().RawParams, "body");
}

TEST_F(HTTPServerTest, ErrorsOutsideTheExceptionTreeGetNoResponse) {
  Port = Start();
  // An exception not derived from the library's exception type gets no error response. The handler
  // ran once, then the connection closed with nothing written.
  Handle([](auto&, auto&) { throw std::runtime_error("not ours"); });
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(CallCount(), 1);
}

TEST_F(HTTPServerTest, LargeStreamBodyArrivesWhole) {
  Port = Start();
  // Byte i holds i × 7 truncated to a char, so the body contains NULs and every byte value. A 1.0
  // request still gets an HTTP/1.1 status line.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  Handle([&big](auto&, auto& w) {
    auto s = std::make_unique<TMemoryStream>();
    s->WriteText(big);
    w.SetBodyStream(std::move(s));
  });
  EXPECT_EQ(Request("GET / HTTP/1.0\r\n\r\n"),
            kHead200 +
                "Content-Type: text/html\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" +
                big);
}

TEST_F(HTTPServerTest, SendFileResponseSendsTheFileWithItsTypeAndSize) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "kv_http_send_file_test.gif").string();
  // An 8-byte prefix containing a NUL, plus 70,000 filler bytes, makes 70,008. That is both the
  // expected Content-Length and the count SendFileResponse returns.
  const std::string content = std::string("GIF89a\0\x01", 8) + std::string(70000, 'q');
  {
    TFileStream file(path, TFileStream::Mode::Create);
    file.WriteText(content);
  }
  // Atomic because the peer thread writes it and the test thread reads it; -1 marks a handler that
  // never ran.
  std::atomic<int32_t> sent{-1};
  Server.OnCommandGet = [&](TIdPeerThread* thread, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* w) {
    // With an empty media type, SendFileResponse takes the type for the file from the MIME table.
    w->SetMediaType("");
    sent = Server.SendFileResponse(thread, w, path);
  };
  Port = Start();
  // The expected type comes from the same table, so the test does not depend on the table's
  // mapping.
  const std::string type = Server.MimeTable().TypeOfFile(path);
  EXPECT_EQ(Request("GET /f HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nServer: Kelvimoran/1.0\r\nContent-Type: " + type +
                "\r\nContent-Length: 70008\r\nConnection: close\r\n\r\n" + content);
  EXPECT_EQ(sent.load(), 70008);
  // A media type set by the handler stays.
  Server.SetActive(false);
  Server.OnCommandGet = [&](TIdPeerThread* thread, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* w) {
    w->SetMediaType("application/x-test");
    Server.SendFileResponse(thread, w, path);
  };
  Port = Start();
  // The first 80 bytes cover the status, Server and Content-Type lines, which is enough to show
  // that the handler's type was kept.
  EXPECT_EQ(Request("GET /f HTTP/1.1\r\n\r\n").substr(0, 80),
            ("HTTP/1.1 200 OK\r\nServer: Kelvimoran/1.0\r\nContent-Type: application/x-test\r\n"
             "Content-Length: 70008\r\nConnection: close\r\n\r\n" +
             content)
                .substr(0, 80));
  std::filesystem::remove(path);
}

// --- request parsing -----------------------------------------------------------

TEST_F(HTTPServerTest, RequestLineAndTargetParsing) {
  // Method names are upper-cased and bare LF line ends are accepted. The target may contain
  // spaces. An absolute URI yields its path and its host without the port, and a Host header
  // overrides that host. Backslashes become slashes, a fragment is dropped and only the first ?
  // splits off the query. Leading blanks of the Host value are trimmed, and a non-numeric
  // Content-Length on a GET is ignored.
  Port = Start();
  const struct {
    std::string Request;
    std::string Method, ResourcePath, Version, RawParams, Host;
  } cases[] = {
      {"GET /a/b.gif?x=1 HTTP/1.0\r\n\r\n", "GET", "/a/b.gif", "HTTP/1.0", "x=1", ""},
      {"get / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1", "", ""},
      {"hEaD /x HTTP/1.1\n\n", "HEAD", "/x", "HTTP/1.1", "", ""},
      {"GET /index.html\r\n\r\n", "GET", "/", "/index.html", "", ""},
      {"GET /my file.gif HTTP/1.1\r\n\r\n", "GET", "/my file.gif", "HTTP/1.1", "", ""},
      {"GET * HTTP/1.1\r\n\r\n", "GET", "*", "HTTP/1.1", "", ""},
      {"GET http://alpha:8080/x.gif HTTP/1.1\r\n\r\n", "GET", "/x.gif", "HTTP/1.1", "", "alpha"},
      {"GET http://alpha/x.gif HTTP/1.1\r\nHost: beta\r\n\r\n", "GET", "/x.gif", "HTTP/1.1", "",
       "beta"},
      {"GET \\a\\b.gif#top HTTP/1.1\r\nhost:   h \r\n\r\n", "GET", "/a/b.gif", "HTTP/1.1", "",
       "h "},
      {"GET /q?a=1&b=2?c HTTP/1.1\r\n\r\n", "GET", "/q", "HTTP/1.1", "a=1&b=2?c", ""},
      {"GET /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "GET", "/x", "HTTP/1.1", "", ""},
  };
  for (const auto& c : cases) {
    const std::string response = Request(c.Request);
    EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.Request;
    const SeenRequest seen = LastSeen();
    EXPECT_EQ(seen.Method, c.Method) << c.Request;
    EXPECT_EQ(seen.ResourcePath, c.ResourcePath) << c.Request;
    EXPECT_EQ(seen.ProtocolVersion, c.Version) << c.Request;
    EXPECT_EQ(seen.RawParams, c.RawParams) << c.Request;
    EXPECT_EQ(seen.Host, c.Host) << c.Request;
    // Every connection comes from loopback, so the peer address is fixed.
    EXPECT_EQ(seen.PeerAddress, "127.0.0.1");
  }
  // One handler call per case: no request was rejected or served twice.
  EXPECT_EQ(CallCount(), static_cast<int>(std::size(cases)));
}

TEST_F(HTTPServerTest, HeadersParametersAndCookies) {
  Port = Start();
  // Two Cookie lines, one in lower case, both feed the cookie list. A quoted value keeps its
  // semicolon and loses its quotes.
  Request("GET /p?a=1&b=%41+c HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"x;y\"\r\nX: 1\r\n"
          "cookie: c=3\r\n\r\n");
  SeenRequest seen = LastSeen();
  EXPECT_EQ(seen.DecodedParams, (std::vector<std::string>{"a=1", "b=A c"}));
  // The header list ends with an empty entry for the blank line that closed the block.
  EXPECT_EQ(seen.Headers, (std::vector<std::string>{"Host: h", "Cookie: a=1; b=\"x;y\"", "X: 1",
                                                    "cookie: c=3", ""}));
  EXPECT_EQ(seen.Cookies, (std::vector<std::pair<std::string, std::string>>{
                              {"a", "1"}, {"b", "x;y"}, {"c", "3"}}));

  // A POST body and the query are joined with CR LF and split only at "&".
  Request("POST /f?b=2 HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
  // The body comes first, then CR LF, then the query. Because CR LF is not a separator, the result
  // is one parameter.
  seen = LastSeen();
  EXPECT_EQ(seen.RawParams, "a=1\r\nb=2");
  EXPECT_EQ(seen.DecodedParams, std::vector<std::string>{"a=1\r\nb=2"});

  // With ParseParams off nothing is decoded.
  Server.SetActive(false);
  // With decoding off, the query still reaches RawParams but DecodedParams stays empty.
  Server.SetParseParams(false);
  Port = Start();
  Request("GET /p?a=1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(LastSeen().DecodedParams.empty());
  EXPECT_EQ(LastSeen().RawParams, "a=1");
}

TEST_F(HTTPServerTest, PostWithoutLengthIsReadUntilTheClientCloses) {
  Port = Start();
  // The client's close also ends the connection, so the response cannot be
  // delivered any more; the handler has seen the whole body.
  Request("POST /p HTTP/1.1\r\n\r\nx=1&y=2", true);
  // WaitForCalls is needed because this exchange is ended by the client's close, not by a
  // response.
  EXPECT_TRUE(WaitForCalls(1));
  EXPECT_EQ(LastSeen().RawParams, "x=1&y=2");
  EXPECT_EQ(LastSeen().DecodedParams, (std::vector<std::string>{"x=1", "y=2"}));
  // A length that is no number counts as absent.
  Request("POST /p HTTP/1.1\r\nContent-Length: many\r\n\r\nabc", true);
  EXPECT_TRUE(WaitForCalls(2));
  EXPECT_EQ(LastSeen().RawParams, "abc");
}

TEST_F(HTTPServerTest, BasicCredentials) {
  Port = Start();
  // The scheme name matches in any case. The password is everything after the first colon, and
  // text without a colon is all user. Padding is optional. Basic alone still counts as
  // credentials, with both parts empty.
  const struct {
    std::string Authorization;
    std::string User, Password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", "user", "pass"}, // user:pass
      {"basic YTpiOmM=", "a", "b:c"},         // a:b:c, scheme in other case
      {"BASIC bm9jb2xvbg", "nocolon", ""},    // nocolon, unpadded
      {"Basic", "", ""},                      // no credentials text at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Request("GET / HTTP/1.1\r\nAuthorization: " + c.Authorization + "\r\n\r\n").substr(0, 17),
        "HTTP/1.1 200 OK\r\n");
    const SeenRequest seen = LastSeen();
    EXPECT_TRUE(seen.HasCredentials) << c.Authorization;
    EXPECT_EQ(seen.CredentialUser, c.User) << c.Authorization;
    EXPECT_EQ(seen.CredentialPassword, c.Password) << c.Authorization;
  }
  Request("GET / HTTP/1.1\r\n\r\n");
  // Without an Authorization line there are no credentials.
  EXPECT_FALSE(LastSeen().HasCredentials);
}

TEST_F(HTTPServerTest, RequestsClosedWithoutResponseOrHandler) {
  Port = Start();
  // Each of these is closed without a response and without calling OnCommandGet. The causes are no
  // space after the method, a scheme other than Basic, text that is not Base64, and methods other
  // than GET, HEAD and POST while no OnCommandOther is set. The last request announces 10 body
  // bytes but sends 3.
  const char* requests[] = {
      "GET\r\n\r\n",                                          // no space at all
      "GET / HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n",  // unsupported scheme
      "GET / HTTP/1.1\r\nAuthorization: Basic YW Jj\r\n\r\n", // not Base64
      "OPTIONS * HTTP/1.1\r\n\r\n",                           // other method, no handler
      "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",      // other method, no handler
      "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",      // body cut short
  };
  for (const char* r : requests) {
    HttpTestClient client(Port);
    client.Send(r);
    // Only the short body needs the half-close, so the server sees the end of input instead of
    // waiting for the other 7 bytes.
    if (std::string(r).find("Content-Length: 10") != std::string::npos)
      client.ShutdownSend();
    EXPECT_EQ(client.ReadUntilClosed(), "") << r;
    EXPECT_TRUE(client.Closed()) << r;
  }
  EXPECT_EQ(CallCount(), 0);
}

TEST_F(HTTPServerTest, OtherMethodsGoToOnCommandOther) {
  std::mutex lock;
  std::vector<std::vector<std::string>> calls;
  // Records what OnCommandOther receives: the upper-cased method, the target with its spaces and
  // the version. The server writes nothing for these, so each response is empty.
  Server.OnCommandOther = [&](TIdPeerThread*, const std::string& command, const std::string& data,
                              const std::string& version) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back({command, data, version});
  };
  Port = Start();
  EXPECT_EQ(Request("options * HTTP/1.1\r\nX: y\r\n\r\n"), "");
  EXPECT_EQ(Request("DELETE /a b HTTP/1.0\r\n\r\n"), "");
  // Without OnCommandGet, GET goes there too.
  Server.SetActive(false);
  // With OnCommandGet cleared, GET is routed to OnCommandOther as well.
  Server.OnCommandGet = nullptr;
  Port = Start();
  EXPECT_EQ(Request("GET /g HTTP/1.1\r\n\r\n"), "");
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"OPTIONS", "*", "HTTP/1.1"},
                                                          {"DELETE", "/a b", "HTTP/1.0"},
                                                          {"GET", "/g", "HTTP/1.1"}}));
  // OnCommandGet was never called, not even before it was cleared.
  EXPECT_EQ(CallCount(), 0);
}

TEST_F(HTTPServerTest, ManyClientsAtOnce) {
  Port = Start();
  // The body echoes the path, so a response that crossed over to another connection would not
  // match.
  Handle([](auto& r, auto& w) { w.SetBodyText("path=" + r.ResourcePath()); });
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  // 16 client threads send 8 sequential requests each, and every reply must equal the exact
  // expected bytes.
  for (int t = 0; t < 16; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        const std::string body = "path=" + path;
        const std::string expected =
            kHead200 + "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        if (Exchange(Port, "GET " + path + " HTTP/1.1\r\n\r\n") == expected)
          good.fetch_add(1);
      }
    });
  for (auto& c : clients)
    c.join();
  // All 16 × 8 = 128 exchanges must succeed.
  EXPECT_EQ(good.load(), 16 * 8);
}

// --- sessions --------------------------------------------------------------------

TEST_F(HTTPServerTest, SessionsStartAreFoundAndEndWithTheServer) {
  std::mutex lock;
  std::vector<std::string> started, ended;
  Server.OnSessionStart = [&](TIdHTTPSession* s) {
    std::lock_guard<std::mutex> g(lock);
    started.push_back(s->Identifier());
  };
  Server.OnSessionEnd = [&](TIdHTTPSession* s) {
    std::lock_guard<std::mutex> g(lock);
    ended.push_back(s->Identifier());
  };
  // The timeout of 60000 appears in the cookie as Max-Age=60, so the timeout counts milliseconds
  // and Max-Age counts seconds.
  Server.SetSessionState(true);
  Server.SetAutoStartSession(true);
  Server.SetSessionTimeOut(60000);
  Port = Start();
  // Session state cannot be switched while the server is active.
  EXPECT_THROW(Server.SetSessionState(false), EIdHTTPCannotSwitchSessionStateWhenActive);

  const std::string first = Request("GET / HTTP/1.1\r\n\r\n");
  SeenRequest seen = LastSeen();
  ASSERT_TRUE(seen.HasSession);
  const std::string id = seen.SessionId;
  ASSERT_EQ(id.size(), 15u);
  // A new session sends its identifier in a Set-Cookie line with Path=/, ahead of the other
  // headers.
  EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nSet-Cookie: IDHTTPSESSIONID=" + id +
                       "; Version=\"1\"; Path=/; Max-Age=60\r\nServer: Kelvimoran/1.0\r\n"
                       "Content-Type: text/html\r\nConnection: close\r\n\r\n");

  // The cookie finds the session again, whatever the letter case; no new cookie.
  std::string lower = id;
  // Lower-casing the identifier, together with the lower-case cookie name, checks that lookup
  // ignores case. The other cookie before it shows that the session cookie is found among several.
  for (char& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Request("GET / HTTP/1.1\r\nCookie: other=1; idhttpsessionid=" + lower + "\r\n\r\n"),
            kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(LastSeen().SessionId, id);

  // An unknown identifier starts a new session.
  Request("GET / HTTP/1.1\r\nCookie: IDHTTPSESSIONID=nosuchsession00\r\n\r\n");
  const std::string second = LastSeen().SessionId;
  EXPECT_NE(second, id);
  // The first session is kept, so the list now holds two.
  EXPECT_EQ(Server.SessionList().Count(), 2);

  Server.SetActive(false);
  // Deactivation ends every session and calls OnSessionEnd for each.
  EXPECT_EQ(Server.SessionList().Count(), 0);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(started, (std::vector<std::string>{id, second}));
  EXPECT_EQ(ended.size(), 2u);
}

TEST_F(HTTPServerTest, SessionsOffOrWithoutAutoStart) {
  // Without a timeout, activation switches sessions off: no cookie ever.
  Server.SetSessionState(true);
  Server.SetAutoStartSession(true);
  Port = Start();
  // Activation without a timeout cleared SessionState, even though it had been set to true.
  EXPECT_FALSE(Server.SessionState());
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"),
            kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(LastSeen().HasSession);

  // Sessions on but not started automatically: a request without one has none.
  Server.SetActive(false);
  Server.SetSessionState(true);
  Server.SetAutoStartSession(false);
  Server.SetSessionTimeOut(5000);
  Port = Start();
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"),
            kHead200 + "Content-Type: text/html\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(LastSeen().HasSession);
  // With no automatic start and no cookie, the session list stays empty.
  EXPECT_EQ(Server.SessionList().Count(), 0);
}

TEST_F(HTTPServerTest, CleanerEndsExpiredSessionsOnce) {
  std::atomic<int> ended{0};
  Server.OnSessionEnd = [&](TIdHTTPSession*) { ended.fetch_add(1); };
  Server.SetSessionState(true);
  Server.SetAutoStartSession(true);
  // A 300 ms timeout lets the cleaner end the session within the 5 s wait.
  Server.SetSessionTimeOut(300);
  Port = Start();
  Request("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Server.SessionList().Count(), 1);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ended.load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(Server.SessionList().Count(), 0);
  Server.SetActive(false);
  // Deactivating after the cleaner has ended the session does not end it again.
  EXPECT_EQ(ended.load(), 1);
  // Activating twice starts one cleaner; a session still ends once.
  Server.SetActive(true);
  Server.SetActive(true);
  // The port is read again because this activation may have bound a new one.
  Port = Server.Bindings().BindingAt(0)->Port();
  Request("GET / HTTP/1.1\r\n\r\n");
  Server.SetActive(false);
  // The new session ended exactly once, at deactivation.
  EXPECT_EQ(ended.load(), 2);
}

TEST(HTTPServer, DestroyingAnActiveServerWithSessionsEndsThem) {
  std::atomic<int> ended{0};
  {
    // No fixture here: the server is destroyed while still active with one session, and its
    // destruction must end that session.
    TIdHTTPServer server;
    TIdSocketHandle* binding = server.Bindings().AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server.OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {};
    server.OnSessionEnd = [&](TIdHTTPSession*) { ended.fetch_add(1); };
    server.SetSessionState(true);
    server.SetAutoStartSession(true);
    server.SetSessionTimeOut(60000);
    server.SetActive(true);
    Exchange(server.Bindings().BindingAt(0)->Port(), "GET / HTTP/1.1\r\n\r\n");
    // DefaultPort stays 80, even though the binding uses a port chosen by the system.
    EXPECT_EQ(server.DefaultPort(), 80);
  }
  EXPECT_EQ(ended.load(), 1);
}

// --- bounds -------------------------------------------------------------------------

std::string HeaderLines(int count, size_t lineLength) {
  // Builds count lines named X-0, X-1 and so on, each padded with v to lineLength bytes before its
  // CR LF. A name longer than lineLength gets no padding.
  std::string lines;
  for (int i = 0; i < count; ++i) {
    std::string line = "X-" + std::to_string(i) + ": ";
    line.append(lineLength > line.size() ? lineLength - line.size() : 0, 'v');
    lines += line + "\r\n";
  }
  return lines;
}

TEST_F(HTTPServerTest, HeaderBlockBounds) {
  Server.SetMaxHeaderBytes(1000);
  Server.SetMaxHeaderLines(10);
  Port = Start();
  const std::string requestLine = "GET /0123456789 HTTP/1.1"; // 24 bytes
  // Exactly at the bounds: 10 lines, 24 + 976 bytes without line ends.
  std::string lines = HeaderLines(9, 97) + "X-9: " + std::string(976 - 9 * 97 - 5, 'w') + "\r\n";
  // 9 lines of 97 bytes make 873. X-9 adds 5 + 98 = 103, giving 976, and the 24-byte request line
  // makes 1000; line ends are not counted. One more w in the first over case makes 1001.
  EXPECT_EQ(Request(requestLine + "\r\n" + lines + "\r\n").substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(CallCount(), 1);
  // Each over case ends the connection with no response and no handler call.
  const struct {
    const char* Name;
    std::string Request;
  } over[] = {
      {"one byte over", requestLine + "\r\n" + HeaderLines(9, 97) +
                            "X-9: " + std::string(976 - 9 * 97 - 4, 'w') + "\r\n\r\n"},
      {"one line over", requestLine + "\r\n" + HeaderLines(11, 10) + "\r\n"},
      {"request line alone over", "GET /" + std::string(1000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"unterminated line", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'z')},
  };
  for (const auto& c : over)
    EXPECT_EQ(Request(c.Request), "") << c.Name;
  EXPECT_EQ(CallCount(), 1);
}

TEST_F(HTTPServerTest, DefaultHeaderBoundsStopAFloodEarly) {
  // The default bounds are 65536 header bytes, 100 header lines and 1 MiB of body.
  EXPECT_EQ(Server.MaxHeaderBytes(), 65536);
  EXPECT_EQ(Server.MaxHeaderLines(), 100);
  EXPECT_EQ(Server.MaxBodyBytes(), 1048576);
  Port = Start();
  // 100 header lines are served, 101 are not.
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n" + HeaderLines(100, 20) + "\r\n").substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
  // 101 lines of 20 bytes are far below the byte bound, so only the line count refuses this
  // request.
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n" + HeaderLines(101, 20) + "\r\n"), "");
  // A client that keeps sending one endless line is cut off long before it is done.
  HttpTestClient client(Port);
  // Send returns false once the server has closed, which ends the loop well before 64 MiB. The
  // endless request line breaks the 65536-byte header bound.
  const std::string chunk(16384, 'a');
  size_t sent = 0;
  client.Send("GET /");
  while (sent < 64 * 1024 * 1024 && client.Send(chunk))
    sent += chunk.size();
  EXPECT_LT(sent, 64u * 1024 * 1024);
  EXPECT_EQ(client.ReadUntilClosed(), "");
  // Only the first of these connections reached the handler.
  EXPECT_EQ(CallCount(), 1);
}

TEST_F(HTTPServerTest, BodyBounds) {
  // With a body bound of 1000 bytes, exactly 1000 is served and arrives whole in RawParams.
  Server.SetMaxBodyBytes(1000);
  Port = Start();
  // At the bound: served.
  EXPECT_EQ(Request("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'))
                .substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(LastSeen().RawParams.size(), 1000u);
  EXPECT_EQ(CallCount(), 1);
  // Announced beyond the bound: closed at once, without waiting for the body.
  {
    HttpTestClient client(Port);
    // A declared length above the bound closes the connection without reading the body, so this
    // read ends without the client closing.
    client.Send("POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nabc");
    EXPECT_EQ(client.ReadUntilClosed(), "");
    EXPECT_TRUE(client.Closed());
  }
  // The bound applies to a GET's declared length too.
  EXPECT_EQ(Request("GET / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n"), "");
  // Without a usable length: more than the bound before the close.
  EXPECT_EQ(Request("POST / HTTP/1.1\r\n\r\n" + std::string(1001, 'c'), true), "");
  // A negative length counts as absent, so the body is read until the close, and 5000 bytes exceed
  // the bound.
  EXPECT_EQ(Request("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + std::string(5000, 'c'), true),
            "");
  EXPECT_EQ(CallCount(), 1);
  // Up to the bound without a length is still read until the close.
  Request("POST / HTTP/1.1\r\n\r\n" + std::string(1000, 'd'), true);
  // 1000 bytes without a length are still served. The client's close ends the body, so the call
  // has to be awaited.
  EXPECT_TRUE(WaitForCalls(2));
  EXPECT_EQ(LastSeen().RawParams, std::string(1000, 'd'));
}

} // namespace

namespace {

/// Records OnRequestLost's causes.
class TLossRecorder {
public:
  explicit TLossRecorder(TIdHTTPServer& server) {
    // Records each cause under Lock. The lambda captures this, so the recorder must outlive the
    // server's activity.
    server.OnRequestLost = [this](TIdPeerThread*, TIdRequestLoss cause) {
      std::lock_guard<std::mutex> g(Lock);
      Causes.push_back(cause);
    };
  }
  /// The causes once count have come (waiting at most 10 s).
  std::vector<TIdRequestLoss> After(size_t count) {
    // Returns a copy once count causes have arrived or the deadline has passed; callers check the
    // size themselves.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(Lock);
        if (Causes.size() >= count || Clock::now() > deadline)
          return Causes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

private:
  std::mutex Lock;
  std::vector<TIdRequestLoss> Causes; // guarded by Lock
};

} // namespace

TEST_F(HTTPServerTest, EveryConnectionThatLosesItsRequestIsReportedOnceWithItsCause) {
  using L = TIdRequestLoss;
  TLossRecorder losses(Server);
  // 300 ms deadlines make silent or stalled connections end quickly. The body bound of 1000 makes
  // a declared 1001 too large.
  Server.SetHeaderDeadline(300);
  Server.SetBodyDeadline(300);
  Server.SetMaxBodyBytes(1000);
  Port = Start();
  struct TCase {
    const char* Name;
    std::string Bytes;
    bool ShutdownSend;
    std::vector<TIdRequestLoss> Want;
  } cases[] = {
      {"whole request", "GET / HTTP/1.1\r\n\r\n", false, {}},
      {"whole request, then the client's close", "HEAD / HTTP/1.1\r\n\r\n", true, {}},
      {"other method", "PUT /x HTTP/1.1\r\n\r\n", false, {}},
      {"silent past the header deadline", "", false, {L::Deadline}},
      {"headers unfinished past the deadline", "GET / HTTP/1.1\r\nHost: a", false, {L::Deadline}},
      {"closed within the request line", "GET / HT", true, {L::Closed}},
      {"closed within the headers", "GET / HTTP/1.1\r\nHost: a\r\n", true, {L::Closed}},
      {"closed within the body",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       true,
       {L::Closed}},
      {"body past its deadline",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       false,
       {L::Deadline}},
      {"header line over the bound",
       "GET / HTTP/1.1\r\nX: " + std::string(70000, 'x'),
       false,
       {L::TooLarge}},
      {"too many header lines",
       "GET / HTTP/1.1\r\n" +
           [] {
             // 101 lines exceed the default bound of 100 lines. The 70000-byte line in the case
             // before exceeds the default 65536 header bytes.
             std::string lines;
             for (int i = 0; i < 101; ++i)
               lines += "X: y\r\n";
             return lines;
           }() +
           "\r\n",
       false,
       {L::TooLarge}},
      {"body over the bound",
       "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
       false,
       {L::TooLarge}},
  };
  // A running total of expected reports. Each case adds its own causes plus one Deadline for the
  // silent connection after it, and the newest causes must equal that tail.
  size_t seen = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Request(c.Bytes, c.ShutdownSend);
    // A whole request is followed by a lost one, so that a wrong report
    // after it would show.
    Request("", false);
    std::vector<TIdRequestLoss> want = c.Want;
    want.push_back(L::Deadline);
    seen += want.size();
    std::vector<TIdRequestLoss> causes = losses.After(seen);
    // ASSERT stops at the first miscount, since every later tail would be offset.
    ASSERT_EQ(causes.size(), seen);
    EXPECT_EQ(std::vector<TIdRequestLoss>(causes.end() - static_cast<std::ptrdiff_t>(want.size()),
                                          causes.end()),
              want);
  }
}

TEST_F(HTTPServerTest, AnEvictedConnectionIsReportedAsEvicted) {
  TLossRecorder losses(Server);
  Server.SetHeaderDeadline(0); // only eviction ends the silent one
  // One connection slot with eviction on, so a new connection may push out a peer that is still
  // waiting for its request.
  Server.SetMaxConnections(1);
  Server.SetEvictWaitingPeers(true);
  std::atomic<int> connected{0};
  Server.OnConnect = [&connected](TIdPeerThread*) { ++connected; };
  Port = Start();
  HttpTestClient silent(Port);
  // Once it holds the one slot, the request must evict it.
  for (int i = 0; i < 2000 && connected.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The silent client holds the slot only after OnConnect has fired.
  ASSERT_EQ(connected.load(), 1);
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  // The evicted silent connection is reported once, as Evicted.
  EXPECT_EQ(losses.After(1), std::vector<TIdRequestLoss>{TIdRequestLoss::Evicted});
  // The silent client then sees the server close its connection.
  silent.ReadUntilClosed(5000);
  EXPECT_TRUE(silent.Closed());
  Server.SetActive(false); // before connected goes
}
