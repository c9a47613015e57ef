// A one-shot TLS client that checks whether a responder answers with a
// certificate of the local CA, or tells which CA signs what it serves.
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

/// The issuer of the certificate that ip:port serves for host (sent as the
/// server name), in one line, verifying nothing; empty when nothing there
/// completes a TLS handshake within timeout ms. Needs the shared socket stack.
std::string ServedIssuer(const std::string& ip, int32_t port, const std::string& host,
                         int32_t timeout);
