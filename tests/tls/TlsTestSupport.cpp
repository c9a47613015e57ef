// Helpers of the TLS tests over OpenSSL and the framework's socket handle.
#include "TlsTestSupport.h"

#include "net/IdSocketHandle.h"
#include "tls/TlsHostName.h"
#include "tls/TlsSocketBio.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <random>

namespace fs = std::filesystem;

// The folder name joins the tag with a random number, so tag "ca" gives something like
// kv-tls-ca-123456789 under the system temp directory, and two folders with one tag rarely
// collide; create_directories throws std::filesystem::filesystem_error if the folder cannot be
// made.
TTempFolder::TTempFolder(const std::string& tag) {
  std::random_device rd;
  Path = fs::temp_directory_path() / ("kv-tls-" + tag + "-" + std::to_string(rd()));
  fs::create_directories(Path);
}

// The error_code overload of remove_all reports failure instead of throwing, so a locked or
// already removed folder never makes the destructor throw.
TTempFolder::~TTempFolder() {
  std::error_code ignored;
  fs::remove_all(Path, ignored);
}

std::string TTempFolder::File(const std::string& name) const { return (Path / name).string(); }

// The search starts from the first extension (lastpos -1), so only the first extension with this
// nid is printed; "critical," is put in front when that extension is marked critical.
std::string ExtensionText(X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  if (index < 0)
    return {};
  X509_EXTENSION* ext = X509_get_ext(cert, index);
  BIO* bio = BIO_new(BIO_s_mem());
  X509V3_EXT_print(bio, ext, 0, 0);
  char* data = nullptr;
  // The memory BIO's data is not zero-terminated, so the returned length bounds the copy, and the
  // copy is made before BIO_free releases the buffer.
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  if (X509_EXTENSION_get_critical(ext))
    text = "critical," + text;
  return text;
}

namespace {
// ASN1_TIME_diff returns 1 on success, and a null time stands for the current time; on failure the
// EXPECT records a test failure and the result falls back to zero days and seconds.
double SecondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0, seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
  return days * 86400.0 + seconds;
}
} // namespace

// For example, a certificate valid for 397 days and 43200 seconds yields 397.5.
double ValidityDays(X509* cert) {
  return SecondsBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)) / 86400.0;
}

double SecondsSinceStart(X509* cert) { return SecondsBetween(X509_get0_notBefore(cert), nullptr); }

// The store trusts only ca's certificate and the context gets no untrusted chain, so cert must be
// signed directly by ca; the server purpose also checks that cert may be used by a TLS server, and
// IP literals are matched against IP entries rather than as DNS names.
bool VerifiesFor(X509* cert, const TLocalCA& ca, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.Certificate());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (IsIpLiteral(host))
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // Failed verification can leave entries on OpenSSL's error queue; clearing it keeps them from
  // showing up in later calls of the same test.
  ERR_clear_error();
  return ok;
}

// Labels are cut at 63 bytes, and a final label is never left with nothing after its dot: for
// length 64, the first label shrinks from 63 to 62 so that ".b" fits, and for 65 it gives 63 a's
// and ".b"; letters cycle from a to z.
std::string NameOfLength(size_t length) {
  std::string name;
  char letter = 'a';
  while (name.size() < length) {
    if (!name.empty())
      name += '.';
    const size_t left = length - name.size();
    size_t label = std::min<size_t>(63, left);
    if (left - label == 1)
      --label; // the next label needs a byte after its dot
    name.append(label, letter);
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  return name;
}

namespace {
// As an info callback, this receives alerts in value with the level in the high byte and the
// description in the low byte; only fatal alerts read from the server are stored, through the app
// data pointer, and a later one overwrites an earlier one.
void NoteAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) && (value >> 8) == SSL3_AL_FATAL)
    *static_cast<int*>(SSL_get_app_data(ssl)) = value & 0xff;
}
} // namespace

// When the TCP connect fails, the result keeps its defaults: no handshake and Alert still -1.
TTlsExchange ExchangeTls(int32_t port, const TLocalCA& ca, const std::string& sni,
                         const std::string& verifyName, const std::string& request,
                         const TTlsOffer& offer) {
  TTlsExchange result;
  TIdSocketHandle socket;
  socket.OpenSocket();
  socket.SetRemoteIP("127.0.0.1");
  socket.SetRemotePort(port);
  if (socket.ConnectToPeer() != 0)
    return result;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.Certificate());
  // Without a verifyName the chain is not checked at all; with one, a bad chain or name fails
  // SSL_connect and VerifyError is filled below.
  SSL_CTX_set_verify(ctx, verifyName.empty() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (offer.Tls12Only)
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  // NoteAlert writes through this pointer into result.Alert, and ssl is freed before result is
  // returned.
  SSL_set_app_data(ssl, &result.Alert);
  SSL_set_info_callback(ssl, NoteAlert);
  // The list is in wire form, each protocol preceded by its length byte, as in "\x02h2".
  if (!offer.Alpn.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(offer.Alpn.data()),
                        static_cast<unsigned int>(offer.Alpn.size()));
  if (offer.Session)
    SSL_set_session(ssl, offer.Session.get());
  // A fixed check time lets a test judge expiry without changing the clock.
  if (offer.VerifyAt != 0)
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), offer.VerifyAt);
  TTlsSocketLink link;
  link.Socket = &socket;
  link.Session = ssl;
  link.Timeout = 5000;
  link.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  BIO* bio = NewTlsSocketBio(link);
  // One BIO serves both directions; SSL_set_bio hands it to ssl, so SSL_free releases it.
  SSL_set_bio(ssl, bio, bio);
  if (!sni.empty())
    SSL_set_tlsext_host_name(ssl, sni.c_str());
  if (!verifyName.empty()) {
    // set1_host compares DNS names only, so an IP literal is set as an IP to match against the
    // certificate's IP entries.
    if (IsIpLiteral(verifyName))
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), verifyName.c_str());
    else
      SSL_set1_host(ssl, verifyName.c_str());
  }
  if (SSL_connect(ssl) == 1) {
    result.Handshake = true;
    result.Resumed = SSL_session_reused(ssl) == 1;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    result.Alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    // The get1 call adds a reference, which X509_free drops after the subject and serial are read.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      result.PeerCommonName = cn;
      // BN_bn2hex writes uppercase hex without leading zeros, so serial 4096 becomes "1000".
      BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
      char* hex = serial ? BN_bn2hex(serial) : nullptr;
      result.PeerSerial = hex ? hex : "";
      OPENSSL_free(hex);
      BN_free(serial);
      X509_free(peer);
    }
    size_t n = 0;
    SSL_write_ex(ssl, request.data(), request.size(), &n);
    char buffer[16384];
    int ok;
    // Reading stops at the first call that yields nothing: close_notify, a dropped connection or
    // an error.
    while ((ok = SSL_read_ex(ssl, buffer, sizeof buffer, &n)) == 1)
      result.Response.append(buffer, n);
    // Only a received close_notify gives SSL_ERROR_ZERO_RETURN; a reset or timeout leaves
    // CleanClose false.
    result.CleanClose = SSL_get_error(ssl, ok) == SSL_ERROR_ZERO_RETURN;
    // Tickets come after the handshake, so the session is taken last; a
    // session whose connection ends without close_notify may not resume.
    if (result.CleanClose)
      SSL_shutdown(ssl);
    // SSL_get1_session adds a reference, and SSL_SESSION_free as deleter keeps the session usable
    // after SSL_free.
    result.Session.reset(SSL_get1_session(ssl), SSL_SESSION_free);
  } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
    result.VerifyError = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return result;
}
