// Reading the option key from INI files of every shape, through the
// platform's reader (the own reader on POSIX, the system's on Windows).
#include "shell/Profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class ProfileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory name joins the random seed and the test name, so concurrent runs and tests do
    // not share a file.
    Dir = fs::temp_directory_path() /
          ("kv-profile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(Dir);
    File = (Dir / "option.ini").string();
  }
  void TearDown() override { fs::remove_all(Dir); }

  // The file is rewritten in binary, so line endings and NUL bytes reach the reader exactly as
  // given. Reads use default "0" and a 3000-byte buffer.
  std::string Read(const std::string& content, size_t bufferSize = 3000) {
    std::ofstream(File, std::ios::binary | std::ios::trunc) << content;
    return ReadProfileString("Kelvimoran", "POPUP", "0", File, bufferSize);
  }

  fs::path Dir;
  std::string File;
};

// Quotes are stripped only when they match at both ends. ';' starts a comment only at the start of
// a line. Only the first matching section is searched, and its first matching key wins. A broken
// header does not end the section. A NUL ends the value.
TEST_F(ProfileTest, ReadsTheKeyAsTheWindowsReaderDoes) {
  struct Case {
    const char* Name;
    std::string Content;
    std::string Value;
  } cases[] = {
      {"empty file", "", "0"},
      {"CR LF", "[Kelvimoran]\r\nPOPUP=1\r\n", "1"},
      {"LF", "[Kelvimoran]\nPOPUP=1", "1"},
      {"CR", "[Kelvimoran]\rPOPUP=1\r", "1"},
      {"names ignore case", "[kelvimoran]\npopup=1\n", "1"},
      {"blanks around", "  [Kelvimoran]  \n\t POPUP \t= \t1 \t\n", "1"},
      {"double quotes", "[Kelvimoran]\nPOPUP=\"1\"\n", "1"},
      {"single quotes", "[Kelvimoran]\nPOPUP='1'\n", "1"},
      {"unmatched quote", "[Kelvimoran]\nPOPUP=\"1\n", "\"1"},
      {"lone quote", "[Kelvimoran]\nPOPUP=\"\n", "\""},
      {"true", "[Kelvimoran]\nPOPUP=true\n", "true"},
      {"01", "[Kelvimoran]\nPOPUP=01\n", "01"},
      {"empty value", "[Kelvimoran]\nPOPUP=\n", ""},
      {"inner blanks kept", "[Kelvimoran]\nPOPUP=1 1\n", "1 1"},
      {"no inline comment", "[Kelvimoran]\nPOPUP=1 ; an\n", "1 ; an"},
      {"commented out", "[Kelvimoran]\n;POPUP=1\n", "0"},
      {"missing section", "[Other]\nPOPUP=1\n", "0"},
      {"key before any section", "POPUP=1\n[Kelvimoran]\n", "0"},
      {"other section first", "[Other]\nPOPUP=0\n[Kelvimoran]\nPOPUP=1\n", "1"},
      {"key in the next section", "[Kelvimoran]\nX=1\n[Other]\nPOPUP=1\n", "0"},
      {"first key wins", "[Kelvimoran]\nPOPUP=1\nPOPUP=0\n", "1"},
      {"longer key name", "[Kelvimoran]\nPOPUPX=1\n", "0"},
      {"similar section", "[Kelvimoran2]\nPOPUP=1\n", "0"},
      {"empty lines", "\n\n[Kelvimoran]\n\n\nPOPUP=1\n\n", "1"},
      {"UTF-8 mark", "\xEF\xBB\xBF[Kelvimoran]\r\nPOPUP=1\r\n", "1"},
      {"binary before the section", "\x01\xff\x7f\x00\x02junk\n[Kelvimoran]\nPOPUP=1"s, "1"},
      {"binary glued to the header", "\x00\x01\xff[Kelvimoran]\nPOPUP=1\n"s, "0"},
      {"key without =", "[Kelvimoran]\nPOPUP\nX=1\n", "0"},
      {"second section of the name", "[Kelvimoran]\nX=1\n[KELVIMORAN]\nPOPUP=1\n", "0"},
      {"header without ]", "[Kelvimoran]\n[Broken\nPOPUP=1\n", "1"},
      {"NUL ends the value", "[Kelvimoran]\nPOPUP=1\0junk\n"s, "1"},
      {"UTF-16 little endian",
       "\xff\xfe[\0K\0e\0l\0v\0i\0m\0o\0r\0a\0n\0]\0\n\0P\0O\0P\0U\0P\0=\0"
       "1\0"s,
       "1"},
      {"high bytes in the value", "[Kelvimoran]\nPOPUP=\xfc\xe4\n", "\xfc\xe4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.Content), c.Value) << c.Name;
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  EXPECT_EQ(ReadProfileString("Kelvimoran", "POPUP", "0", (Dir / "none.ini").string(), 3000), "0");
  // The default is trimmed like a value read from the file.
  EXPECT_EQ(ReadProfileString("Kelvimoran", "POPUP", "off  ", (Dir / "none.ini").string(), 3000),
            "off"); // trailing blanks of the default go
}

// A value gets at most bufferSize−1 bytes: 3000 gives 2999 and 4 gives "123".
TEST_F(ProfileTest, ValueIsCutToTheBuffer) {
  std::string big(5000, 'v');
  EXPECT_EQ(Read("[Kelvimoran]\nPOPUP=1" + big + "\n"), "1" + big.substr(0, 2998));
  EXPECT_EQ(Read("[Kelvimoran]\nPOPUP=" + big.substr(0, 2999) + "\n"), big.substr(0, 2999));
  EXPECT_EQ(Read("[Kelvimoran]\nPOPUP=12345\n", 4), "123");
  // A quoted value too long for the buffer is also cut to 2999 bytes.
  EXPECT_EQ(Read("[Kelvimoran]\nPOPUP=\"1" + big + "\"\n").size(), 2999u);
}

// A 1 MiB line before the key, or before the header, does not stop the search. The key's own long
// value is still cut to 2999 bytes.
TEST_F(ProfileTest, LongLinesAroundTheKeyDoNotHideIt) {
  std::string mb(1 << 20, 'a');
  EXPECT_EQ(Read("[Kelvimoran]\nX=" + mb + "\nPOPUP=1\n"), "1");
  EXPECT_EQ(Read(mb + "\n[Kelvimoran]\nPOPUP=1\n"), "1");
  EXPECT_EQ(Read("[Kelvimoran]\nPOPUP=1" + mb + "\n"), "1" + mb.substr(0, 2998));
}

} // namespace
