// A small HTTP server for checks with real clients: it answers every GET,
// POST and HEAD with what it read of the request, and stops on "/quit".
// Prints the chosen port on its first line of output.
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

int main(int argc, char** argv) {
  const int lifetimeSeconds = argc > 1 ? std::atoi(argv[1]) : 300;
  std::mutex lock;
  std::condition_variable quit;
  bool quitRequested = false;

  TIdHTTPServer server;
  TIdSocketHandle* binding = server.Bindings().AddBinding();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server.OnCommandGet = [&](TIdPeerThread*, TIdHTTPRequestInfo* request,
                            TIdHTTPResponseInfo* response) {
    std::string text = "method=" + request->Method() + "\n";
    text += "path=" + request->ResourcePath() + "\n";
    text += "version=" + request->ProtocolVersion() + "\n";
    text += "host=" + request->Host() + "\n";
    for (const std::string& p : request->DecodedParams())
      text += "param=" + p + "\n";
    text += "raw=" + request->RawParams() + "\n";
    response->SetMediaType("text/plain");
    response->SetBodyText(text);
    if (request->ResourcePath() == "/quit") {
      std::lock_guard<std::mutex> g(lock);
      quitRequested = true;
      quit.notify_all();
    }
  };
  server.SetActive(true);
  std::printf("%d\n", static_cast<int>(server.Bindings().BindingAt(0)->Port()));
  std::fflush(stdout);

  {
    std::unique_lock<std::mutex> g(lock);
    quit.wait_for(g, std::chrono::seconds(lifetimeSeconds), [&] { return quitRequested; });
  }
  server.SetActive(false);
  return 0;
}
