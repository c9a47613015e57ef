// A one-shot TLS client that checks whether a responder answers with a
// certificate of the local CA.
#pragma once

#include <cstdint>
#include <string>

class TLocalCA;

/// Connects to ip:port, completes a handshake for host (sent as the server
/// name unless it is an IP literal) and checks the certificate chain against
/// ca and the name. Empty when all is well, else why not. Needs the shared
/// socket stack.
std::string ProbeTls(const std::string& ip, int32_t port, const std::string& host,
                     const TLocalCA& ca, int32_t timeout);
