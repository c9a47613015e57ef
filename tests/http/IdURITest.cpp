// URI splitting at fixed marks, slash normalisation and the URI object.
#include "http/IdURI.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks SplitURI, NormalizeSlashes and TIdURI against expected results. Split gathers SplitURI's
// six out-parameters so that one EXPECT_EQ compares a whole result, and SplitCase pairs an input
// with that result for the table test. The rows fix the behaviour: backslashes become slashes, the
// path starts and ends with a slash, a fragment is taken only after the last slash, and query or
// user text gets no special handling. TIdURI is checked to store the normalised text and expose
// the same six parts.
struct Split {
  std::string protocol, host, path, leaf, port, fragment;
  bool operator==(const Split&) const = default;
};

// Lets gtest print a failing Split as its six fields between bars, so a mismatch shows which part
// differs.
std::ostream& operator<<(std::ostream& out, const Split& s) {
  return out << "{" << s.protocol << " | " << s.host << " | " << s.path << " | " << s.leaf << " | "
             << s.port << " | " << s.fragment << "}";
}

struct SplitCase {
  std::string uri;
  Split expected;
};

TEST(SplitURI, Table) {
  const SplitCase cases[] = {
      {"/ads/banner.gif", {"", "", "/ads/", "banner.gif", "", ""}},
      {"http://alpha:8080/a/b.gif", {"http", "alpha", "/a/", "b.gif", "8080", ""}},
      {"http://alpha", {"http", "alpha", "/", "", "", ""}},
      {"http://alpha/", {"http", "alpha", "/", "", "", ""}},
      {"banner.gif", {"", "", "/", "banner.gif", "", ""}},
      {"a/b", {"", "", "/a/", "b", "", ""}},
      {"", {"", "", "/", "", "", ""}},
      {"\\ads\\x.gif", {"", "", "/ads/", "x.gif", "", ""}},
      {"http:\\\\h\\x", {"http", "h", "/", "x", "", ""}},
      {"/a/b.html#top", {"", "", "/a/", "b.html", "", "top"}},
      {"/a/b#c#d", {"", "", "/a/", "b", "", "c#d"}},
      {"#frag", {"", "", "/", "", "", "frag"}},
      {"/a#b/c", {"", "", "/a#b/", "c", "", ""}},
      {"/a/b?x=1/2", {"", "", "/a/b?x=1/", "2", "", ""}},
      {"/a%20b/c;d", {"", "", "/a%20b/", "c;d", "", ""}},
      // User information is not recognised: the first colon splits host and port.
      {"http://user:pw@host:81/x", {"http", "user", "/", "x", "pw@host:81", ""}},
      {"ftp://h/a/b/", {"ftp", "h", "/a/b/", "", "", ""}},
      {"x://", {"x", "", "/", "", "", ""}},
      {"://h/p", {"", "h", "/", "p", "", ""}},
      {"http://h:/p", {"http", "h", "/", "p", "", ""}},
      {"http://h/a://b/c", {"http", "h", "/a://b/", "c", "", ""}},
  };
  // Rows carry no names, so each failure streams the input URI to identify the row.
  for (const SplitCase& c : cases) {
    Split s;
    SplitURI(c.uri, s.protocol, s.host, s.path, s.leaf, s.port, s.fragment);
    EXPECT_EQ(s, c.expected) << c.uri;
  }
}

// The test name says an earlier value is kept, but the second call's expectation shows every part,
// port included, is reset by the next split.
TEST(SplitURI, NoResultKeepsAnEarlierValue) {
  Split s;
  SplitURI("http://h:81/p/l#f", s.protocol, s.host, s.path, s.leaf, s.port, s.fragment);
  EXPECT_EQ(s.port, "81");
  // 'x' has no protocol, host, port or fragment; each comes back empty though the first call set
  // them, and the path becomes '/'.
  SplitURI("x", s.protocol, s.host, s.path, s.leaf, s.port, s.fragment);
  EXPECT_EQ(s, (Split{"", "", "/", "x", "", ""}));

  // The text may be one of the results.
  std::string text = "http://h/p/l";
  SplitURI(text, s.protocol, text, s.path, s.leaf, s.port, s.fragment);
  EXPECT_EQ(text, "h");
  EXPECT_EQ(s.leaf, "l");
}

TEST(NormalizeSlashes, EveryBackslash) {
  // Single, doubled and trailing backslashes plus a byte outside ASCII: each backslash becomes
  // exactly one slash and every other byte is untouched.
  std::string text = "\\a\\\\b\xe4\\";
  NormalizeSlashes(text);
  EXPECT_EQ(text, "/a//b\xe4/");
}

TEST(URIObject, StoresNormalisedURIAndParts) {
  TIdURI empty;
  EXPECT_EQ(empty.URI(), "");
  // A default object has not been split: Path() is empty, unlike the '/' SplitURI gives for an
  // empty text.
  EXPECT_EQ(empty.Path(), "");

  // Backslashes are normalised before splitting, so URI() returns the slash form and the parts
  // match what SplitURI gives for it.
  TIdURI uri("http:\\\\h:1\\p\\f.gif#x");
  EXPECT_EQ(uri.URI(), "http://h:1/p/f.gif#x");
  EXPECT_EQ(uri.Protocol(), "http");
  EXPECT_EQ(uri.Host(), "h");
  EXPECT_EQ(uri.Port(), "1");
  EXPECT_EQ(uri.Path(), "/p/");
  EXPECT_EQ(uri.Leaf(), "f.gif");
  EXPECT_EQ(uri.Fragment(), "x");

  // SetURI splits again from scratch: every part of the previous URI is replaced, and a relative
  // text gets a leading slash in Path() but not in URI().
  uri.SetURI("rel\\leaf");
  EXPECT_EQ(uri.URI(), "rel/leaf");
  EXPECT_EQ(uri.Protocol(), "");
  EXPECT_EQ(uri.Host(), "");
  EXPECT_EQ(uri.Port(), "");
  EXPECT_EQ(uri.Path(), "/rel/");
  EXPECT_EQ(uri.Leaf(), "leaf");
  EXPECT_EQ(uri.Fragment(), "");

  // Feeding URI() back to SetURI leaves it unchanged, so normalising twice gives the same text.
  uri.SetURI(uri.URI());
  EXPECT_EQ(uri.URI(), "rel/leaf");
}

} // namespace
