// Benchmark server: answers every request with the 43-byte transparent GIF
// as "image/gif", the way the banner responder does (one stream per request).
// Usage: bench_gif_server [port [seconds]]; prints the port it listens on.
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const unsigned char kTransparentGif[43] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

} // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;

  TIdHTTPServer server;
  TIdSocketHandle* binding = server.Bindings().AddBinding();
  binding->SetIP("127.0.0.1");
  binding->SetPort(port);
  server.OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
    response->SetMediaType("image/gif");
    auto stream = std::make_unique<TMemoryStream>();
    stream->Write(kTransparentGif, sizeof kTransparentGif);
    response->SetBodyStream(std::move(stream));
  };
  server.SetActive(true);
  std::printf("%d\n", static_cast<int>(server.Bindings().BindingAt(0)->Port()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server.SetActive(false);
  return 0;
}
