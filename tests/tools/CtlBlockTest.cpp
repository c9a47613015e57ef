// kelvimoran-ctl block on real hosts files in a scratch directory: the
// commands' effect on the file's bytes, their reports, the backup, bad
// input, and two commands at once.
#include "tools/CtlBlock.h"
#include "tests/tools/FileBytes.h"
#include "tools/HostsFile.h"
#include "tools/HostsSection.h"
#include "tools/KelvimoranCtl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

/// A user's hosts file with Windows line breaks, a byte-order mark and no
/// final break.
const std::string kUsersHosts = "\xEF\xBB\xBF# my hosts\r\n127.0.0.1 localhost\r\n10.0.0.2 nas";

// Each test gets a directory named after itself, cleared first so leftovers from an earlier run
// cannot mix in, with a hosts file holding the user's bytes.
class CtlBlockTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("kv-block-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Hosts = (Dir / "hosts").string();
    WriteBytes(Hosts, kUsersHosts);
  }
  void TearDown() override { fs::remove_all(Dir); }

  // Both streams are emptied, so each command's report stands alone; the tests expect 0 for
  // success, 1 for unusable files and 2 for bad arguments.
  int Block(std::vector<std::string> args) {
    Out.str("");
    Err.str("");
    return RunBlockCommand(args, Hosts, Out, Err);
  }
  std::string List() {
    EXPECT_EQ(Block({"list"}), 0) << Err.str();
    return Out.str();
  }

  fs::path Dir;
  std::string Hosts;
  std::ostringstream Out;
  std::ostringstream Err;
};

// "Ads.Example.com" and "ads.example.com." are one name after lowercasing and dropping the final
// dot, so two lines are added; the section follows a CRLF because the user's file lacked a final
// break, uses the file's CRLF and ends without a break.
TEST_F(CtlBlockTest, AddListRemoveClearKeepTheUsersBytes) {
  ASSERT_EQ(Block({"add", "Ads.Example.com", "b.example.net", "ads.example.com."}), 0) << Err.str();
  std::string with = ReadBytes(Hosts);
  EXPECT_EQ(with, kUsersHosts + "\r\n" + std::string(kSectionBegin) +
                      "\r\n127.0.0.1 ads.example.com\r\n127.0.0.1 b.example.net\r\n" +
                      std::string(kSectionEnd));
  EXPECT_EQ(List(), "ads.example.com\nb.example.net\n");
  EXPECT_EQ(ReadBytes(HostsBackupPath(Hosts)), kUsersHosts);

  // An unknown name is reported, yet the command still succeeds.
  ASSERT_EQ(Block({"remove", "b.example.net", "never.example"}), 0);
  EXPECT_NE(Out.str().find("never.example was not routed by kelvimoran-ctl"), std::string::npos);
  EXPECT_EQ(List(), "ads.example.com\n");

  // Clearing restores the exact original bytes, and a second clear only reports that nothing
  // changed.
  ASSERT_EQ(Block({"clear"}), 0);
  EXPECT_EQ(ReadBytes(Hosts), kUsersHosts);
  EXPECT_EQ(List(), "");
  ASSERT_EQ(Block({"clear"}), 0);
  EXPECT_NE(Out.str().find("needs no change"), std::string::npos);
}

// Only the first change makes the backup; after a clear and an edit of the file, the next add
// neither reports nor replaces it.
TEST_F(CtlBlockTest, TheBackupIsMadeOnceAndNeverOverwritten) {
  ASSERT_EQ(Block({"add", "a.com"}), 0);
  EXPECT_NE(Out.str().find("the original is kept in " + HostsBackupPath(Hosts)), std::string::npos);
  ASSERT_EQ(Block({"clear"}), 0);
  WriteBytes(Hosts, "127.0.0.1 changed\n");
  ASSERT_EQ(Block({"add", "b.com"}), 0);
  EXPECT_EQ(Out.str().find("the original is kept"), std::string::npos);
  EXPECT_EQ(ReadBytes(HostsBackupPath(Hosts)), kUsersHosts);
  ASSERT_EQ(Block({"status"}), 0);
  EXPECT_EQ(Out.str(),
            "hosts file: " + Hosts + "\nrouted names: 1\nbackup: " + HostsBackupPath(Hosts) + "\n");
}

TEST_F(CtlBlockTest, NamesTheUserRoutesAreReportedNotAddedTwice) {
  ASSERT_EQ(Block({"add", "NAS", "new.com"}), 0);
  EXPECT_NE(
      Out.str().find("already in your own lines of " + Hosts + " and were not added again: nas"),
      std::string::npos)
      << Out.str();
  EXPECT_EQ(List(), "new.com\n");
  ASSERT_EQ(Block({"remove", "nas"}), 0);
  EXPECT_NE(Out.str().find("nas is in your own lines"), std::string::npos);
  EXPECT_NE(ReadBytes(Hosts).find("10.0.0.2 nas"), std::string::npos);
}

// The whole command is rejected when any name is bad, so "ok.com" is not added next to the
// wildcard; since nothing is written, no backup appears.
TEST_F(CtlBlockTest, BadArgumentsChangeNothing) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {{"add"}, "usage: kelvimoran-ctl block add NAME..."},
      {{"list", "x"}, "usage:"},
      {{"import"}, "usage:"},
      {{"import", "a", "b"}, "usage:"},
      {{"frob"}, "usage:"},
      {{}, "usage:"},
      {{"add", "ok.com", "*.ads.com"}, "\"*.ads.com\" is a wildcard"},
      {{"add", "localhost"}, "\"localhost\" is a local name"},
      {{"add", "10.1.2.3"}, "\"10.1.2.3\" is an IP address"},
      {{"add", std::string(254, 'a')}, "is not a valid host name"},
      {{"add", "a b.com"}, "is not a valid host name"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    EXPECT_EQ(Block(c.Args), 2);
    EXPECT_NE(Err.str().find(c.Says), std::string::npos) << Err.str();
    EXPECT_EQ(ReadBytes(Hosts), kUsersHosts);
  }
  EXPECT_FALSE(fs::exists(HostsBackupPath(Hosts)));
  // Through the program's own dispatch, which names the subcommands too.
  std::ostringstream out, err;
  // The program receives a directory with a trailing slash, as the other tests give it.
  EXPECT_EQ(RunKelvimoranCtl({"block", "nonsense"}, Dir.string() + "/", out, err), 2);
  EXPECT_NE(err.str().find("kelvimoran-ctl block import FILE|-"), std::string::npos);
  EXPECT_EQ(RunKelvimoranCtl({"help"}, Dir.string() + "/", out, err), 0);
  EXPECT_NE(out.str().find("kelvimoran-ctl block SUBCOMMAND"), std::string::npos);
}

TEST_F(CtlBlockTest, ImportReadsEveryListFormAndCountsWhatItLeftOut) {
  fs::path list = Dir / "list.txt";
  WriteBytes(list, "! a filter list\r\n||ads.example.com^\r\n0.0.0.0 t.example.net x.com\r\n"
                   "plain.example.org\r\n127.0.0.1 localhost\r\n0.0.0.0 0.0.0.0\r\n"
                   "*.wild.com\r\nbad_-.com-\r\nx.com\r\nnas\r\n");
  ASSERT_EQ(Block({"import", list.string()}), 0) << Err.str();
  EXPECT_NE(Out.str().find(list.string() +
                           ": 4 name(s) added, 2 already present, 4 ignored (1 local names, 1 IP "
                           "addresses, 1 wildcards, 1 not host names)"),
            std::string::npos)
      << Out.str();
  EXPECT_EQ(List(), "ads.example.com\nplain.example.org\nt.example.net\nx.com\n");
  ASSERT_EQ(Block({"import", list.string()}), 0);
  EXPECT_NE(Out.str().find("needs no change"), std::string::npos);
}

// Every case first writes the user's bytes and then lets Prepare change things; the bytes are
// compared only while hosts is still a regular file, and remove_all afterwards also clears the
// directory case.
TEST_F(CtlBlockTest, BadFilesGiveAClearErrorAndChangeNothing) {
  struct TCase {
    const char* What;
    std::function<std::vector<std::string>()> Prepare;
    const char* Says;
  };
  fs::path list = Dir / "list";
  const TCase cases[] = {
      {"a binary list",
       [&] {
         // The explicit length of 15 keeps the zero byte and the bytes after it in the string.
         WriteBytes(list, std::string("a.com\n\0\x01\x02 b.com\n", 15));
         return std::vector<std::string>{"import", list.string()};
       },
       "is not a text list"},
      {"a list in UTF-16",
       [&] {
         WriteBytes(list, std::string("\xFF\xFE"
                                      "a\0.\0c\0o\0m\0\n\0",
                                      14));
         return std::vector<std::string>{"import", list.string()};
       },
       "saved as UTF-16"},
      {"a missing list",
       [&] {
         return std::vector<std::string>{"import", (Dir / "none").string()};
       },
       "cannot open"},
      {"a missing hosts file",
       [&] {
         fs::remove(Hosts);
         return std::vector<std::string>{"add", "a.com"};
       },
       "does not exist"},
      {"a hosts file that is a directory",
       [&] {
         fs::remove(Hosts);
         fs::create_directory(Hosts);
         return std::vector<std::string>{"list"};
       },
       "is a directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteBytes(Hosts, kUsersHosts);
    std::vector<std::string> args = c.Prepare();
    EXPECT_EQ(Block(args), 1);
    EXPECT_NE(Err.str().find(c.Says), std::string::npos) << Err.str();
    if (fs::is_regular_file(Hosts)) {
      EXPECT_EQ(ReadBytes(Hosts), kUsersHosts);
    }
    fs::remove_all(Hosts);
  }
  // None of the failing commands wrote the hosts file, so no backup exists.
  EXPECT_FALSE(fs::exists(HostsBackupPath(Hosts)));
}

// Six threads per round each add their own name; with five rounds, all 30 names must be listed, so
// no concurrent write may be lost.
TEST_F(CtlBlockTest, CommandsRunAtOnceAllTakeEffect) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> results(kThreads, -1);
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::ostringstream out, err;
        std::string name = "r" + std::to_string(round) + "-t" + std::to_string(t) + ".example";
        results[static_cast<size_t>(t)] = RunBlockCommand({"add", name}, Hosts, out, err);
        errors[static_cast<size_t>(t)] = err.str();
      });
    for (std::thread& thread : threads)
      thread.join();
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(results[static_cast<size_t>(t)], 0) << errors[static_cast<size_t>(t)];
  }
  std::istringstream names(List());
  size_t count = 0;
  for (std::string line; std::getline(names, line);)
    ++count;
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kRounds));
  ASSERT_EQ(Block({"clear"}), 0);
  EXPECT_EQ(ReadBytes(Hosts), kUsersHosts);
}

// The import must write all 20000 names and keep the user's part byte for byte.
TEST_F(CtlBlockTest, ALargeListStaysOneNamePerLine) {
  constexpr int kNames = 20000;
  std::string text;
  for (int i = 0; i < kNames; ++i)
    text += "0.0.0.0 ad" + std::to_string(i) + ".example.com\n";
  WriteBytes(Dir / "big", text);
  ASSERT_EQ(Block({"import", (Dir / "big").string()}), 0) << Err.str();
  std::string bytes = ReadBytes(Hosts);
  THostsDocument document = ReadHostsDocument(bytes, "\n");
  EXPECT_EQ(document.Names.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(document.Own, kUsersHosts);
  // The section: its two markers and a line per name (the last line has no
  // break, as the user's file had none).
  std::string section = bytes.substr(bytes.find(kSectionBegin));
  // The begin marker and each of the 20000 name lines end in a break, giving 20001.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), kNames + 1);
}

} // namespace
