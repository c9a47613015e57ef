// Keys that seal TLS session tickets: made at random, kept in memory only,
// replaced at a fixed interval.
#pragma once

#include "tls/LocalCA.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;

/// The ticket keys of one TLS context: a ticket is sealed with the current
/// key and opened with the current or the one before it, so a ticket lives
/// from one to two intervals. Thread safe.
class TTicketKeys {
public:
  static constexpr std::time_t kDefaultInterval = 12 * 60 * 60;

  explicit TTicketKeys(TCertClock clock = SystemCertTime, std::time_t interval = kDefaultInterval);
  ~TTicketKeys();
  TTicketKeys(const TTicketKeys&) = delete;
  TTicketKeys& operator=(const TTicketKeys&) = delete;

  /// Makes ctx issue tickets sealed by these keys; they must outlive ctx.
  void Install(SSL_CTX* ctx);
  /// Seconds a client may keep a ticket.
  std::time_t Lifetime() const { return 2 * Interval; }

  struct TKey {
    std::array<unsigned char, 16> Name;
    std::array<unsigned char, 32> Cipher; // AES-256-CBC
    std::array<unsigned char, 32> Mac;    // HMAC-SHA256
    std::time_t Made = 0;
  };
  /// The key to seal a new ticket with, replaced first when its interval is over.
  TKey Current();
  /// The key named name, if it is the current or the previous one; whether
  /// it is the previous one (its tickets are then replaced).
  bool Find(const unsigned char* name, TKey& key, bool& old);

private:
  void RotateIfDue(std::time_t now); // Lock held

  const TCertClock Clock;
  const std::time_t Interval;
  std::mutex Lock;
  TKey Keys[2]; // guarded by Lock: [0] current, [1] previous (unnamed until the first rotation)
  bool HavePrevious = false; // guarded by Lock
};
