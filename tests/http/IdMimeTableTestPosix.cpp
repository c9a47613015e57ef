// MIME table on Linux: extension registrations from a glob list and the type
// database from a mime.types file, read from fixture files.
#include "http/IdMimeTable.h"
#include "http/IdMimeTablePosix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Points the registration file paths at a per-process temporary directory for each test and
// restores the previous paths afterwards.
class MimeFiles : public ::testing::Test {
protected:
  void SetUp() override {
    saved = MimeRegistrationFiles();
    // The process id keeps test processes running at the same time from sharing one directory.
    dir = fs::temp_directory_path() / ("kv-mime-" + std::to_string(getpid()));
    fs::create_directories(dir);
    files.Globs = (dir / "globs2").string();
    files.Types = (dir / "mime.types").string();
    // Set before any table is constructed in a test body, since a default-constructed table loads
    // at once.
    SetMimeRegistrationFiles(files);
  }
  void TearDown() override {
    SetMimeRegistrationFiles(saved);
    fs::remove_all(dir);
  }
  static void Write(const std::string& name, const std::string& text) {
    // Binary mode writes each "\n" unchanged.
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::vector<std::string> Lines(const TStringList& list) {
    return std::vector<std::string>(list.begin(), list.end());
  }

  TIdMimeFiles saved, files;
  fs::path dir;
};

// The first test's expected list shows which lines yield an entry: only the gif, the
// case-insensitive c and the tar.gz lines, with one line for .gif. The case-sensitive, bracket,
// star, name-only, typeless, bare-dot and broken lines add none.
const char* const kGlobs = "# comment\n"
                           "80:image/gif:*.gif\n"
                           "50:image/x-lower-weight:*.gif\n"
                           "50:text/x-c++src:*.C:cs\n"
                           "50:text/x-csrc:*.c\n"
                           "50:application/x-compressed-tar:*.tar.gz\n"
                           "50:text/x-makefile:Makefile\n"
                           "50:application/x-pattern:*.[ch]x\n"
                           "50:application/x-star:*.a*\n"
                           "broken line\n"
                           "50::*.empty\n"
                           "50:application/x-dot:*.\n";

// Only the first extension on a line is kept (kvdb, not kvd). Lines with no extension or only
// blanks add nothing.
const char* const kTypes = "# type database\n"
                           "application/x-kvdb\t\tkvdb kvd\n"
                           "text/x-notype\n"
                           "  \n"
                           "image/gif gif\n"
                           "application/json json\n";

TEST_F(MimeFiles, ReadsSimpleGlobsAndFirstExtensions) {
  Write(files.Globs, kGlobs);
  Write(files.Types, kTypes);
  TIdMimeTable table;
  EXPECT_EQ(Lines(table.TypesByExtension()),
            (std::vector<std::string>{".gif=image/gif", ".c=text/x-csrc",
                                      ".tar.gz=application/x-compressed-tar"}));
  EXPECT_EQ(Lines(table.TypesFromDatabase()),
            (std::vector<std::string>{".kvdb=application/x-kvdb", ".gif=image/gif",
                                      ".json=application/json"}));

  EXPECT_EQ(table.TypeOfFile("c:\\web\\a.GIF"), "image/gif");
  // ".C" is looked up as ".c", so it gets the case-insensitive text/x-csrc entry.
  EXPECT_EQ(table.TypeOfFile("src/main.C"), "text/x-csrc");
  // The database list is the fallback, also compared without regard to case.
  EXPECT_EQ(table.TypeOfFile("store.KVDB"), "application/x-kvdb");
  // "kvd" was the second extension on its line, so it has no entry.
  EXPECT_EQ(table.TypeOfFile("store.kvd"), "application/octet-stream");
  EXPECT_EQ(table.TypeOfFile("Makefile"), "application/octet-stream");
  EXPECT_EQ(table.TypeOfFile("c:\\my.dir\\file"), "application/octet-stream");
}

TEST_F(MimeFiles, ReloadOverwritesAndKeepsOtherLines) {
  Write(files.Globs, kGlobs);
  Write(files.Types, kTypes);
  TIdMimeTable table;
  // An entry added by hand, which no file mentions.
  table.TypesByExtension().SetValue(".own", "x/own");
  Write(files.Globs, "90:image/x-new-gif:*.gif\n");
  // A miss reloads the registrations.
  EXPECT_EQ(table.TypeOfFile("a.unknown"), "application/octet-stream");
  // The reload overwrote .gif with the new file's type.
  EXPECT_EQ(table.TypesByExtension().Values(".gif"), "image/x-new-gif");
  EXPECT_EQ(table.TypesByExtension().Values(".own"), "x/own");
  // Reloading does not clear the list: ".c" survives although the rewritten globs file no longer
  // mentions it.
  EXPECT_EQ(table.TypesByExtension().Values(".c"), "text/x-csrc");
}

// No fixture files are written here.
TEST_F(MimeFiles, MissingFilesGiveEmptyLists) {
  TIdMimeTable table;
  EXPECT_EQ(table.TypesByExtension().Count(), 0);
  EXPECT_EQ(table.TypesFromDatabase().Count(), 0);
  EXPECT_EQ(table.TypeOfFile("a.gif"), "application/octet-stream");
}

TEST_F(MimeFiles, NotLoadedUntilAsked) {
  Write(files.Globs, kGlobs);
  TIdMimeTable table(false);
  EXPECT_EQ(table.TypesByExtension().Count(), 0);
  table.LoadFromRegistry();
  // Three entries, matching the three usable glob lines.
  EXPECT_EQ(table.TypesByExtension().Count(), 3);
}

} // namespace
