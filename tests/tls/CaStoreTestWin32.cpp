// The CA file on Windows: the key sealed for the user, a file that is there
// never replaced, and the user's Root store.
#include "tls/CaStore.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(CaStoreWin32Test, KeyIsSealedForTheUser) {
  const std::string der = "a private key's DER bytes";
  std::string sealed, opened, error;
  ASSERT_TRUE(ProtectKey(der, sealed, error)) << error;
  EXPECT_EQ(sealed.find(der), std::string::npos);
  ASSERT_TRUE(UnprotectKey(sealed, opened, error)) << error;
  EXPECT_EQ(opened, der);
  sealed.resize(sealed.size() - 16); // cut short
  EXPECT_FALSE(UnprotectKey(sealed, opened, error));
  EXPECT_FALSE(error.empty());
}

TEST(CaStoreWin32Test, NewFileNeverReplacesAnother) {
  TTempFolder dir("excl");
  std::string error;
  const std::string file = dir.File("f");
  EXPECT_EQ(WriteNewPrivateFile(file, "first", error), TNewFileResult::Created);
  EXPECT_EQ(WriteNewPrivateFile(file, "second", error), TNewFileResult::Exists);
  std::string bytes;
  ASSERT_TRUE(ReadPrivateFile(file, bytes, error));
  EXPECT_EQ(bytes, "first");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CaStoreWin32Test, RootStoreTakesAndGivesBackTheCA) {
  TTempFolder dir("root");
  std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate(dir.File("ca.pem"));
  std::string error;
  ASSERT_TRUE(InstallRootCertificate(ca->CertificateDer(), error)) << error;
  ASSERT_TRUE(UninstallRootCertificate(ca->CertificateDer(), error)) << error;
  // (Whether it is gone afterwards is Windows' to say: wine's Root store
  // still finds a deleted root.)
  TTempFolder never("never");
  std::unique_ptr<TLocalCA> stranger = TLocalCA::LoadOrCreate(never.File("ca.pem"));
  EXPECT_FALSE(UninstallRootCertificate(stranger->CertificateDer(), error));
  EXPECT_NE(error.find("not in"), std::string::npos) << error;
}

} // namespace
