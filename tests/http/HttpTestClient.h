// A raw loopback client for the HTTP tests, written over the socket stack:
// it sends bytes and reads whatever the server sends until it closes.
#pragma once

#include "net/IdStack.h"

#include <cstdint>
#include <string>
#include <string_view>

class HttpTestClient {
public:
  /// Connects to 127.0.0.1:port; throws when the connection fails.
  explicit HttpTestClient(int32_t port);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  /// Sends all bytes; false when the server has gone.
  bool Send(std::string_view bytes);
  /// Ends the sending direction (the server reads end of input).
  void ShutdownSend();
  /// Everything received until the server closes the connection (or resets
  /// it). Closed() tells whether the close was seen within timeoutMs.
  std::string ReadUntilClosed(int32_t timeoutMs = 15000);
  bool Closed() const { return SawClose; }

private:
  TIdSocketId Socket = kInvalidSocketId;
  bool SawClose = false;
};

/// One request on a new connection: sends request, optionally ends the
/// sending direction, and returns the whole response.
std::string Exchange(int32_t port, std::string_view request, bool shutdownSend = false);
