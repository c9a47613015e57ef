// The banner responder's HTTPS side (HTTPS=1 in option.ini): the local CA,
// the TLS server intercept on TBannerServer and its second binding
// 127.0.0.1:443.
#pragma once

#include "http/IdHTTPServer.h"
#include "tls/IdTLSIntercept.h"

#include <memory>
#include <string>

class TLocalCA;

/// Main thread only, like the server's activation.
class THttpsResponder {
public:
  static constexpr int32_t kPort = 443;

  /// server gets the intercept once HTTPS is first wanted; caFile empty:
  /// the user's CA file.
  explicit THttpsResponder(TIdHTTPServer& server, std::string caFile = {});
  ~THttpsResponder();

  /// Activates the server with the TLS binding when https is true and the
  /// CA can be had. When the server cannot listen with it (port 443 taken),
  /// it listens without it. False when the server could not be activated at
  /// all. An active server is restarted only when its bindings must change.
  bool Activate(bool https);

  /// True while the server listens on the TLS binding.
  bool Serving() const { return Binding != nullptr; }
  /// Why HTTPS is wanted but off; empty otherwise.
  const std::string& Problem() const { return ProblemText; }
  TIdTLSServerIntercept* Intercept() const { return TlsIntercept; }

  /// Given to the TLS context when it is made: each handshake's end. Set
  /// before the first Activate.
  TTlsHandshakeEvent OnHandshakeEnd;

private:
  bool PrepareTls();
  void RemoveBinding();

  TIdHTTPServer& Server;
  std::string CaFile;
  TIdTLSServerIntercept* TlsIntercept = nullptr; // owned by the server
  TIdSocketHandle* Binding = nullptr;            // in the server's bindings
  std::string ProblemText;
};
