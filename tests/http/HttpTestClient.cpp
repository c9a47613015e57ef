// Raw loopback client of the HTTP tests over the socket stack.
#include "HttpTestClient.h"

#include <stdexcept>

HttpTestClient::HttpTestClient(int32_t port) {
  // Each client holds one reference on the shared stack. The destructor gives it back, or the
  // failed-connect path below does.
  AcquireStack();
  TIdStack& stack = *SharedStack();
  Socket = stack.NewSocketId(kIdSockStream, 0);
  // A constructor that throws gets no destructor call, so the socket and the stack reference are
  // released here before the throw.
  if (stack.ConnectSocket(Socket, kIdAfInet, "127.0.0.1", port) == -1) {
    stack.CloseSocketId(Socket);
    ReleaseStack();
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  }
}

HttpTestClient::~HttpTestClient() {
  SharedStack()->CloseSocketId(Socket);
  ReleaseStack();
}

bool HttpTestClient::Send(std::string_view bytes) {
  size_t sent = 0;
  // SendData may take only part of the bytes, so the loop goes on from sent. A zero or negative
  // result stops the loop and returns false, leaving the rest unsent.
  while (sent < bytes.size()) {
    const int32_t n = SharedStack()->SendData(Socket, bytes.data() + sent,
                                              static_cast<int32_t>(bytes.size() - sent), 0);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void HttpTestClient::ShutdownSend() { SharedStack()->ShutdownSocket(Socket, kIdSdSend); }

std::string HttpTestClient::ReadUntilClosed(int32_t timeoutMs) {
  std::string result;
  char buffer[16384];
  TIdStack& stack = *SharedStack();
  for (;;) {
    TIdSocketList ready{Socket};
    // timeoutMs limits each wait, not the whole read. A peer that keeps sending can keep this loop
    // running longer than that.
    if (stack.SelectReady(&ready, nullptr, nullptr, timeoutMs) < 1)
      return result; // no close within the time
    const int32_t n = stack.ReceiveData(Socket, buffer, sizeof buffer, 0);
    // A socket that is ready but yields no bytes has been closed by the peer.
    if (n <= 0) {
      SawClose = true; // orderly close or reset
      return result;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
}

std::string Exchange(int32_t port, std::string_view request, bool shutdownSend) {
  HttpTestClient client(port);
  client.Send(request);
  if (shutdownSend)
    client.ShutdownSend();
  return client.ReadUntilClosed();
}
