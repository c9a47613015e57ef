// Helpers of the TLS tests: a private CA folder, certificate inspection and
// a TLS client over the framework's socket handle.
#pragma once

#include "tls/LocalCA.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

typedef struct ssl_session_st SSL_SESSION;

/// A temporary folder, removed with the object.
class TTempFolder {
public:
  explicit TTempFolder(const std::string& tag);
  ~TTempFolder();
  std::string File(const std::string& name) const;
  std::filesystem::path Path;
};

/// Text of one extension of cert as OpenSSL prints it; empty when absent.
std::string ExtensionText(X509* cert, int nid);
/// Days of cert's validity and how many seconds ago it began.
double ValidityDays(X509* cert);
double SecondsSinceStart(X509* cert);
/// Whether cert verifies against ca for host (DNS name or IP literal).
bool VerifiesFor(X509* cert, const TLocalCA& ca, const std::string& host);

/// What a TLS client offers beyond its server name.
struct TTlsOffer {
  std::string Alpn;                     // protocol list in wire form; none when empty
  std::shared_ptr<SSL_SESSION> Session; // a session to resume
  bool Tls12Only = false;
  std::time_t VerifyAt = 0; // the time the chain must be valid at; now when 0
};

/// A valid host name of exactly length bytes, made of labels of up to 63.
std::string NameOfLength(size_t length);

/// The result of one TLS exchange with a server.
struct TTlsExchange {
  bool Handshake = false;               // completed, chain and name verified
  std::string VerifyError;              // why not, when verification failed
  std::string PeerCommonName;           // CN of the server's certificate
  std::string PeerSerial;               // serial of the server's certificate, in hex
  std::string Response;                 // everything after the handshake until close
  bool CleanClose = false;              // the server's close_notify ended it
  bool Resumed = false;                 // the offered session was resumed
  std::string Alpn;                     // the protocol the server selected
  int Alert = -1;                       // the fatal alert the server sent, if any
  std::shared_ptr<SSL_SESSION> Session; // the session to resume next time
};

/// Connects to 127.0.0.1:port, sends sni (none when empty) and checks the
/// chain against ca for verifyName (DNS name or IP literal; nothing checked
/// when empty); then sends request and reads until the server closes.
TTlsExchange ExchangeTls(int32_t port, const TLocalCA& ca, const std::string& sni,
                         const std::string& verifyName, const std::string& request,
                         const TTlsOffer& offer = {});
