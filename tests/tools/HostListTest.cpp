// Reading published host lists and editing kelvimoran-ctl's section of a
// hosts file: pure functions over bytes, checked against tables of inputs.
#include "tools/HostList.h"
#include "tools/HostsSection.h"

#include <gtest/gtest.h>

namespace {

/// Counts by reason, in the order of EHostSkip.
using TSkips = std::array<size_t, kHostSkipReasons>;

// One input text and what ParseHostList must give for it: the kept names in order, the skipped
// words counted by reason, and the repeats.
struct TListCase {
  const char* What;
  std::string Text;
  std::vector<std::string> Names;
  // By the cases below, index 0 counts local names, 1 addresses, 2 wildcards and 3 every other
  // rejected word or rule.
  TSkips Skipped;
  // Names already kept that appear again: in "repeats, in any form", a.com, A.COM., a hosts line
  // and a filter rule all give a.com, which is one name and 3 repeats.
  size_t Repeated;
};

TEST(HostListTest, ListFormsAndWhatTheyLeaveOut) {
  // Adding one more letter, as the malformed case does with "e", gives 254 bytes, and that name is
  // skipped.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd'); // 253 bytes
  const TListCase cases[] = {
      {"hosts lines",
       "0.0.0.0 a.com b.com\tc.com\n127.0.0.1 d.com\n::1 e.com\n",
       {"a.com", "b.com", "c.com", "d.com", "e.com"},
       {},
       0},
      {"plain names, case and final dot",
       "Ads.Example.COM\ntracker.example.net.\n",
       {"ads.example.com", "tracker.example.net"},
       {},
       0},
      {"filter rules",
       "||ads.example.com^\n||b.com^|\n||x.com^$third-party\n@@||y.com^\n||z.com/ad\n",
       {"ads.example.com", "b.com"},
       {0, 0, 0, 3},
       0},
      {"comments and blanks",
       "# title\n! filter title\n\n  \t\nads.com # why\n0.0.0.0 b.com ! x\n",
       {"ads.com", "b.com"},
       {},
       0},
      {"line breaks: CRLF, CR, none at the end",
       "a.com\r\nb.com\rc.com",
       {"a.com", "b.com", "c.com"},
       {},
       0},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a.com\n",
       {"a.com"},
       {},
       0},
      {"local names",
       "127.0.0.1 localhost localhost.localdomain\n::1 ip6-localhost ip6-loopback\n"
       "app.localhost\nbroadcasthost\n",
       {},
       {6, 0, 0, 0},
       0},
      {"addresses",
       "0.0.0.0 0.0.0.0\n1.2.3.4\n::1\nfe80::1%eth0\n127.0.0.1 10.0.0.1 ok.com\n",
       {"ok.com"},
       {0, 5, 0, 0},
       0},
      {"wildcards", "*.ads.com\n||*.x.com^\n0.0.0.0 ads*.com\n", {}, {0, 0, 3, 0}, 0},
      {"malformed names",
       "-bad.com\nbad-.com\na..b\n.a.com\n\xC3\xA9t\xC3\xA9.com\na.com/path\n[Adblock Plus 2.0]\n" +
           std::string(64, 'x') + ".com\n" + longest + "e\n",
       {},
       {0, 0, 0, 11},
       0},
      {"the longest name", longest + "\n", {longest}, {}, 0},
      {"two words that are no hosts line", "hello world\n", {}, {0, 0, 0, 2}, 0},
      {"repeats, in any form", "a.com\nA.COM.\n0.0.0.0 a.com\n||a.com^\n", {"a.com"}, {}, 3},
      {"a line of a megabyte",
       std::string(1 << 20, 'a') + "\nok.com\n",
       {"ok.com"},
       {0, 0, 0, 1},
       0},
  };
  for (const TListCase& c : cases) {
    // Labels each failure with the case's name, since all the cases run in one test.
    SCOPED_TRACE(c.What);
    THostList list = ParseHostList(c.Text);
    EXPECT_EQ(list.Names, c.Names);
    EXPECT_EQ(list.Skipped, c.Skipped);
    EXPECT_EQ(list.Repeated, c.Repeated);
  }
}

/// The user's files kelvimoran-ctl must give back byte for byte.
const std::pair<const char*, std::string> kOwnFiles[] = {
    {"empty", ""},
    {"LF", "127.0.0.1 localhost\n::1 localhost\n"},
    {"no final break", "127.0.0.1 localhost\n10.0.0.2 nas"},
    {"CRLF with byte-order mark", "\xEF\xBB\xBF# hosts\r\n127.0.0.1 localhost\r\n"},
    {"CRLF, no final break", "127.0.0.1 localhost\r\n10.0.0.2 nas"},
    {"byte-order mark alone", "\xEF\xBB\xBF"},
    {"blank lines only", "\n\n"},
    {"ends with a lone CR", "127.0.0.1 localhost\r"},
    {"LF lines, then a lone CR at the end", "127.0.0.1 localhost\nnas\r"},
    {"a stray end marker of the user's", "a\n# END kelvimoran-ctl block\n"},
};

// For every file, writing names and then writing none must give back the exact input, including a
// byte-order mark, a missing final break or a lone CR.
TEST(HostsSectionTest, AddingAndClearingGivesTheFileBackByteForByte) {
  for (const auto& [what, own] : kOwnFiles) {
    SCOPED_TRACE(what);
    // The second argument is the line break for a file that has none of its own; in the empty and
    // byte-order-mark cases, "\n" is used.
    THostsDocument before = ReadHostsDocument(own, "\n");
    EXPECT_EQ(before.Own, own);
    EXPECT_TRUE(before.Names.empty());
    // The duplicate z.com checks that names are made unique and sorted: the section read back
    // holds {"a.com", "z.com"}.
    std::string with = WriteHostsDocument(before, {"z.com", "a.com", "z.com"});
    EXPECT_EQ(with.substr(0, own.size()), own) << "the user's bytes come first, unchanged";

    THostsDocument after = ReadHostsDocument(with, "\n");
    EXPECT_EQ(after.Names, (std::vector<std::string>{"a.com", "z.com"}));
    EXPECT_EQ(after.Own, own);
    EXPECT_FALSE(after.EndMarkerMissing);
    // A section that holds only lines the writer made has no foreign lines.
    EXPECT_EQ(after.ForeignLines, 0u);
    // Re-writing the same names changes nothing; clearing restores the file.
    EXPECT_EQ(WriteHostsDocument(after, after.Names), with);
    EXPECT_EQ(WriteHostsDocument(after, {}), own);
  }
}

TEST(HostsSectionTest, TheSectionTakesTheFilesLineBreak) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1 localhost\r\n", "\r\n"}, {"127.0.0.1 localhost\n", "\n"}, {"", "\r\n"}};
  for (const auto& [own, lineBreak] : cases) {
    std::string with = WriteHostsDocument(ReadHostsDocument(own, "\r\n"), {"a.com"});
    EXPECT_EQ(with, own + std::string(kSectionBegin) + lineBreak + "127.0.0.1 a.com" + lineBreak +
                        std::string(kSectionEnd) + lineBreak);
  }
}

// A hosts file whose section was edited by hand, with what ReadHostsDocument should make of it and
// the file after a rewrite.
struct TEditedCase {
  const char* What;
  std::string Bytes;
  std::vector<std::string> Names;
  std::string Own;
  // The byte offset in Own at which the section is written back. In "a\nb\n" with the section
  // between the lines it is 2; when the user's lines sit inside a section, they move into Own and
  // the offset becomes Own's end, 38.
  size_t Position;
  bool EndMarkerMissing;
  // Lines inside a section that the writer did not make; the blank line in the fourth case is
  // dropped and not counted, giving 3.
  size_t ForeignLines;
  /// The file after writing the names {"new.com"}.
  std::string Rewritten;
};

TEST(HostsSectionTest, SectionsEditedByHand) {
  const std::string b = std::string(kSectionBegin) + "\n";
  const std::string e = std::string(kSectionEnd) + "\n";
  const TEditedCase cases[] = {
      {"in the middle of the user's lines",
       "a\n" + b + "127.0.0.1 x.com\n" + e + "b\n",
       {"x.com"},
       "a\nb\n",
       2,
       false,
       0,
       "a\n" + b + "127.0.0.1 new.com\n" + e + "b\n"},
      {"end marker deleted",
       "a\n" + b + "127.0.0.1 y.com\n127.0.0.1  X.com \n10.0.0.1 mine\n",
       {"x.com", "y.com"},
       "a\n10.0.0.1 mine\n",
       2,
       true,
       0,
       "a\n" + b + "127.0.0.1 new.com\n" + e + "10.0.0.1 mine\n"},
      {"end marker deleted at the end of the file",
       "a\n" + b + "127.0.0.1 x.com",
       {"x.com"},
       "a",
       1,
       true,
       0,
       "a\n" + b + "127.0.0.1 new.com\n" + std::string(kSectionEnd)},
      {"the user's lines inside the section",
       b + "127.0.0.1 x.com\n# my note\n0.0.0.0 z.com\n\n127.0.0.1 a b\n" + e,
       {"x.com"},
       "# my note\n0.0.0.0 z.com\n127.0.0.1 a b\n",
       38,
       false,
       3,
       "# my note\n0.0.0.0 z.com\n127.0.0.1 a b\n" + b + "127.0.0.1 new.com\n" + e},
      {"two sections",
       "a\n" + b + "127.0.0.1 x.com\n" + e + "b\n" + b + "127.0.0.1 y.com\n" + e,
       {"x.com", "y.com"},
       "a\nb\n",
       2,
       false,
       0,
       "a\n" + b + "127.0.0.1 new.com\n" + e + "b\n"},
      {"a second section ending the file without a break, a user's line inside",
       "a\n" + b + "127.0.0.1 x.com\n" + e + b + "# mine\n127.0.0.1 y.com\n" +
           std::string(kSectionEnd),
       {"x.com", "y.com"},
       "a\n# mine\n",
       9,
       false,
       1,
       "a\n# mine\n" + b + "127.0.0.1 new.com\n" + e},
      {"begin marker alone at the end",
       "a\n" + std::string(kSectionBegin),
       {},
       "a",
       1,
       true,
       0,
       "a\n" + b + "127.0.0.1 new.com\n" + std::string(kSectionEnd)},
  };
  for (const TEditedCase& c : cases) {
    SCOPED_TRACE(c.What);
    THostsDocument document = ReadHostsDocument(c.Bytes, "\n");
    EXPECT_EQ(document.Names, c.Names);
    EXPECT_EQ(document.Own, c.Own);
    EXPECT_EQ(document.Position, c.Position);
    EXPECT_EQ(document.EndMarkerMissing, c.EndMarkerMissing);
    EXPECT_EQ(document.ForeignLines, c.ForeignLines);
    EXPECT_EQ(WriteHostsDocument(document, {"new.com"}), c.Rewritten);
  }
}

TEST(HostsSectionTest, NamesTheUserRoutesOutsideTheSection) {
  std::unordered_set<std::string> names =
      OwnRoutedNames("127.0.0.1 localhost\n10.0.0.2 NAS.lan nas # home\n# 0.0.0.0 off.com\n"
                     "ads.com\n::1 six.com\r\n");
  EXPECT_EQ(names, (std::unordered_set<std::string>{"nas.lan", "nas", "six.com"}));
}

} // namespace
