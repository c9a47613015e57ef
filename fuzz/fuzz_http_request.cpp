// Fuzzes the HTTP server's request path: each input is sent as the request
// bytes over a loopback connection to a live server, whose peer thread reads,
// parses, calls a handler and answers; the input ends with the client's close.
#include "http/IdHTTPServer.h"
#include "net/IdException.h"
#include "net/IdSocketHandle.h"
#include "net/IdStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// A handler that drives the response writer through its paths, chosen by
// what the request carries.
void Handle(TIdPeerThread*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
  const std::string& path = request->ResourcePath();
  if (path.find("err") != std::string::npos)
    throw EIdException("handler failed: " + path);
  for (int i = 0; i < request->ReceivedCookies().Count() && i < 4; ++i) {
    TIdCookie* in = request->ReceivedCookies().CookieAt(i);
    TIdCookie* out = response->OutgoingCookies().AddCookie();
    out->Name = in->Name;
    out->Value = in->Value;
    out->Path = in->Path;
    out->Domain = in->Domain;
  }
  if (!request->DecodedParams().Values("realm").empty())
    response->SetBasicRealm(request->DecodedParams().Values("realm"));
  const std::string status = request->DecodedParams().Values("status");
  if (!status.empty())
    response->SetStatus(static_cast<int32_t>(status.size() * 100 + status[0] % 100));
  if (path.find("stream") != std::string::npos) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteText(request->RawParams());
    response->SetBodyStream(std::move(stream));
  } else if (path.find("twice") != std::string::npos) {
    response->SendHeader();
    response->SendHeader(); // raises: answered as an error after the header
  } else {
    response->SetBodyText(request->Method() + " " + request->Host() + " " +
                          request->CredentialUser() + ":" + request->CredentialPassword() + " " +
                          request->RawParams());
  }
}

// The live server; destroyed with the other statics at exit, before the
// socket stack it uses, so no server thread outlives what it needs.
struct FuzzServer {
  FuzzServer() {
    TIdSocketHandle* binding = Server.Bindings().AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server.OnCommandGet = Handle;
    Server.OnCommandOther = [](TIdPeerThread*, const std::string&, const std::string&,
                               const std::string&) {};
    Server.SetSessionState(true);
    Server.SetAutoStartSession(true);
    Server.SetSessionTimeOut(200);
    Server.SetMaxHeaderBytes(4096);
    Server.SetMaxHeaderLines(20);
    Server.SetMaxBodyBytes(2048);
    Server.SetActive(true);
  }
  TIdHTTPServer Server;
};

TIdHTTPServer& Server() {
  static FuzzServer fuzzServer;
  return fuzzServer.Server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t port = Server().Bindings().BindingAt(0)->Port();
  TIdStack& stack = *SharedStack();
  const TIdSocketId socket = stack.NewSocketId(kIdSockStream, 0);
  if (stack.ConnectSocket(socket, kIdAfInet, "127.0.0.1", port) == -1)
    __builtin_trap();
  size_t sent = 0;
  while (sent < size) {
    const int32_t n = stack.SendData(socket, data + sent, static_cast<int32_t>(size - sent), 0);
    if (n <= 0)
      break; // the server has closed (a bound was reached)
    sent += static_cast<size_t>(n);
  }
  stack.ShutdownSocket(socket, kIdSdSend);
  // The server must close every connection within a bounded time.
  char buffer[4096];
  for (;;) {
    TIdSocketList ready{socket};
    if (stack.SelectReady(&ready, nullptr, nullptr, 10000) < 1)
      __builtin_trap();
    if (stack.ReceiveData(socket, buffer, sizeof buffer, 0) <= 0)
      break;
  }
  stack.CloseSocketId(socket);
  return 0;
}
