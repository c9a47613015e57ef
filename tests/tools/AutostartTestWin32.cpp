// Windows: the start at log-on as the registry holds it, read back with the
// registry's own calls, and the version resources of both executables.
#include "Version.h"
#include "shell/Module.h"
#include "tools/KelvimoranCtl.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <sstream>

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// The Run key's value "Kelvimoran" as the registry holds it.
std::optional<std::string> RunValue() {
  char data[1024] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so std::string(data) stops
  // inside the buffer; a longer value fails the read and counts as absent.
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  if (::RegGetValueA(HKEY_CURRENT_USER, kRunKey, "Kelvimoran", RRF_RT_ANY, &type, data, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  return std::string(data);
}

// SetUp saves any existing registration and turns autostart off, so the test starts from none;
// TearDown writes the saved value back.
class AutostartTest : public ::testing::Test {
protected:
  // The user's own registration survives the test.
  void SetUp() override {
    Saved = RunValue();
    Run({"autostart", "off"});
  }
  void TearDown() override {
    if (Saved) {
      HKEY key;
      // The size passed to RegSetValueExA includes the terminating zero, as REG_SZ values store
      // it.
      ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0,
                                                 KEY_SET_VALUE, nullptr, &key, nullptr));
      ::RegSetValueExA(key, "Kelvimoran", 0, REG_SZ, reinterpret_cast<const BYTE*>(Saved->c_str()),
                       static_cast<DWORD>(Saved->size() + 1));
      ::RegCloseKey(key);
    }
  }
  // Both streams are emptied first, so each check sees only the output of the latest command; the
  // install directory is passed with its trailing backslash.
  int Run(std::vector<std::string> args) {
    Out.str("");
    Err.str("");
    return RunKelvimoranCtl(args, "C:\\Program Files\\Kelvimoran\\", Out, Err);
  }

  std::optional<std::string> Saved;
  std::ostringstream Out;
  std::ostringstream Err;
};

TEST_F(AutostartTest, OnOffAndStatusAsTheRegistryHoldsThem) {
  EXPECT_EQ(RunValue(), std::nullopt);
  EXPECT_EQ(Run({"autostart", "status"}), 1);
  EXPECT_EQ(Out.str(), "kelvimoran does not start at log-on\n");

  // The path contains a space, so the registered command quotes it.
  const std::string command = "\"C:\\Program Files\\Kelvimoran\\kelvimoran.exe\"";
  EXPECT_EQ(Run({"autostart", "on"}), 0) << Err.str();
  EXPECT_EQ(RunValue(), command);
  // Registering twice must leave a single, identical value.
  EXPECT_EQ(Run({"autostart", "on"}), 0) << "a second registration replaces the first";
  EXPECT_EQ(RunValue(), command);
  EXPECT_EQ(Run({"autostart", "status"}), 0);
  EXPECT_EQ(Out.str(), "kelvimoran starts at log-on: " + command + "\n");

  EXPECT_EQ(Run({"autostart", "off"}), 0);
  EXPECT_EQ(Out.str(), "kelvimoran-ctl: kelvimoran no longer starts at log-on\n");
  EXPECT_EQ(RunValue(), std::nullopt);
  EXPECT_EQ(Run({"autostart", "off"}), 0) << "nothing to remove is no failure";
  EXPECT_EQ(Out.str(), "kelvimoran-ctl: kelvimoran was not started at log-on\n");
  EXPECT_EQ(Run({"autostart", "status"}), 1);
}

/// The version resource's fixed part and its FileVersion text.
struct TVersionResource {
  DWORD Major = 0, Minor = 0, Patch = 0;
  std::string FileVersion;
  std::string OriginalFilename;
};

std::optional<TVersionResource> VersionOf(const std::string& file) {
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeA(file.c_str(), &ignored);
  if (size == 0)
    return std::nullopt;
  std::string block(size, '\0');
  if (!::GetFileVersionInfoA(file.c_str(), 0, size, block.data()))
    return std::nullopt;
  TVersionResource result;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    result.Major = HIWORD(fixed->dwFileVersionMS);
    result.Minor = LOWORD(fixed->dwFileVersionMS);
    result.Patch = HIWORD(fixed->dwFileVersionLS);
  }
  // The strings are read from one language block only; a missing string, or one in another block,
  // reads as empty.
  auto text = [&](const char* name) {
    char* value = nullptr;
    std::string path = std::string("\\StringFileInfo\\040904E4\\") + name;
    if (::VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value)
      return std::string(value);
    return std::string();
  };
  result.FileVersion = text("FileVersion");
  result.OriginalFilename = text("OriginalFilename");
  return result;
}

TEST(VersionResourceTest, BothExecutablesCarryTheProjectVersion) {
  // Both executables are looked for in the directory of the running test's module.
  std::string directory = DirectoryOfPath(ModuleFileName(1000), PathDelimiters(), PathSeparator());
  for (const char* name : {"kelvimoran.exe", "kelvimoran-ctl.exe"}) {
    SCOPED_TRACE(name);
    std::optional<TVersionResource> version = VersionOf(directory + name);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->FileVersion, kKelvimoranVersion);
    EXPECT_EQ(version->OriginalFilename, name);
    // The fixed part joined as major.minor.patch must equal the version text, so that text must
    // have exactly three numbers.
    EXPECT_EQ(std::to_string(version->Major) + "." + std::to_string(version->Minor) + "." +
                  std::to_string(version->Patch),
              kKelvimoranVersion);
  }
}

} // namespace
