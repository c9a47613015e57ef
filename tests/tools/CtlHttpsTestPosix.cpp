// kelvimoran-ctl's local-CA commands on Linux: the CA that "ca export" prints.
#include "tools/CtlHttps.h"

#include "tls/LocalCA.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

/// A private configuration folder (XDG_CONFIG_HOME) for the test's lifetime.
class CtlHttpsTest : public ::testing::Test {
protected:
  // The folder name joins the run's random seed with the test's name, so separate tests and
  // separate runs each get their own folder, and remove_all clears whatever an earlier run left
  // under that name.
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("kv-ctl-ca-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    fs::permissions(Dir, fs::perms::owner_all);
    // The old value is kept so TearDown can restore it; an empty Saved means unset, so a variable
    // that was set to an empty string is unset afterwards.
    if (const char* old = std::getenv("XDG_CONFIG_HOME"))
      Saved = old;
    // CaDirectory puts the CA under $XDG_CONFIG_HOME/kelvimoran when the variable starts with '/',
    // so the test's CA stays inside Dir.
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

// The second export must print the same bytes as the first, which shows that the first run made
// the CA and the second only read it.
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
  // CaDirectory refuses a CA folder that others may use, so it is made 0700 before the command
  // looks at it.
  fs::permissions(Dir / "kelvimoran", fs::perms::owner_all);
  const std::string file = (Dir / "kelvimoran" / "ca.pem").string();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnone\n-----END CERTIFICATE-----\n";
  {
    std::ofstream f(file, std::ios::binary);
    f << damaged;
  }
  // Mode 0600 lets ReadPrivateFile's ownership and mode checks pass, so the failure comes from the
  // file's content, not from its rights.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  std::ostringstream out, err;
  EXPECT_EQ(RunCaCommand("export", out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("holds no certificate"), std::string::npos) << err.str();
  std::ifstream in(file, std::ios::binary);
  // The damaged file must survive byte for byte; the command does not make a new CA over it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

} // namespace
