// Server names: which are host names a certificate may be minted for, which
// are address literals, and their canonical form.
#include "tls/TlsHostName.h"

#include <gtest/gtest.h>

namespace {

TEST(TlsHostNameTest, HostNamesByTheByteRules) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 and dots: 255 bytes; trimmed to 253 and 254.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string Name;
    bool Valid;
  } cases[] = {
      {"ads.example.com", true},
      {"A-1.Example.COM", true},
      {"localhost", true},
      {"x", true},
      {"ads.example.com.", true}, // a trailing dot names the same host
      {label63 + ".example", true},
      {label64 + ".example", false},
      {long253, true},
      {long253 + "c", false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"under_score.example", false},
      {"*.example.com", false},
      {"space .example", false},
      {"caf\xc3\xa9.example", false},
      {std::string("nul\0x.example", 13), false},
      {"a:b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidHostName(c.Name), c.Valid) << "'" << c.Name << "'";
}

TEST(TlsHostNameTest, AddressLiterals) {
  for (const char* name : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "[::1]", "fe80::1:2",
                           "::ffff:127.0.0.1", "::"})
    EXPECT_TRUE(IsIpLiteral(name)) << name;
  for (const char* name : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4a", "a.b.c.d", "abc", "",
                           "1..2.3", "example.com"})
    EXPECT_FALSE(IsIpLiteral(name)) << name;
}

TEST(TlsHostNameTest, CanonicalFormIsLowerCaseWithoutTrailingDot) {
  EXPECT_EQ(CanonicalHostName("Ads.Example.COM."), "ads.example.com");
  EXPECT_EQ(CanonicalHostName("a-1.b"), "a-1.b");
}

} // namespace
