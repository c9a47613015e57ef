// Fuzzes the TLS intercept's receive path: each input is sent as the client's
// bytes over a loopback connection to a live server's TLS binding, where the
// intercept takes them as a handshake; the server must close within bounds.
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"
#include "net/IdStack.h"
#include "tls/IdTLSIntercept.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

// The live server; destroyed with the other statics at exit, before the
// socket stack it uses.
struct FuzzServer {
  FuzzServer() {
    TIdSocketHandle* binding = Server.Bindings().AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server.OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
      response->SetBodyText("GIF89a");
    };
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "kv-fuzz-tls";
    std::filesystem::create_directories(dir);
    std::shared_ptr<const TLocalCA> ca = TLocalCA::LoadOrCreate((dir / "ca.pem").string());
    auto* intercept = new TIdTLSServerIntercept(&Server, ca, 0, 64);
    intercept->SetHandshakeTimeout(200);
    Server.SetIntercept(intercept);
    Server.SetActive(true);
    intercept->SetPort(binding->Port());
  }
  TIdHTTPServer Server;
};

TIdHTTPServer& Server() {
  static FuzzServer fuzzServer;
  return fuzzServer.Server;
}

} // namespace

// OpenSSL keeps an error state per thread, freed by a destructor when the
// thread exits; a peer thread caught in its exit looks like a leak to the
// check after each input. Leaks of OpenSSL objects are the unit tests' to
// find under ASan, where every thread is joined.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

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
      break; // the server has closed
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
  // The peer thread may still be leaving its connection, with what it threw
  // on the way: the check after each input must not take that for a leak.
  for (int waited = 0; Server().ConnectionCount() > 0; ++waited) {
    if (waited == 10000)
      __builtin_trap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
