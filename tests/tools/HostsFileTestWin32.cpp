// The hosts file on Windows: the system's own file as the registry names it
// (under wine, the prefix's), its read-only attribute, a file held open by
// another program for a moment and for too long, and the attributes kept.
#include "tests/tools/FileBytes.h"
#include "tools/CtlBlock.h"
#include "tools/HostsFile.h"
#include "tools/KelvimoranCtl.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values; paths
// on Windows are compared without regard to case.
std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// This test edits the real system hosts file, so it must end as it began: clear must restore the
// original bytes, and a backup is removed only when none existed before.
TEST(SystemHostsFileWin32Test, IsEditedAndGivenBack) {
  char system[MAX_PATH] = {};
  ::GetSystemDirectoryA(system, sizeof system);
  std::string hosts = SystemHostsPath();
  // SystemHostsPath must resolve to drivers\etc\hosts under the system directory reported by
  // GetSystemDirectoryA.
  EXPECT_EQ(Lower(hosts), Lower(std::string(system) + "\\drivers\\etc\\hosts"));
  ASSERT_NE(::GetFileAttributesA(hosts.c_str()), INVALID_FILE_ATTRIBUTES) << hosts;
  std::string original = ReadBytes(hosts);
  bool hadBackup = fs::exists(HostsBackupPath(hosts));

  std::ostringstream out, err;
  // The directory is passed with a trailing separator, the same form KelvimoranCtlTest's fixture
  // passes.
  std::string directory = fs::temp_directory_path().string() + "\\";
  ASSERT_EQ(RunKelvimoranCtl({"block", "add", "ads.example.test"}, directory, out, err), 0)
      << err.str();
  EXPECT_NE(ReadBytes(hosts).find("127.0.0.1 ads.example.test"), std::string::npos);
  // Only Out is cleared, so the status text is checked by itself; Err keeps earlier output for the
  // failure message.
  out.str("");
  ASSERT_EQ(RunKelvimoranCtl({"block", "status"}, directory, out, err), 0);
  EXPECT_NE(out.str().find("hosts file: " + hosts + "\nrouted names: 1\n"), std::string::npos)
      << out.str();
  ASSERT_EQ(RunKelvimoranCtl({"block", "clear"}, directory, out, err), 0) << err.str();
  EXPECT_EQ(ReadBytes(hosts), original);
  if (!hadBackup)
    fs::remove(HostsBackupPath(hosts));
}

class HostsFileWin32Test : public ::testing::Test {
protected:
  // Each test gets its own folder, named after the test, and a hosts file with one CRLF line.
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("kv-block-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Hosts = (Dir / "hosts").string();
    WriteBytes(Hosts, "127.0.0.1 localhost\r\n");
  }
  // Attributes a test set on the file, such as read-only or hidden, are reset before the folder is
  // removed.
  void TearDown() override {
    ::SetFileAttributesA(Hosts.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(Dir);
  }
  // The streams are cleared first, so each call's output is checked alone.
  int Block(std::vector<std::string> args) {
    Out.str("");
    Err.str("");
    return RunBlockCommand(args, Hosts, Out, Err);
  }

  fs::path Dir;
  std::string Hosts;
  std::ostringstream Out;
  std::ostringstream Err;
};

TEST_F(HostsFileWin32Test, AReadOnlyFileIsLeftAlone) {
  ASSERT_TRUE(::SetFileAttributesA(Hosts.c_str(), FILE_ATTRIBUTE_READONLY));
  // A read-only file fails with exit code 1 and advice to run attrib -r; the file keeps its bytes
  // and no backup is made.
  EXPECT_EQ(Block({"add", "a.example"}), 1);
  EXPECT_NE(Err.str().find("is read-only; allow changes with: attrib -r"), std::string::npos)
      << Err.str();
  EXPECT_EQ(ReadBytes(Hosts), "127.0.0.1 localhost\r\n");
  EXPECT_FALSE(fs::exists(HostsBackupPath(Hosts)));
}

// An empty file has no line break to copy, so the section uses CRLF; the hidden attribute must
// survive the replacement, and clearing must give back an empty file.
TEST_F(HostsFileWin32Test, AnEmptyFileGetsWindowsLineBreaksAndKeepsItsAttributes) {
  WriteBytes(Hosts, "");
  ASSERT_TRUE(::SetFileAttributesA(Hosts.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(Block({"add", "a.example"}), 0) << Err.str();
  EXPECT_NE(ReadBytes(Hosts).find("\r\n127.0.0.1 a.example\r\n"), std::string::npos);
  EXPECT_TRUE(::GetFileAttributesA(Hosts.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_EQ(Block({"clear"}), 0);
  EXPECT_EQ(ReadBytes(Hosts), "");
}

/// Opens path with no sharing, as a scanner does, until released.
class TScanner {
public:
  // Share mode 0 denies other opens while the handle lives. When CreateFileA fails, Handle is
  // INVALID_HANDLE_VALUE and Holds reports false.
  explicit TScanner(const std::string& path)
      : Handle(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~TScanner() { Release(); }
  bool Holds() const { return Handle != INVALID_HANDLE_VALUE; }
  // Release can be called more than once, since the handle is reset after closing; the destructor
  // calls it again.
  void Release() {
    if (Handle != INVALID_HANDLE_VALUE)
      ::CloseHandle(Handle);
    Handle = INVALID_HANDLE_VALUE;
  }

private:
  HANDLE Handle;
};

TEST_F(HostsFileWin32Test, AFileHeldOpenByAnotherProgramIsWaitedForAWhile) {
  {
    // Released after a moment: the change goes through.
    TScanner scanner(Hosts);
    ASSERT_TRUE(scanner.Holds());
    int result = -1;
    std::ostringstream out, err;
    // The command runs on its own thread while the file is held, and the main thread releases it
    // after 300 ms; result, out and err are captured by reference and read only after join.
    std::thread command([&] { result = RunBlockCommand({"add", "a.example"}, Hosts, out, err); });
    ::Sleep(300);
    scanner.Release();
    command.join();
    EXPECT_EQ(result, 0) << err.str();
    EXPECT_NE(ReadBytes(Hosts).find("127.0.0.1 a.example"), std::string::npos);
  }
  {
    // Held for good: a clear error and no change.
    std::string before = ReadBytes(Hosts);
    TScanner scanner(Hosts);
    ASSERT_TRUE(scanner.Holds());
    // Held through the whole command, the file makes it give up with exit code 1 and an error
    // instead of waiting forever.
    EXPECT_EQ(Block({"add", "b.example"}), 1);
    EXPECT_FALSE(Err.str().empty());
    scanner.Release();
    EXPECT_EQ(ReadBytes(Hosts), before);
  }
}

} // namespace
