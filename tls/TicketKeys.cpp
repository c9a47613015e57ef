// Session ticket keys over OpenSSL's ticket key callback.
#include "tls/TicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

// Each part is drawn separately, and a failed draw throws, so a key with only some random bytes is
// never returned.
TTicketKeys::TKey NewKey(std::time_t now) {
  TTicketKeys::TKey key;
  if (RAND_bytes(key.Name.data(), static_cast<int>(key.Name.size())) != 1 ||
      RAND_bytes(key.Cipher.data(), static_cast<int>(key.Cipher.size())) != 1 ||
      RAND_bytes(key.Mac.data(), static_cast<int>(key.Mac.size())) != 1)
    throw ELocalCAError("no random bytes for ticket keys");
  key.Made = now;
  return key;
}

void Wipe(TTicketKeys::TKey& key) { OPENSSL_cleanse(&key, sizeof key); }

// Fetched once: an implicit fetch on every ticket would cost a lookup each.
EVP_CIPHER* TicketCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

bool SetMacKey(EVP_MAC_CTX* mac, TTicketKeys::TKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.Mac.data(), key.Mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// Returns follow OpenSSL's ticket key callback: below zero aborts the handshake, 0 rejects the
// ticket, 1 accepts it, and 2 accepts it and asks for a renewed ticket; seal is nonzero when a new
// ticket is being made.
int TicketKeyCallback(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int seal) {
  // The TTicketKeys come from the context's app data, which Install sets; without them the
  // handshake fails.
  auto* keys = static_cast<TTicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  EVP_CIPHER* aes = TicketCipher();
  if (!keys || !aes)
    return -1;
  TTicketKeys::TKey key;
  int result = 1;
  try {
    if (seal) {
      key = keys->Current();
      std::memcpy(name, key.Name.data(), key.Name.size());
      if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1 ||
          EVP_EncryptInit_ex(cipher, aes, nullptr, key.Cipher.data(), iv) != 1)
        result = -1;
    } else {
      bool old = false;
      if (!keys->Find(name, key, old))
        result = 0; // unknown or expired key: a full handshake
      else if (EVP_DecryptInit_ex(cipher, aes, nullptr, key.Cipher.data(), iv) != 1)
        result = -1;
      else if (old)
        result = 2; // valid, and the client gets a ticket under the current key
    }
    if (result > 0 && !SetMacKey(mac, key))
      result = -1;
  } catch (const ELocalCAError&) {
    result = -1;
  }
  // The local copy is cleansed on every path, the caught one included, so key bytes do not stay on
  // the stack.
  Wipe(key);
  return result;
}

} // namespace

// An interval of zero or less falls back to the default, and a current key exists from
// construction on.
TTicketKeys::TTicketKeys(TCertClock clock, std::time_t interval)
    : Clock(std::move(clock)), Interval(interval > 0 ? interval : kDefaultInterval) {
  Keys[0] = NewKey(Clock());
}

TTicketKeys::~TTicketKeys() {
  Wipe(Keys[0]);
  Wipe(Keys[1]);
}

void TTicketKeys::Install(SSL_CTX* ctx) {
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKeyCallback);
  // The session timeout equals Lifetime, so with the default 12-hour interval sessions and tickets
  // last 86400 seconds.
  SSL_CTX_set_timeout(ctx, static_cast<long>(Lifetime()));
}

void TTicketKeys::RotateIfDue(std::time_t now) {
  if (now - Keys[0].Made < Interval)
    return;
  // More than one interval idle: the current key's tickets are too old as well.
  const bool keepCurrent = now - Keys[0].Made < 2 * Interval;
  Wipe(Keys[1]);
  Keys[1] = Keys[0];
  HavePrevious = keepCurrent;
  Keys[0] = NewKey(now);
}

TTicketKeys::TKey TTicketKeys::Current() {
  std::lock_guard<std::mutex> g(Lock);
  RotateIfDue(Clock());
  return Keys[0];
}

bool TTicketKeys::Find(const unsigned char* name, TKey& key, bool& old) {
  std::lock_guard<std::mutex> g(Lock);
  RotateIfDue(Clock());
  // Slot 1 is compared only after a rotation kept a previous key; a match there sets old, so the
  // callback returns 2.
  for (int i = 0; i < (HavePrevious ? 2 : 1); ++i)
    if (std::memcmp(Keys[i].Name.data(), name, Keys[i].Name.size()) == 0) {
      key = Keys[i];
      old = i == 1;
      return true;
    }
  return false;
}
