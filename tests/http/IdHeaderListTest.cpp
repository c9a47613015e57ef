// Header list: names, values with continuation lines, writing and folding.
#include "http/IdHeaderList.h"
#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TIdHeaderList ListOf(const Lines& lines) {
  TIdHeaderList list;
  for (const std::string& line : lines)
    list.Add(line);
  return list;
}

Lines LinesOf(const TStringList& list) { return Lines(list.begin(), list.end()); }

struct ReadCase {
  Lines lines;
  std::string name;
  std::string value;
};

TEST(HeaderListRead, Table) {
  const ReadCase cases[] = {
      {{"Content-Length: 5"}, "content-length", "5"},
      {{"Host:   alpha"}, "host", "alpha"},
      {{"Host:alpha"}, "Host", "alpha"},
      {{"X-A: one", " two", "\tthree"}, "x-a", "one two three"},
      {{"X-A: one ", " two"}, "X-A", "one two"},
      {{"X-A: one", " two", "Next: z", " not-mine"}, "X-A", "one two"},
      // A line of blanks continues the value with one space...
      {{"Content-Length: 5", " "}, "Content-Length", "5 "},
      // ...unless the value already ends in one.
      {{"X: a ", " "}, "X", "a "},
      // An empty line ends the continuations.
      {{"X: a", "", " b"}, "X", "a"},
      // The value always starts one byte after the name.
      {{"garbage"}, "", "arbage"},
      {{"Host: a", "Other: b"}, "absent", ""},
      {{"A: first", "a: second"}, "A", "first"},
      // Non-ASCII Windows-1252 letters fold too.
      {{"\xe4rger: 1"}, "\xc4RGER", "1"},
      {{}, "x", ""},
      {{"X:"}, "X", ""},
  };
  for (const ReadCase& c : cases) {
    TIdHeaderList list = ListOf(c.lines);
    EXPECT_EQ(list.ReadValue(c.name), c.value) << c.name;
  }
}

TEST(HeaderListRead, ContinuationsCanBeLeftApart) {
  TIdHeaderList list = ListOf({"X-A: one", " two"});
  list.JoinContinuations = false;
  EXPECT_EQ(list.ReadValue("X-A"), "one");
}

TEST(HeaderListRead, LineNameAndSeparator) {
  TIdHeaderList list = ListOf({"Content-Type: text/html", "no colon", " cont: x"});
  EXPECT_EQ(list.LineName(0), "CONTENT-TYPE");
  EXPECT_EQ(list.LineName(1), "");
  list.KeepNameCase = true;
  EXPECT_EQ(list.LineName(0), "Content-Type");
  // Continuation lines take part in the name scan with whatever precedes a colon.
  EXPECT_EQ(list.FindName(" CONT"), 2);
  EXPECT_EQ(list.FindName("cont"), -1);
  EXPECT_EQ(list.LineValue(-1), "");
  EXPECT_THROW(list.LineValue(3), EListError);

  TIdHeaderList eq = ListOf({"name=value"});
  eq.Separator = "= ";
  EXPECT_EQ(eq.LineName(0), "NAME");
  EXPECT_EQ(eq.ReadValue("name"), "value");

  // The name search finds exactly the names LineName gives, also where the
  // separator holds letters (searched in the upper-cased line) or is empty.
  TIdHeaderList letters = ListOf({"fooxbar", "FOOXBAR"});
  letters.Separator = "x ";
  EXPECT_EQ(letters.LineName(0), "");
  EXPECT_EQ(letters.FindName("foo"), -1);
  EXPECT_EQ(letters.FindName(""), 0);
  letters.KeepNameCase = true;
  EXPECT_EQ(letters.FindName("FOO"), 0);
  letters.Separator = "X";
  EXPECT_EQ(letters.FindName("fooxbar"), -1);
  EXPECT_EQ(letters.FindName("foo"), 1);
  letters.Separator = " ";
  EXPECT_EQ(letters.FindName(""), 0);
  EXPECT_EQ(letters.FindName("fooxbar"), -1);
}

TEST(HeaderListRead, CollectValuesInOrder) {
  TIdHeaderList list = ListOf({"Cookie: a=1", "Host: h", "cookie: b=2", " c=3", ""});
  TStringList dest;
  dest.Add("kept");
  list.CollectValues("COOKIE", &dest);
  EXPECT_EQ(LinesOf(dest), (Lines{"kept", "a=1", "b=2 c=3"}));
  list.CollectValues("cookie", nullptr); // no destination: nothing happens
}

struct WriteCase {
  Lines before;
  bool fold;
  std::string name, value;
  Lines after;
};

TEST(HeaderListWrite, Table) {
  const WriteCase cases[] = {
      {{"server: y"}, false, "Server", "x", {"Server: x"}},
      {{"server: y"}, true, "Server", "x", {"Server: x"}},
      {{"B: 2"}, false, "Content-Type", "text/html", {"B: 2", "Content-Type: text/html"}},
      {{"B: 2"}, true, "X", "", {"B: 2"}},
      {{"A: 1", "B: 2", "A: 3"}, false, "a", "9", {"a: 9", "B: 2", "A: 3"}},
      {{"A: 1", "B: 2", "A: 3"}, false, "A", "", {"B: 2", "A: 3"}},
      // Folding replaces the continuation lines too; without it they stay.
      {{"A: 1", " more", "B: 2"}, true, "A", "x", {"A: x", "B: 2"}},
      {{"A: 1", " more", "B: 2"}, false, "A", "x", {"A: x", " more", "B: 2"}},
      {{"A: 1", " more", "B: 2"}, true, "A", "", {"B: 2"}},
      {{"A: 1", " more", "B: 2"}, false, "A", "", {" more", "B: 2"}},
      {{}, true, "X", "a\r\nb", {"X: a", "b"}},
  };
  for (const WriteCase& c : cases) {
    TIdHeaderList list = ListOf(c.before);
    list.FoldOnWrite = c.fold;
    list.WriteValue(c.name, c.value);
    EXPECT_EQ(LinesOf(list), c.after) << c.name << "=" << c.value << " fold " << c.fold;
  }
}

TEST(HeaderListWrite, FoldsLongValueOfWords) {
  std::string value;
  while (value.size() < 200)
    value += "word" + std::to_string(value.size() % 7) + " ";
  value.pop_back();
  TIdHeaderList list;
  list.WriteValue("X-Long", value);
  ASSERT_GT(list.Count(), 2);
  EXPECT_LE(list[0].size(), 78u);
  EXPECT_EQ(list[0].rfind("X-Long: ", 0), 0u);
  for (int i = 1; i < list.Count(); ++i) {
    EXPECT_EQ(list[i][0], ' ') << i;
    EXPECT_NE(list[i][1], ' ') << i;
    EXPECT_LE(list[i].size(), 80u) << i;
  }
  EXPECT_EQ(list.ReadValue("x-long"), value);

  // Rewriting replaces every folded line.
  list.Add("After: 1");
  list.WriteValue("X-Long", "short");
  EXPECT_EQ(LinesOf(list), (Lines{"X-Long: short", "After: 1"}));
}

TEST(HeaderListWrite, ValueWithoutBlanksMovesToOneContinuationLine) {
  const std::string value(200, 'x');
  TIdHeaderList list;
  list.WriteValue("X-Blob", value);
  EXPECT_EQ(LinesOf(list), (Lines{"X-Blob:", " " + value}));
  EXPECT_EQ(list.ReadValue("X-Blob"), value);
}

TEST(HeaderListWrite, QuotedPhraseIsNeverBroken) {
  std::string phrase = "\"";
  while (phrase.size() < 99)
    phrase += "ab ";
  phrase.resize(99);
  phrase += "\"";
  TIdHeaderList list;
  list.WriteValue("X-Q", phrase);
  EXPECT_EQ(LinesOf(list), (Lines{"X-Q: " + phrase}));
}

TEST(HeaderListFold, FoldTextAndReplaceWithFolded) {
  TIdHeaderList list = ListOf({"first", "OLD", "last"});
  list.FoldWidth = 10;
  EXPECT_EQ(LinesOf(list.FoldText("Short: x")), (Lines{"Short: x"}));
  list.ReplaceWithFolded("X: aaaa bbbb cccc", 1);
  EXPECT_EQ(LinesOf(list), (Lines{"first", "X: aaaa", " bbbb cccc", "last"}));
  list.ReplaceWithFolded("", 0);
  EXPECT_EQ(list[0], "");
}

TEST(HeaderListFold, RemoveContinuationsStopsAtEmptyOrPlainLine) {
  TIdHeaderList list = ListOf({"A: 1", " b", "\tc", "", " d", "B: 2", " e"});
  list.RemoveContinuations(0);
  EXPECT_EQ(LinesOf(list), (Lines{"A: 1", "", " d", "B: 2", " e"}));
  list.RemoveContinuations(4); // last line: nothing follows
  EXPECT_EQ(list.Count(), 5);
}

TEST(HeaderListFold, LongHeaderBlockFoldsToShortLines) {
  std::string value;
  while (value.size() < 64 * 1024)
    value += "a ";
  TIdHeaderList list;
  list.WriteValue("X", value);
  EXPECT_GT(list.Count(), 800);
  for (const std::string& line : list)
    EXPECT_LE(line.size(), 80u);
}

struct WrapCase {
  std::string line;
  int maxCol;
  std::string wrapped;
};

TEST(WrapHeaderText, Table) {
  const WrapCase cases[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {"aaaa bbbb cccc", 10, "aaaa bbbb \r\n cccc"},
      // Blanks after the break point stay on the next line.
      {"aaaa bbbb   cccc", 10, "aaaa bbbb \r\n   cccc"},
      // A line without blanks is never broken.
      {std::string(40, 'x'), 10, std::string(40, 'x')},
      // When at most the last byte remains, no break text is added.
      {"abcdefghi j", 10, "abcdefghi j"},
      // A break already in the text stays the only break.
      {"aa\r\n bb", 78, "aa\r\n bb"},
      {"aaaa\r\n bbbbbbbb ccc", 10, "aaaa\r\n bbbbbbbb \r\n ccc"},
      // CR LF without the space is not a break.
      {"aa\r\nbb", 78, "aa\r\nbb"},
      // An unterminated quote disables breaking for the rest.
      {"x \"aaaa bbbb cccc dddd", 5, "x \"aaaa bbbb cccc dddd"},
      // Quoted blanks are not break points; blanks after the quote are.
      {"\"a b c d e\" ff gg", 5, "\"a b c d e\" \r\n ff gg"},
      // A break made at a closing quote leaves the blanks after it in place.
      {"a \"bcdef\"  gh", 5, "a \r\n \"bcdef\" \r\n  gh"},
      // Blanks skipped after a break up to the end leave nothing to break.
      {std::string(12, '\t'), 3, std::string(12, '\t')},
  };
  for (const WrapCase& c : cases)
    EXPECT_EQ(WrapHeaderText(c.line, "\r\n ", "\t ", c.maxCol), c.wrapped) << c.line;
}

TEST(WrapHeaderText, LongInputsCoverEveryByteOnce) {
  std::string line;
  for (int i = 0; line.size() < (1u << 20); ++i)
    line += (i % 5 == 0) ? "\"q q\" " : "word ";
  std::string wrapped = WrapHeaderText(line, "\r\n ", "\t ", 78);
  std::string joined;
  for (size_t p = 0; p < wrapped.size();) {
    size_t b = wrapped.find("\r\n ", p);
    joined += wrapped.substr(p, b == std::string::npos ? std::string::npos : b - p);
    p = b == std::string::npos ? wrapped.size() : b + 3;
  }
  EXPECT_EQ(joined, line);
  EXPECT_EQ(WrapHeaderText(std::string(1 << 20, ' '), "\r\n ", "\t ", 78).size(), 1u << 20);
}

} // namespace
