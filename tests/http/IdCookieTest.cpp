// Cookies: parsing request headers, building cookie texts, lookup and copy.
#include "http/IdCookie.h"
#include "rtl/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Path and domain default to empty, so the table entries list only a name and a value.
struct Parsed {
  std::string name, value, path = {}, domain = {};
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  return out << "{" << p.name << "=" << p.value << " path " << p.path << " domain " << p.domain
             << "}";
}

// Each header is parsed into a fresh collection, so the cases do not affect each other.
std::vector<Parsed> Parse(const std::string& header) {
  TIdCookieCollection cookies;
  cookies.AddFromHeader(header);
  std::vector<Parsed> result;
  for (int i = 0; i < cookies.Count(); ++i) {
    const TIdCookie* c = cookies.CookieAt(i);
    result.push_back({c->Name, c->Value, c->Path, c->Domain});
  }
  return result;
}

struct HeaderCase {
  std::string header;
  std::vector<Parsed> cookies;
};

// Names are trimmed but values keep their blanks, and the first "=" splits. In a quoted value a
// doubled quote stands for one and text after the closing quote is dropped. $Path and $Domain set
// the preceding cookie case-insensitively, with the last one winning. A leading $Version stays a
// cookie, and other $ attributes are dropped.
TEST(CookieAddFromHeader, Table) {
  const HeaderCase cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;", {{"a", "1"}}},
      {"a= 1 ; b=2", {{"a", " 1 "}, {"b", "2"}}},
      {"  a  =1", {{"a", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=\"x;y\"", {{"a", "x;y"}}},
      {"a=\"x\"\"y\"; b=2", {{"a", "x\"y"}, {"b", "2"}}},
      {"a=\"\"", {{"a", ""}}},
      {"a=\"q\"junk; b=2", {{"a", "q"}, {"b", "2"}}},
      // Without a closing quote the value is the rest less its last byte.
      {"a=\"xy", {{"a", "x"}}},
      {"a=\"x\"\"y", {{"a", "x\""}}},
      {"a=\"", {{"a", ""}}},
      {"IDHTTPSESSIONID=abc; $Path=/x; $Domain=d", {{"IDHTTPSESSIONID", "abc", "/x", "d"}}},
      {"a=b; $path=/1; $PATH=/2; $Other=z", {{"a", "b", "/2"}}},
      {"$Version=1; a=b; $Path=/", {{"$Version", "1"}, {"a", "b", "/"}}},
      // The first "=" is searched in the whole remaining text.
      {"flag; b=c", {{"flag; b", "c"}}},
      {"novalue", {}},
      {"", {}},
      {"=x", {{"", "x"}}},
      {";;;", {}},
      {"a=1; garbage", {{"a", "1"}}},
  };
  for (const HeaderCase& c : cases)
    EXPECT_EQ(Parse(c.header), c.cookies) << c.header;
}

// A $Path that opens the second header has no cookie before it in that header, so it becomes a
// cookie of its own.
TEST(CookieAddFromHeader, AppendsToTheSameCollection) {
  TIdCookieCollection cookies;
  cookies.AddFromHeader("a=1");
  cookies.AddFromHeader("$Path=/p; b=2");
  ASSERT_EQ(cookies.Count(), 3);
  // An attribute never applies to a cookie of an earlier header.
  EXPECT_EQ(cookies.CookieAt(0)->Path, "");
  EXPECT_EQ(cookies.CookieAt(1)->Name, "$Path");
  EXPECT_EQ(cookies.CookieAt(2)->Name, "b");
}

// The text is built in a fixed order: name=value, Domain, Version, Path, Max-Age, Comment, Secure.
// The value is not quoted, and Max-Age appears only when it is zero or more.
TEST(CookieText, Table) {
  struct Case {
    void (*setUp)(TIdCookie&);
    std::string text;
  };
  const Case cases[] = {
      {[](TIdCookie&) {}, "=; Version=\"1\""},
      {[](TIdCookie& c) { c.Name = "a", c.Value = "1"; }, "a=1; Version=\"1\""},
      {[](TIdCookie& c) { c.Name = "a", c.Value = "1", c.MaxAge = 0; },
       "a=1; Version=\"1\"; Max-Age=0"},
      {[](TIdCookie& c) { c.Name = "a", c.Value = "1", c.MaxAge = -5; }, "a=1; Version=\"1\""},
      {[](TIdCookie& c) { c.Name = "a", c.Value = "1", c.Secure = true; },
       "a=1; Version=\"1\"; Secure"},
      {[](TIdCookie& c) {
         c.Name = "IDHTTPSESSIONID", c.Value = "ABCDEFGHIJKLMNO", c.Path = "/", c.MaxAge = 600;
       },
       "IDHTTPSESSIONID=ABCDEFGHIJKLMNO; Version=\"1\"; Path=/; Max-Age=600"},
      {[](TIdCookie& c) {
         c.Name = "n", c.Value = "v;x", c.Domain = "d", c.Path = "/p", c.MaxAge = 2147483647,
         c.Comment = "c c", c.Secure = true;
       },
       "n=v;x; Domain=d; Version=\"1\"; Path=/p; Max-Age=2147483647; Comment=c c; Secure"},
  };
  for (const Case& c : cases) {
    TIdCookieCollection cookies;
    TIdCookie* cookie = cookies.AddCookie();
    c.setUp(*cookie);
    EXPECT_EQ(cookie->CookieText(), c.text);
  }
}

class OtherItem : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
};

// A new cookie has MaxAge -1 and is not secure. Assign copies every field and rejects a non-cookie
// item. An index out of range raises EListError, and a non-cookie item stored in the collection
// also raises.
TEST(CookieCollection, DefaultsAssignAndIndexErrors) {
  TIdCookieCollection cookies;
  TIdCookie* first = cookies.AddCookie();
  EXPECT_EQ(first->MaxAge, -1);
  EXPECT_FALSE(first->Secure);
  EXPECT_EQ(first->Index(), 0);
  EXPECT_EQ(first->Collection(), &cookies);

  first->Name = "n";
  first->Value = "v";
  first->Domain = "d";
  first->Comment = "c";
  first->Path = "/p";
  first->MaxAge = 7;
  first->Secure = true;
  TIdCookie* copy = cookies.AddCookie();
  copy->Assign(*first);
  EXPECT_EQ(copy->CookieText(), first->CookieText());
  EXPECT_EQ(copy->Index(), 1);

  TIdCookieCollection cloned;
  cloned.Assign(cookies);
  ASSERT_EQ(cloned.Count(), 2);
  EXPECT_EQ(cloned.CookieAt(1)->CookieText(), first->CookieText());

  OtherItem other(nullptr);
  EXPECT_THROW(copy->Assign(other), EAssignError);
  EXPECT_THROW(cookies.CookieAt(2), EListError);
  EXPECT_THROW(cookies.CookieAt(-1), EListError);
  cookies.Append(std::make_unique<OtherItem>(nullptr));
  EXPECT_THROW(cookies.CookieAt(2), Exception);
}

// Names match without regard to case, starting from the given index. A negative start is treated
// as 0, while a start at or past the count gives -1. Trailing blanks in the searched name are not
// trimmed.
TEST(CookieCollection, FindCookieWalksEveryMatch) {
  TIdCookieCollection cookies;
  cookies.AddFromHeader("IDHTTPSESSIONID=1; other=2; idhttpsessionid=3");
  std::vector<std::string> values;
  for (int i = cookies.FindCookie(0, "IDHTTPSessionID"); i >= 0;
       i = cookies.FindCookie(i + 1, "IDHTTPSESSIONID"))
    values.push_back(cookies.CookieAt(i)->Value);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(cookies.FindCookie(cookies.Count(), "other"), -1);
  EXPECT_EQ(cookies.FindCookie(100, "other"), -1);
  EXPECT_EQ(cookies.FindCookie(-3, "other"), 1);
  EXPECT_EQ(cookies.FindCookie(0, "absent"), -1);
  EXPECT_EQ(cookies.FindCookie(0, "IDHTTPSESSIONID "), -1);
}

} // namespace
