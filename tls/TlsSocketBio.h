// An OpenSSL BIO over a framework socket handle, with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>

class TIdSocketHandle;
class TIdTCPConnection;
typedef struct bio_st BIO;
typedef struct ssl_st SSL;

/// What the BIO reads from and writes to; must outlive the BIO.
struct TTlsSocketLink {
  TIdSocketHandle* Socket = nullptr;
  SSL* Session = nullptr;
  /// Longest wait for bytes, in ms.
  int32_t Timeout = 0;
  /// Until the handshake is done, no wait reaches past this.
  std::chrono::steady_clock::time_point Deadline;
  /// When set, no wait reaches past its read deadline either: the
  /// handshake and the bytes of each record count against the deadline of
  /// the request part being read, however they trickle.
  const TIdTCPConnection* Connection = nullptr;
  /// Set when a wait for bytes ran out.
  bool TimedOut = false;
};

/// A new BIO for link (null when OpenSSL has no memory).
BIO* NewTlsSocketBio(TTlsSocketLink& link);
