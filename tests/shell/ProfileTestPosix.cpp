// The POSIX INI writer edits the file as text: exact results.
#include "shell/Profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// New files and files without a line break get CR LF; otherwise the file's own line ending is
// kept. The first key of the first matching section is rewritten in its own case, with the blanks
// dropped. A missing key goes after the section's last key line, and a missing section goes at the
// end after a blank line.
TEST(ProfileWriter, EditsOnlyTheKeyInTheFilesOwnLineEnding) {
  struct Case {
    const char* Name;
    std::string Before;
    std::string After;
  } cases[] = {
      {"new file", "", "[Kelvimoran]\r\nPOPUP=1\r\n"},
      {"value replaced in place", "[Kelvimoran]\r\n  popup = 0  \r\nX=1\r\n",
       "[Kelvimoran]\r\npopup=1\r\nX=1\r\n"},
      {"key added at the section's end", "[A]\nx=1\n[kelvimoran]\nY=2\n\n[B]\nz=3\n",
       "[A]\nx=1\n[kelvimoran]\nY=2\nPOPUP=1\n\n[B]\nz=3\n"},
      {"section added", "[A]\nx=1", "[A]\nx=1\n\n[Kelvimoran]\nPOPUP=1\n"},
      {"first key of the first section", "[Kelvimoran]\nPOPUP=0\nPOPUP=0\n[Kelvimoran]\nPOPUP=0\n",
       "[Kelvimoran]\nPOPUP=1\nPOPUP=0\n[Kelvimoran]\nPOPUP=0\n"},
      {"other sections' keys untouched", "[Other]\nPOPUP=0\n",
       "[Other]\nPOPUP=0\n\n[Kelvimoran]\nPOPUP=1\n"},
      {"header last", "[Kelvimoran]", "[Kelvimoran]\r\nPOPUP=1\r\n"},
      {"key without =", "[Kelvimoran]\nPOPUP\n", "[Kelvimoran]\nPOPUP=1\n"},
      {"binary kept", std::string("\x01\xff\0x\n[Kelvimoran]\nPOPUP=0\n", 25),
       std::string("\x01\xff\0x\n[Kelvimoran]\nPOPUP=1\n", 25)},
  };
  // A single path serves every case. It is removed first, so an empty Before starts with no file.
  fs::path file = fs::temp_directory_path() / "kv-profile-writer.ini";
  for (const Case& c : cases) {
    fs::remove(file);
    if (!c.Before.empty())
      std::ofstream(file, std::ios::binary) << c.Before;
    std::string error;
    // SetProfileString returns false and fills error when it fails, so the case name shows which
    // input failed.
    ASSERT_TRUE(SetProfileString("Kelvimoran", "POPUP", "1", file.string(), error)) << c.Name;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), c.After) << c.Name;
  }
  fs::remove(file);
}

} // namespace
