// Text, time and exception helpers.
#include "net/IdGlobal.h"
#include "net/IdException.h"
#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace std::string_literals;

// Table-driven checks of text helpers (cutting at a delimiter or line end, one-based search,
// case-insensitive compare, digit test, URL decoding), of file size lookup, of DestroyAndClear and
// of the exception class tree. CutCase holds an input, a delimiter where one is used, and the
// expected cut-off part and remaining text; each row works on a copy so the rest can be compared.
// Embedded NUL bytes in several rows pin down that the helpers use the full std::string length
// rather than stopping at a NUL.
struct CutCase {
  std::string input, delimiter, result, rest;
};

TEST(CutUpTo, Table) {
  // Only the first occurrence is cut and removed with its delimiter; an absent or empty delimiter
  // returns the whole text and leaves nothing.
  const CutCase cases[] = {
      {"abc", ",", "abc", ""},    {"a,,b", ",", "a", ",b"},
      {",x", ",", "", "x"},       {"GET / HTTP/1.0\r\nHost", "\r\n", "GET / HTTP/1.0", "Host"},
      {"a\0b"s, "\0"s, "a", "b"}, {"abc", "", "abc", ""},
      {"aXbXc", "X", "a", "bXc"}, {"", ",", "", ""},
  };
  for (const auto& c : cases) {
    std::string in = c.input;
    EXPECT_EQ(CutUpTo(in, c.delimiter), c.result) << c.input;
    EXPECT_EQ(in, c.rest) << c.input;
  }
  std::string keep = "a,b";
  // With the third argument false the part is returned but the source is left as it was.
  EXPECT_EQ(CutUpTo(keep, ",", false), "a");
  EXPECT_EQ(keep, "a,b");
}

TEST(CutLine, Table) {
  // A line ends at \r\n, a lone \n or a lone \r, whichever comes first; in 'a\n\rb' the \n ends
  // the line and \r starts the rest.
  const CutCase cases[] = {
      {"a\r\nb", "", "a", "b"}, {"a\nb\r\n", "", "a", "b\r\n"}, {"a\rb\nc", "", "a", "b\nc"},
      {"abc", "", "abc", ""},   {"a\n\rb", "", "a", "\rb"},     {"\r\n", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string in = c.input;
    EXPECT_EQ(CutLine(in), c.result) << c.input;
    EXPECT_EQ(in, c.rest) << c.input;
  }
}

TEST(FindText, PositionsFromOne) {
  EXPECT_EQ(FindText("b", "abc"), 2);
  // Positions are one-based with 0 for no match; an empty needle also gives 0, and the search is
  // case-sensitive.
  EXPECT_EQ(FindText("", "abc"), 0);
  EXPECT_EQ(FindText("x", "abc"), 0);
  EXPECT_EQ(FindText("B", "abc"), 0);
  EXPECT_EQ(FindText("\0"s, "a\0"s), 2);
}

TEST(FindLastNoCase, Table) {
  // Returns the one-based position of the last match, ignoring case, or 0 when there is none.
  EXPECT_EQ(FindLastNoCase("/", "a/b/c"), 4);
  EXPECT_EQ(FindLastNoCase("AB", "xaby"), 2);
  EXPECT_EQ(FindLastNoCase("x", "abc"), 0);
  EXPECT_EQ(FindLastNoCase("a", ""), 0);
  EXPECT_EQ(FindLastNoCase("abcd", "abc"), 0);
  // With start 3 in 'a/b/c' the slash at 4 lies beyond the start, so the one at 2 is found.
  EXPECT_EQ(FindLastNoCase("/", "a/b/c", 3), 2);
  EXPECT_EQ(FindLastNoCase("bc", "abc", 2), 2); // may extend past start
}

TEST(SameTextNoCase, Table) {
  EXPECT_TRUE(SameTextNoCase("", ""));
  EXPECT_TRUE(SameTextNoCase("Basic", "bASIC"));
  // Comparison covers the whole length, so bytes after a NUL count and 'a' differs from 'a' plus
  // NUL.
  EXPECT_FALSE(SameTextNoCase("a\0b"s, "a\0c"s));
  EXPECT_FALSE(SameTextNoCase("a", "a\0"s));
}

TEST(IsDigitChar, OnlyAsciiDigits) {
  // Every byte value is tried, so no locale-dependent or high byte is accepted as a digit.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(IsDigitChar(static_cast<char>(c)), c >= '0' && c <= '9') << c;
}

TEST(DecodeUrlEncoded, Table) {
  // '+' becomes a space and %XX a byte in either case. An escape with a non-hex character drops
  // all three characters ('%zz', '%+4', '%4g'), '%00' adds no byte, and an escape cut short by the
  // end decodes the hex present ('%4' gives byte 4) or nothing ('%', '100%').
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%41%2B%zz%00c", "a bA+c"},
      {"100%", "100"},
      {"%4", "\x04"},
      {"%ff%FF", "\xff\xff"},
      {"%+41", "1"},
      {"%", ""},
      {"plain", "plain"},
      {"%4g1", "1"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(DecodeUrlEncoded(in), out) << in;
}

TEST(SmallerOf, Table) {
  EXPECT_EQ(SmallerOf(3, 3), 3);
  // Works on signed values, so -1 is the smaller of 5 and -1.
  EXPECT_EQ(SmallerOf(5, -1), -1);
}

TEST(FileSizeOf, SizeAndMissingFile) {
  const char* name = "kv_filesize_test.bin";
  std::FILE* f = std::fopen(name, "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("12345", 1, 5, f);
  std::fclose(f);
  EXPECT_EQ(FileSizeOf(name), 5);
  std::remove(name);
  // A missing file raises EFOpenError with a message naming the path instead of returning a size.
  try {
    FileSizeOf("no/such/file");
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message, "Datei no/such/file kann nicht ge\xf6"
                         "ffnet werden");
  }
}

TEST(DestroyAndClear, ClearsBeforeDestroying) {
  // Records at destruction whether the pointer variable it refers to is already null.
  struct Probe {
    Probe*& Var;
    bool& SawNull;
    ~Probe() { SawNull = Var == nullptr; }
  };
  bool sawNull = false;
  Probe* p = nullptr;
  // The Probe binds a reference to p before p is assigned, so it watches the very variable
  // DestroyAndClear clears.
  p = new Probe{p, sawNull};
  DestroyAndClear(p);
  EXPECT_EQ(p, nullptr);
  // The destructor saw null, so the variable is cleared before the object is deleted.
  EXPECT_TRUE(sawNull);
  Probe* none = nullptr;
  // A null pointer is accepted without effect.
  DestroyAndClear(none);
}

TEST(Exceptions, TreeAndCarriedNumbers) {
  // Numbers passed to the constructors are stored unchanged in ErrorNumber and ReplyCode.
  EIdSocketError e(10048, "m");
  EXPECT_EQ(e.ErrorNumber, 10048);
  EXPECT_EQ(e.Message, "m");
  EIdProtocolReplyError r(550, "x");
  EXPECT_EQ(r.ReplyCode, 550);
  const EIdException& base = EIdConnClosedGracefully("c");
  // The casts fix the hierarchy: a graceful close is a silent exception and an Exception, a bind
  // failure a socket-handle error, and the set-size and header errors sit under the stack and
  // HTTP-server bases.
  EXPECT_NE(dynamic_cast<const EIdSilentException*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const Exception*>(&base), nullptr);
  EIdCouldNotBindSocket b("b");
  EXPECT_NE(dynamic_cast<EIdSocketHandleError*>(&b), nullptr);
  EIdStackSetSizeExceeded s("s");
  EXPECT_NE(dynamic_cast<EIdStackError*>(&s), nullptr);
  EIdHTTPHeaderAlreadyWritten h("h");
  EXPECT_NE(dynamic_cast<EIdHTTPServerError*>(&h), nullptr);
}
