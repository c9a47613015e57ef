// The hosts file's replacement on Linux: owner and mode kept, leftovers of
// an interrupted run cleared, nothing left beside the file but the backup.
#include "tools/CtlBlock.h"
#include "tools/HostsFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(HostsFilePosixTest, ReplacementKeepsOwnerAndModeAndLeavesNoLeftovers) {
  fs::path dir = fs::temp_directory_path() / "kv-block-posix";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(hosts.c_str(), 1234, 2345), 0);
  }
  // What an interrupted run leaves: a half-written new file.
  std::ofstream(hosts + ".kelvimoran-new") << "127.0.0.1 half";

  std::ostringstream out, err;
  ASSERT_EQ(RunBlockCommand({"add", "a.example"}, hosts, out, err), 0) << err.str();
  struct stat status {};
  ASSERT_EQ(::stat(hosts.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
  }
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"hosts", "hosts.kelvimoran-backup"}));
  fs::remove_all(dir);
}

} // namespace
