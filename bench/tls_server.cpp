// TLS benchmark helper. "serve [port [seconds]]": the GIF server of
// bench_gif_server behind the TLS intercept with a fresh local CA; prints the
// port. "mint [hosts]": the cost of the first request to a new host (one
// leaf minted and cached) and the cache's memory at that many hosts.
#include "http/IdHTTPServer.h"
#include "net/IdSocketHandle.h"
#include "tls/IdTLSIntercept.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

const unsigned char kTransparentGif[43] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

std::shared_ptr<const TLocalCA> FreshCA() {
  auto dir = std::filesystem::temp_directory_path() /
             ("kv-bench-tls-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::shared_ptr<const TLocalCA> ca = TLocalCA::LoadOrCreate((dir / "ca.pem").string());
  std::filesystem::remove_all(dir);
  return ca;
}

/// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

int Serve(int port, int seconds) {
  TIdHTTPServer server;
  TIdSocketHandle* binding = server.Bindings().AddBinding();
  binding->SetIP("127.0.0.1");
  binding->SetPort(port);
  // As deep a backlog as the peer's: a full one costs a second-long SYN retry.
  server.SetListenQueue(kIdMaxListenQueue);
  server.OnCommandGet = [](TIdPeerThread*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
    response->SetMediaType("image/gif");
    auto stream = std::make_unique<TMemoryStream>();
    stream->Write(kTransparentGif, sizeof kTransparentGif);
    response->SetBodyStream(std::move(stream));
  };
  auto* intercept = new TIdTLSServerIntercept(&server, FreshCA(), port);
  server.SetIntercept(intercept);
  server.SetActive(true);
  intercept->SetPort(binding->Port());
  std::printf("%d\n", static_cast<int>(binding->Port()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server.SetActive(false);
  return 0;
}

int Mint(int hosts) {
  std::shared_ptr<const TLocalCA> ca = FreshCA();
  TKeyPtr key = NewP256Key();
  TLeafCache cache(*ca, key.get(), static_cast<size_t>(hosts));
  cache.ForHost("warm.example");
  long before = ResidentKiB();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < hosts; ++i)
    cache.ForHost("host-" + std::to_string(i) + ".ads.example.com");
  double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  long after = ResidentKiB();
  auto hit = std::chrono::steady_clock::now();
  for (int i = 0; i < hosts; ++i)
    cache.ForHost("host-" + std::to_string(i) + ".ads.example.com");
  double hitUs =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - hit).count();
  std::printf("mint: %.1f us per new host, %.2f us per cached host; cache of %d hosts: %ld KiB "
              "(%.2f KiB per host)\n",
              us / hosts, hitUs / hosts, hosts, after - before,
              static_cast<double>(after - before) / hosts);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "mint")
    return Mint(argc > 2 ? std::atoi(argv[2]) : 1024);
  return Serve(argc > 2 ? std::atoi(argv[2]) : 0, argc > 3 ? std::atoi(argv[3]) : 600);
}
