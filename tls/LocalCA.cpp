// The local CA over OpenSSL: creation, loading and leaf issuing.
#include "tls/LocalCA.h"

#include "tls/CaStore.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// One day in seconds: 24 * 60 * 60 = 86400.
constexpr long kDay = 24L * 60 * 60;
constexpr long kCaDays = 3650;
// A leaf spans at most this many days, counting the day its validity starts before now.
constexpr long kLeafDays = 90;
// 365 days, 31536000 seconds. ExpiryNotice stays silent while more than this is left.
constexpr long kYear = 365 * kDay;
// The longest common name a certificate may carry (ub-common-name).
constexpr size_t kMaxCommonName = 64;

std::mutex MintLock;

// Takes the oldest queued OpenSSL error and clears the rest of the thread's queue, so stale errors
// never attach to a later message. With an empty queue the text is returned as given.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + " (" + text + ")";
}

// Every OpenSSL failure in this file leaves through here as an ELocalCAError carrying the
// library's reason.
[[noreturn]] void Fail(const std::string& what) { throw ELocalCAError(OpenSslError(what)); }

struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

// The pointer from BIO_get_mem_data points into the BIO and lives only as long as it does, hence
// the copy. A zero or negative length gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

void RandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    Fail("no random serial");
  // Worked example: a first byte of 0x80 becomes 0x00 and then 0x01, so the 128-bit serial is
  // positive and keeps all 16 bytes.
  bytes[0] &= 0x7f; // positive
  bytes[0] |= 0x01; // and never zero-led, so always 16 bytes
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  if (!ok)
    Fail("no random serial");
}

// Builds the extension from OpenSSL's configuration text such as "critical,CA:FALSE". The context
// gives issuer for the authority key identifier and cert for the subject key hash. X509_add_ext
// stores a copy, so ext is freed whether or not the add worked.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  bool ok = ext && X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok)
    Fail("cannot add certificate extension " + value);
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // Length -1 means the value ends at its NUL. Location -1 appends the entry, and set 0 puts it in
  // a new RDN.
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
    Fail("cannot build certificate name");
}

/// Validity from and to, in seconds relative to now.
void SetValidity(X509* cert, long fromSeconds, long toSeconds, std::time_t now) {
  // Both bounds are offsets from the given now rather than the system clock, so the clock can be
  // injected. For example, fromSeconds of -86400 puts notBefore one day before now.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, fromSeconds, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), 0, toSeconds, &now))
    Fail("cannot set certificate validity");
}

// Counts the days and seconds between an ASN1_TIME at time 0, built once and kept, and when. For
// example, 2 days and 10 seconds give 2 * 86400 + 10 = 172810.
std::time_t EpochSeconds(const ASN1_TIME* when) {
  // Counted from the epoch by OpenSSL itself: no timegm on every platform.
  static const ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, seconds = 0;
  if (!epoch || !ASN1_TIME_diff(&days, &seconds, epoch, when))
    Fail("unreadable certificate time");
  return static_cast<std::time_t>(days) * kDay + seconds;
}

void Sign(X509* cert, EVP_PKEY* key) {
  // Hashes with SHA-256 and signs with whatever kind of key is passed, which here is always a
  // P-256 key from NewP256Key.
  if (!X509_sign(cert, key, EVP_sha256()))
    Fail("cannot sign certificate");
}

// Wraps raw DER bytes in a PEM block under label with an empty header, for data that has no typed
// PEM writer.
std::string PemBlock(const std::string& label, const std::string& der) {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio(bio.get(), label.c_str(), "",
                             reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<long>(der.size())))
    Fail("cannot write PEM");
  return BioText(bio.get());
}

} // namespace

std::time_t SystemCertTime() { return std::time(nullptr); }
std::time_t NotBeforeOf(X509* cert) { return EpochSeconds(X509_get0_notBefore(cert)); }
std::time_t NotAfterOf(X509* cert) { return EpochSeconds(X509_get0_notAfter(cert)); }

void TX509Free::operator()(X509* x) const { X509_free(x); }
void TKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

TKeyPtr NewP256Key() {
  // EVP_EC_gen makes a new key pair on the P-256 curve. Failure throws, so callers never get a
  // null key.
  TKeyPtr key(EVP_EC_gen("P-256"));
  if (!key)
    Fail("cannot make an ECDSA P-256 key");
  return key;
}

TLocalCA::TLocalCA(TX509Ptr cert, TKeyPtr key) : Cert(std::move(cert)), Key(std::move(key)) {}

TLocalCA::~TLocalCA() = default;

// CaDirectory may create the folder as it goes. Without a folder this throws instead of returning
// a path.
std::string TLocalCA::DefaultFile() {
  std::string error;
  std::string dir = CaDirectory(error);
  if (dir.empty())
    throw ELocalCAError("no folder for the CA: " + error);
  return dir + kFileName;
}

// Makes a new self-signed CA and returns its PEM text: the certificate block first, then the
// sealed key block. Nothing is written to disk here. Version value 2 means an X.509 v3
// certificate.
std::string TLocalCA::Create() {
  TKeyPtr key = NewP256Key();
  TX509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2))
    Fail("cannot make the CA certificate");
  RandomSerial(cert.get());
  // Four random bytes become eight hex digits (hex[9] leaves room for the NUL). They tell apart
  // CAs made for the same user and machine.
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1)
    Fail("no random bytes");
  char hex[9];
  snprintf(hex, sizeof hex, "%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "O", "Kelvimoran");
  AddName(name, "OU", CaOwnerName());
  AddName(name, "CN", "Kelvimoran local CA " + CaOwnerName() + " " + hex);
  X509_set_issuer_name(cert.get(), name);
  SetValidity(cert.get(), -kDay, kCaDays * kDay, SystemCertTime());
  X509_set_pubkey(cert.get(), key.get());
  // pathlen:0 lets this CA sign leaves but no intermediate CAs, and keyCertSign is its only key
  // usage.
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Sign(cert.get(), key.get());

  // i2d_PrivateKey allocates der. It is wiped as it is freed, and the string copy is cleansed once
  // the sealed form exists.
  unsigned char* der = nullptr;
  int derLength = i2d_PrivateKey(key.get(), &der);
  if (derLength <= 0)
    Fail("cannot encode the CA key");
  std::string keyDer(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
  OPENSSL_clear_free(der, static_cast<size_t>(derLength));
  std::string sealed, error;
  if (!ProtectKey(keyDer, sealed, error))
    throw ELocalCAError("cannot protect the CA key: " + error);
  OPENSSL_cleanse(keyDer.data(), keyDer.size());

  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert.get()))
    Fail("cannot write the CA certificate");
  return BioText(bio.get()) + PemBlock(ProtectedKeyLabel(), sealed);
}

std::unique_ptr<TLocalCA> TLocalCA::LoadOrCreate(const std::string& file, bool create) {
  std::string bytes, error;
  if (!ReadPrivateFile(file, bytes, error)) {
    if (!create)
      throw ELocalCAError(error);
    // Only a missing file is made anew; anything else is left for the user.
    std::string made = Create();
    std::string writeError;
    // WriteNewPrivateFile never replaces. If another process wrote the file first, its CA is read
    // and the one just made is dropped, so processes that race end up with the same CA.
    switch (WriteNewPrivateFile(file, made, writeError)) {
    case TNewFileResult::Created:
      bytes = std::move(made);
      break;
    case TNewFileResult::Exists:
      if (!ReadPrivateFile(file, bytes, error))
        throw ELocalCAError(error);
      break;
    case TNewFileResult::Failed:
      throw ELocalCAError("cannot create the CA file: " + writeError);
    }
  }
  // The memory BIO reads bytes in place, so bytes must outlive it. The certificate must be the
  // first PEM block, and the key is searched for among the blocks after it.
  TBioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  TX509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert)
    Fail("the CA file " + file + " holds no certificate");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  TKeyPtr key;
  std::string wanted = ProtectedKeyLabel();
  // Every block is copied and then freed, with its data wiped. The first block with the wanted
  // label decides the outcome: if it does not decode, key stays null and the load fails below.
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length)) {
    bool match = wanted == name;
    std::string sealed(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    if (!match)
      continue;
    std::string der;
    if (!UnprotectKey(sealed, der, error)) {
      std::string why = "the CA key in " + file;
      why += " cannot be opened: ";
      throw ELocalCAError(why + error);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    OPENSSL_cleanse(der.data(), der.size());
    break;
  }
  // The loop stops when PEM_read_bio hits the end of data, which queues an error. It is cleared so
  // it does not appear in a later message.
  ERR_clear_error();
  if (!key)
    throw ELocalCAError("the CA file " + file + " holds no usable key");
  // Makes sure the key matches the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    Fail("the CA key in " + file + " does not match its certificate");
  return std::unique_ptr<TLocalCA>(new TLocalCA(std::move(cert), std::move(key)));
}

std::string TLocalCA::CertificatePem() const {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), Cert.get()))
    Fail("cannot write the CA certificate");
  return BioText(bio.get());
}

// i2d_X509 allocates the buffer; it is freed once copied.
std::string TLocalCA::CertificateDer() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(Cert.get(), &der);
  if (n <= 0)
    Fail("cannot encode the CA certificate");
  std::string result(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return result;
}

std::time_t TLocalCA::NotAfter() const { return NotAfterOf(Cert.get()); }

// Returns an empty string while more than a year is left. Otherwise it returns a sentence with the
// UTC date, worded as future or past. For example, an end 200 days ahead gives "the CA expires on"
// and the date. If the date cannot be converted, "?" stays in its place.
std::string TLocalCA::ExpiryNotice(std::time_t now) const {
  const std::time_t end = NotAfter();
  if (end - now > kYear)
    return {};
  struct tm parts = {};
  char date[32] = "?";
  if (ASN1_TIME_to_tm(X509_get0_notAfter(Cert.get()), &parts))
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &parts);
  return std::string(end > now ? "the CA expires on " : "the CA expired on ") + date;
}

// Issues a leaf for key's public half, signed with the CA's key. When both lists are empty,
// ips.at(0) throws std::out_of_range.
TX509Ptr TLocalCA::IssueLeaf(const std::vector<std::string>& dnsNames,
                             const std::vector<std::string>& ips, EVP_PKEY* key,
                             std::time_t now) const {
  TX509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2))
    Fail("cannot make a certificate");
  RandomSerial(cert.get());
  // Clients match the name in the SAN; the CN is only for people reading
  // the certificate, and a longer one would make the name unusable.
  const std::string& first = dnsNames.empty() ? ips.at(0) : dnsNames[0];
  // first is the first DNS name, or else the first address. Only one of at most 64 characters
  // becomes the CN; a longer one leaves the subject empty.
  const bool named = first.size() <= kMaxCommonName;
  if (named)
    AddName(X509_get_subject_name(cert.get()), "CN", first);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(Cert.get()));
  // From a day ago (clocks differ) for at most 90 days, within the CA's life.
  long until = kLeafDays * kDay - kDay;
  // The leaf ends kLeafDays * kDay - kDay = 7689600 seconds after now, or sooner if the CA ends
  // sooner. For example, a CA with 30 days left gives 2592000, and TLeafCache then never renews
  // such a leaf.
  const std::time_t caLeft = NotAfter() - now;
  if (caLeft < until)
    until = static_cast<long>(caLeft);
  SetValidity(cert.get(), -kDay, until, now);
  // One thread at a time from here: the Windows build's library corrupts
  // its heap when threads put public keys into certificates at once, and
  // crashes on a null call now and then when they build the rest at once.
  // A mint is rare (once per host and 60 days), so nothing waits long.
  std::lock_guard<std::mutex> minting(MintLock);
  if (!X509_set_pubkey(cert.get(), key))
    Fail("cannot set the certificate's key");
  std::string san;
  for (const std::string& d : dnsNames)
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ips)
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert.get(), Cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), Cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), Cert.get(), NID_ext_key_usage, "serverAuth");
  // With an empty subject the names are critical, so that no client takes
  // the certificate for one without names.
  AddExtension(cert.get(), Cert.get(), NID_subject_alt_name, named ? san : "critical," + san);
  AddExtension(cert.get(), Cert.get(), NID_subject_key_identifier, "hash");
  // keyid:always copies the CA's subject key identifier, which Create always adds, into the leaf.
  AddExtension(cert.get(), Cert.get(), NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), Key.get());
  return cert;
}
