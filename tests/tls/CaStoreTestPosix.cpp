// The CA file on POSIX: only the user may read it, in a folder only the user
// may enter, and a file that is there is never replaced. A folder or file
// that others could use, or a symbolic link, is refused and left alone.
#include "tls/CaStore.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// XDG_CONFIG_HOME set to value for the object's lifetime.
class TConfigHome {
public:
  explicit TConfigHome(const std::string& value) {
    // getenv is called twice before setenv, so Saved and Had describe the same earlier value.
    if (const char* old = std::getenv("XDG_CONFIG_HOME"))
      Saved = old;
    Had = std::getenv("XDG_CONFIG_HOME") != nullptr;
    setenv("XDG_CONFIG_HOME", value.c_str(), 1);
  }
  // Restoring in the destructor also runs when an ASSERT leaves the test early, so later tests see
  // the old setting.
  ~TConfigHome() {
    if (Had)
      setenv("XDG_CONFIG_HOME", Saved.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  TConfigHome(const TConfigHome&) = delete;
  TConfigHome& operator=(const TConfigHome&) = delete;

private:
  std::string Saved;
  bool Had = false;
};

/// The file's bytes; empty for anything but a regular file.
std::string Slurp(const std::string& path) {
  // is_regular_file follows links and is false for a folder. The "file is a folder" case thus
  // compares empty with empty.
  if (!std::filesystem::is_regular_file(path))
    return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Masking keeps the permission and special bits, so a folder compares equal to 0700 without its
  // file-type bits.
  return st.st_mode & 07777;
}

TEST(CaStorePosixTest, FileAndFolderAreTheUsersAlone) {
  TTempFolder dir("mode");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string savedValue = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.Path.c_str(), 1);
  // DefaultFile itself makes the folder, since its mode is checked before LoadOrCreate has run.
  std::string file = TLocalCA::DefaultFile();
  if (saved)
    setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(file, dir.File("kelvimoran/ca.pem"));
  EXPECT_EQ(ModeOf(dir.File("kelvimoran")), 0700u);
  // LoadOrCreate writes the file with mode 0600.
  TLocalCA::LoadOrCreate(file);
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(CaStorePosixTest, ConfigFolderThatDoesNotExistYetIsMade) {
  TTempFolder dir("xdg");
  TConfigHome home(dir.File("not/there/yet"));
  std::string file;
  ASSERT_NO_THROW(file = TLocalCA::DefaultFile());
  EXPECT_EQ(file, dir.File("not/there/yet/kelvimoran/ca.pem"));
  // Every missing level gets mode 0700, not only the last one.
  for (const char* folder : {"not", "not/there", "not/there/yet", "not/there/yet/kelvimoran"})
    EXPECT_EQ(ModeOf(dir.File(folder)), 0700u) << folder;
  EXPECT_NO_THROW(TLocalCA::LoadOrCreate(file));
}

TEST(CaStorePosixTest, UnsafeFolderOrFileIsRefusedAndLeftAlone) {
  // Each case spoils a working CA folder (base/kelvimoran holding ca.pem);
  // the CA must then be refused with the reason, and nothing changed.
  using TSpoil = std::function<void(const std::string& folder, const std::string& file)>;
  const struct {
    const char* Name;
    TSpoil Spoil;
    const char* Reason;
    // Cases that chown to another user need root and are skipped otherwise.
    bool RootOnly;
  } cases[] = {
      {"folder open to the group", [](auto& d, auto&) { chmod(d.c_str(), 0750); }, "mode 0750",
       false},
      {"folder open to everyone", [](auto& d, auto&) { chmod(d.c_str(), 0777); }, "mode 0777",
       false},
      {"folder is a symbolic link",
       [](auto& d, auto&) {
         std::filesystem::rename(d, d + ".real");
         // The link points at the moved folder, so the same path still reaches the same contents.
         std::filesystem::create_directory_symlink(d + ".real", d);
       },
       "is a symbolic link", false},
      {"folder of another user",
       [](auto& d, auto&) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }, "belongs to user id",
       true},
      {"key readable by the group", [](auto&, auto& f) { chmod(f.c_str(), 0640); }, "mode 0640",
       false},
      {"key readable by everyone", [](auto&, auto& f) { chmod(f.c_str(), 0644); }, "mode 0644",
       false},
      {"file is a symbolic link",
       [](auto&, auto& f) {
         std::filesystem::rename(f, f + ".real");
         std::filesystem::create_symlink(f + ".real", f);
       },
       "is a symbolic link", false},
      {"file is a folder",
       [](auto&, auto& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
         // Mode 0700 leaves the file type as the only thing wrong.
         chmod(f.c_str(), 0700);
       },
       "not a regular file", false},
      {"file of another user", [](auto&, auto& f) { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); },
       "belongs to user id", true},
  };
  for (const auto& c : cases) {
    if (c.RootOnly && geteuid() != 0)
      continue;
    TTempFolder dir("unsafe");
    TConfigHome home(dir.Path.string());
    const std::string folder = dir.File("kelvimoran");
    const std::string file = folder + "/ca.pem";
    // A working CA is made first, so each spoil acts on a real folder and file.
    TLocalCA::LoadOrCreate(TLocalCA::DefaultFile());
    c.Spoil(folder, file);
    // The bytes are read after the spoil, so the comparison shows that the refused load wrote
    // nothing.
    const std::string before = Slurp(file);
    try {
      TLocalCA::LoadOrCreate(TLocalCA::DefaultFile());
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const ELocalCAError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos)
          << c.Name << ": " << e.what();
    }
    EXPECT_EQ(Slurp(file), before) << c.Name;
    // No file named ca.pem.new.<pid> may be left in the folder after the refusal.
    EXPECT_FALSE(std::filesystem::exists(folder + "/ca.pem.new." + std::to_string(getpid())))
        << c.Name;
  }
}

TEST(CaStorePosixTest, NewFileNeverReplacesAnother) {
  TTempFolder dir("excl");
  std::string error;
  const std::string file = dir.File("f");
  EXPECT_EQ(WriteNewPrivateFile(file, "first", error), TNewFileResult::Created);
  // The second write reports Exists and leaves the first bytes in place.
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
  // Mode 0 makes the file unreadable to a non-root user.
  chmod(file.c_str(), 0);
  EXPECT_THROW(TLocalCA::LoadOrCreate(file), ELocalCAError);
  chmod(file.c_str(), 0600);
  // After read access is restored the same file loads, which shows the failed load did not replace
  // or remove it.
  EXPECT_NO_THROW(TLocalCA::LoadOrCreate(file));
}

} // namespace
