// Bare Winsock reference server for measuring the Windows executable: a few
// threads block in accept on 127.0.0.1, each reads one request up to its
// blank line, answers with one send of a fixed response and closes. The
// response is a file's bytes, so that it can be exactly what the product sends.
// Built on its own (static, no project code) by bench/wine_load.sh.
// Usage: winsock_bare_server.exe PORT RESPONSE-FILE [THREADS (4)]
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRequestCapacity = 8192;

/// Reads until the blank line that ends the request head, the peer's close
/// or a full buffer; true when the blank line came.
bool ReadRequestHead(SOCKET client) {
  char buffer[kRequestCapacity];
  int filled = 0;
  while (filled < kRequestCapacity) {
    const int got = recv(client, buffer + filled, kRequestCapacity - filled, 0);
    if (got <= 0)
      return false;
    // The blank line may straddle two reads: search from three bytes back.
    const int from = filled > 3 ? filled - 3 : 0;
    filled += got;
    for (int i = from; i + 3 < filled; ++i)
      if (std::memcmp(buffer + i, "\r\n\r\n", 4) == 0)
        return true;
  }
  return false;
}

void Serve(SOCKET listener, const std::string& response) {
  for (;;) {
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET)
      return; // the listener is gone: the process ends
    if (ReadRequestHead(client))
      send(client, response.data(), static_cast<int>(response.size()), 0);
    closesocket(client);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: winsock_bare_server PORT RESPONSE-FILE [THREADS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::ifstream file(argv[2], std::ios::binary);
  const std::string response((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  const int threadCount = argc > 3 ? std::atoi(argv[3]) : 4;
  if (response.empty() || port <= 0 || port > 65535 || threadCount <= 0) {
    std::fprintf(stderr, "winsock_bare_server: bad port, thread count or empty response\n");
    return 2;
  }

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return 1;
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "winsock_bare_server: cannot listen on port %d (%d)\n", port,
                 WSAGetLastError());
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i)
    threads.emplace_back(Serve, listener, std::cref(response));
  for (std::thread& thread : threads)
    thread.join();
  closesocket(listener);
  WSACleanup();
  return 0;
}
