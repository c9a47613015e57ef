// kelvimoran-ctl's local-CA commands on Linux: the note about the CA's end of
// life, and the CA that "ca export" prints.
#include "tools/CtlHttps.h"

#include "tls/LocalCA.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr time_t kDay = 24 * 60 * 60;

/// A private configuration folder (XDG_CONFIG_HOME) for the test's lifetime.
class CtlHttpsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("kv-ctl-ca-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    fs::permissions(Dir, fs::perms::owner_all);
    if (const char* old = std::getenv("XDG_CONFIG_HOME"))
      Saved = old;
    setenv("XDG_CONFIG_HOME", Dir.string().c_str(), 1);
  }
  void TearDown() override {
    if (Saved.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", Saved.c_str(), 1);
    fs::remove_all(Dir);
  }
  fs::path Dir;
  std::string Saved;
};

TEST_F(CtlHttpsTest, ExpiryIsNotedWithinAYearOfTheCasEnd) {
  const time_t made = std::time(nullptr);
  std::unique_ptr<TLocalCA> ca = TLocalCA::LoadOrCreate((Dir / "ca.pem").string());
  struct tm until {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(ca->Certificate()), &until), 1);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &until);
  const time_t life = 3650 * kDay; // the CA's validity from its making
  const struct {
    const char* Name;
    time_t Now;
    std::string Note;
  } cases[] = {
      {"new", made, ""},
      {"a year and a day left", made + life - 366 * kDay, ""},
      {"within the year", made + life - 100 * kDay + 3600,
       std::string("the local CA expires on ") + date + ", in 99 days\n"},
      {"its last day", made + life - 3600,
       std::string("the local CA expires on ") + date + ", in 0 days\n"},
      {"past", made + life + kDay,
       std::string("the local CA expired on ") + date +
           ": browsers refuse its certificates; delete its file and trust the new CA\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CaExpiryNote(*ca, c.Now), c.Note) << c.Name;
}

TEST_F(CtlHttpsTest, ExportPrintsTheOneCaOfTheUserAndMakesItOnce) {
  std::ostringstream out, err;
  ASSERT_EQ(RunCaCommand("export", out, err), 0) << err.str();
  const std::string file = (Dir / "kelvimoran" / "ca.pem").string();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(out.str(), TLocalCA::LoadOrCreate(file, false)->CertificatePem());
  std::ostringstream again;
  ASSERT_EQ(RunCaCommand("export", again, err), 0) << err.str();
  EXPECT_EQ(again.str(), out.str());
}

TEST_F(CtlHttpsTest, ExportLeavesADamagedCaAsItIs) {
  fs::create_directories(Dir / "kelvimoran");
  fs::permissions(Dir / "kelvimoran", fs::perms::owner_all);
  const std::string file = (Dir / "kelvimoran" / "ca.pem").string();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnone\n-----END CERTIFICATE-----\n";
  {
    std::ofstream f(file, std::ios::binary);
    f << damaged;
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  std::ostringstream out, err;
  EXPECT_EQ(RunCaCommand("export", out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("holds no certificate"), std::string::npos) << err.str();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

} // namespace
