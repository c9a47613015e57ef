// The local CA: created once, the same on every later load, never replaced
// when its file is damaged; its certificate and the leaves it issues.
#include "tls/LocalCA.h"

#include "TlsTestSupport.h"
#include "tls/CaStore.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Shows that a second load reads the stored file without rewriting it: the certificate PEM comes
// first and the protected key block follows it, so the loaded certificate text must equal the
// file's leading bytes.
TEST(LocalCATest, CreatedOnceThenLoadedAsItIs) {
  TTempFolder dir("ca");
  const std::string file = dir.File("ca.pem");
  std::unique_ptr<TLocalCA> first = TLocalCA::LoadOrCreate(file);
  const std::string stored = ReadAll(file);
  EXPECT_NE(stored.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(stored.find(std::string("-----BEGIN ") + ProtectedKeyLabel() + "-----"),
            std::string::npos);
  std::unique_ptr<TLocalCA> again = TLocalCA::LoadOrCreate(file);
  EXPECT_EQ(first->CertificatePem(), again->CertificatePem());
  EXPECT_EQ(ReadAll(file), stored);
  EXPECT_EQ(first->CertificatePem(), stored.substr(0, first->CertificatePem().size()));
}

TEST(LocalCATest, CertificateIsALimitedTenYearCANamingTheOwner) {
  TTempFolder dir("props");
  std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate(dir.File("ca.pem"));
  X509* cert = ca->Certificate();
  // pathlen:0 lets this CA sign end-entity certificates only, never another CA, and key usage
  // allows certificate signing alone.
  EXPECT_EQ(ExtensionText(cert, NID_basic_constraints), "critical,CA:TRUE, pathlen:0");
  EXPECT_EQ(ExtensionText(cert, NID_key_usage), "critical,Certificate Sign");
  // A ten-year life spans 3650 to 3652 days depending on leap days, so a tolerance of one day
  // around 3651 covers every case.
  EXPECT_NEAR(ValidityDays(cert), 3651, 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_NE(std::string(cn).find("Kelvimoran"), std::string::npos) << cn;
  EXPECT_NE(std::string(cn).find(CaOwnerName()), std::string::npos) << cn;
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // Two CAs never share a name or a serial.
  TTempFolder other("other");
  std::unique_ptr<TLocalCA> second = TLocalCA::LoadOrCreate(other.File("ca.pem"));
  // Both the subject names and the serial numbers are compared, so two separately created CAs can
  // be told apart by either one.
  EXPECT_NE(
      X509_NAME_cmp(X509_get_subject_name(cert), X509_get_subject_name(second->Certificate())), 0);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get_serialNumber(cert), X509_get_serialNumber(second->Certificate())),
      0);
}

TEST(LocalCATest, DamagedFileIsReportedAndNeverReplaced) {
  TTempFolder dir("damaged");
  const std::string file = dir.File("ca.pem");
  std::string good;
  {
    TLocalCA::LoadOrCreate(file);
    good = ReadAll(file);
  }
  // The search starts at offset 10 to skip the certificate's own BEGIN marker at offset 0, so cert
  // is everything before the key block.
  const std::string cert = good.substr(0, good.find("-----BEGIN ", 10));
  // Each case covers one kind of damage: garbage, an empty file, a missing key, a file cut in
  // half, or a key whose content is unreadable. For each, loading must throw and the file must be
  // left exactly as written.
  const std::string cases[] = {
      "garbage",
      "",
      cert,                            // key missing
      good.substr(0, good.size() / 2), // cut short
      cert + "-----BEGIN " + ProtectedKeyLabel() + "-----\nAAAA\n-----END " + ProtectedKeyLabel() +
          "-----\n", // key unreadable
  };
  for (const std::string& content : cases) {
    // The temporary stream truncates, writes and is closed at the end of this statement, before
    // LoadOrCreate reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_THROW(TLocalCA::LoadOrCreate(file), ELocalCAError) << content.size();
    EXPECT_EQ(ReadAll(file), content);
  }
  // Another CA's key beside this certificate.
  TTempFolder other("foreign");
  TLocalCA::LoadOrCreate(other.File("ca.pem"));
  const std::string foreign = ReadAll(other.File("ca.pem"));
  // Both blocks parse on their own, but the key does not belong to this certificate, so the
  // mismatch alone must make the load fail.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << cert << foreign.substr(foreign.find("-----BEGIN ", 10));
  EXPECT_THROW(TLocalCA::LoadOrCreate(file), ELocalCAError);
}

TEST(LocalCATest, LookingOnlyCreatesNothing) {
  TTempFolder dir("look");
  // With false passed, a missing file is an error rather than a reason to create a new CA.
  EXPECT_THROW(TLocalCA::LoadOrCreate(dir.File("ca.pem"), false), ELocalCAError);
  EXPECT_FALSE(std::filesystem::exists(dir.File("ca.pem")));
}

TEST(LocalCATest, LeafServesExactlyItsNamesForNinetyDays) {
  TTempFolder dir("leaf");
  std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate(dir.File("ca.pem"));
  TKeyPtr key = NewP256Key();
  TX509Ptr leaf = ca->IssueLeaf({"ads.example.com"}, {}, key.get());
  EXPECT_EQ(ExtensionText(leaf.get(), NID_subject_alt_name), "DNS:ads.example.com");
  EXPECT_EQ(ExtensionText(leaf.get(), NID_basic_constraints), "critical,CA:FALSE");
  EXPECT_EQ(ExtensionText(leaf.get(), NID_ext_key_usage), "TLS Web Server Authentication");
  // The start about 86400 s in the past, together with a life of at most 90 days, means the leaf
  // was backdated one day.
  EXPECT_LE(ValidityDays(leaf.get()), 90.0);
  EXPECT_GE(ValidityDays(leaf.get()), 89.0);
  EXPECT_NEAR(SecondsSinceStart(leaf.get()), 86400, 60);
  EXPECT_TRUE(VerifiesFor(leaf.get(), *ca, "ads.example.com"));
  // Name matching ignores case, but the name must be exact: without a wildcard, a subdomain does
  // not match.
  EXPECT_TRUE(VerifiesFor(leaf.get(), *ca, "ADS.example.com"));
  EXPECT_FALSE(VerifiesFor(leaf.get(), *ca, "other.example.com"));
  EXPECT_FALSE(VerifiesFor(leaf.get(), *ca, "x.ads.example.com"));

  TX509Ptr local = ca->IssueLeaf({"localhost"}, {"127.0.0.1"}, key.get());
  EXPECT_TRUE(VerifiesFor(local.get(), *ca, "localhost"));
  EXPECT_TRUE(VerifiesFor(local.get(), *ca, "127.0.0.1"));
  // An IP SAN matches only its own address.
  EXPECT_FALSE(VerifiesFor(local.get(), *ca, "127.0.0.2"));

  // A name too long for a CN is in the SAN alone, which is then critical.
  const std::string longName = NameOfLength(200);
  TX509Ptr named = ca->IssueLeaf({longName}, {}, key.get());
  // 200 bytes exceeds the 64-byte common name limit, so the subject is left empty, and X.509 then
  // requires the SAN to be critical.
  EXPECT_EQ(ExtensionText(named.get(), NID_subject_alt_name), "critical,DNS:" + longName);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(named.get())), 0);
  EXPECT_TRUE(VerifiesFor(named.get(), *ca, longName));

  // Not from another CA.
  TTempFolder other("leaf-other");
  std::unique_ptr<TLocalCA> stranger = TLocalCA::LoadOrCreate(other.File("ca.pem"));
  EXPECT_FALSE(VerifiesFor(leaf.get(), *stranger, "ads.example.com"));
}

} // namespace
