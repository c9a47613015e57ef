// The CA file on POSIX: only the user may read it, in a folder only the user
// may enter, and a file that is there is never replaced.
#include "tls/CaStore.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CaStorePosixTest, FileAndFolderAreTheUsersAlone) {
  TTempFolder dir("mode");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string savedValue = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.Path.c_str(), 1);
  std::string file = TLocalCA::DefaultFile();
  if (saved)
    setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(file, dir.File("kelvimoran/ca.pem"));
  EXPECT_EQ(ModeOf(dir.File("kelvimoran")), 0700u);
  TLocalCA::LoadOrCreate(file);
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(CaStorePosixTest, NewFileNeverReplacesAnother) {
  TTempFolder dir("excl");
  std::string error;
  const std::string file = dir.File("f");
  EXPECT_EQ(WriteNewPrivateFile(file, "first", error), TNewFileResult::Created);
  EXPECT_EQ(WriteNewPrivateFile(file, "second", error), TNewFileResult::Exists);
  std::string bytes;
  ASSERT_TRUE(ReadPrivateFile(file, bytes, error));
  EXPECT_EQ(bytes, "first");
  EXPECT_EQ(ModeOf(file), 0600u);
  // Nothing left behind under a temporary name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CaStorePosixTest, UnreadableFileIsReportedAndKept) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  TTempFolder dir("unreadable");
  const std::string file = dir.File("ca.pem");
  TLocalCA::LoadOrCreate(file);
  chmod(file.c_str(), 0);
  EXPECT_THROW(TLocalCA::LoadOrCreate(file), ELocalCAError);
  chmod(file.c_str(), 0600);
  EXPECT_NO_THROW(TLocalCA::LoadOrCreate(file));
}

} // namespace
