// Byte-string helpers of the runtime.
#include "rtl/Text.h"

#include "rtl/Exception.h"

#include <cstdint>

// Only bytes 'a' to 'z' change. Bytes from 128 up keep their case.
std::string UpperCaseAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCaseAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return r;
}

unsigned char FoldUpper1252(unsigned char c) {
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned char>(c - 32);
  // The range maps the accented lower-case block onto the block 32 codes below. The switch covers
  // letters whose upper-case forms lie elsewhere.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) // à..þ except ÷
    return static_cast<unsigned char>(c - 32);
  switch (c) {
  case 0x9A:
    return 0x8A; // š
  case 0x9C:
    return 0x8C; // œ
  case 0x9E:
    return 0x8E; // ž
  case 0xFF:
    return 0x9F; // ÿ
  default:
    return c;
  }
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = FoldUpper1252(static_cast<unsigned char>(a[i]));
    int y = FoldUpper1252(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x - y;
  }
  // When the common prefix is equal, the shorter string sorts first: "ab" against "ABC" gives -1.
  // Otherwise the result is the difference of the folded bytes, not just ±1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The char is read as unsigned, so bytes from 128 up are never blank.
static bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i]))
    ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1]))
    --n;
  return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

bool TryStrToInt(std::string_view s, int32_t& value) {
  size_t i = 0;
  // Only spaces are skipped before the number, not tabs. Trailing blanks make the text invalid.
  while (i < s.size() && s[i] == ' ')
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    negative = s[i++] == '-';
  int base = 10;
  // The hex prefix comes after the sign, so "-$10" gives -16.
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits, such as "-" or "$", is rejected, as is empty text.
  if (i >= s.size())
    return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    // The limit is checked after each digit, so v never overflows. The decimal cap allows the
    // magnitude of INT32_MIN; the hex cap allows all 32 bits.
    if (v > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL))
      return false;
  }
  // "2147483648" fails here, while "-2147483648" passes.
  if (base == 10 && !negative && v > 0x7FFFFFFF)
    return false;
  // The value is converted through uint32_t, so "$FFFFFFFF" gives -1 and "-2147483648" gives
  // INT32_MIN.
  value = static_cast<int32_t>(static_cast<uint32_t>(negative ? -v : v));
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v;
  if (!TryStrToInt(s, v))
    throw EConvertError(FormatText("'%s' ist kein g"
                                   "\xfc"
                                   "ltiger Integerwert",
                                   {s}));
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v;
  return TryStrToInt(s, v) ? v : def;
}

std::string FormatText(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string r;
  r.reserve(fmt.size() + 16);
  auto arg = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    // Only "%s" and "%d" are placeholders; any other "%" is copied. A placeholder with no argument
    // left is dropped, and extra arguments are ignored. "%d" takes a string like "%s".
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd')) {
      if (arg != args.end())
        r.append(*arg++);
      ++i;
    } else {
      r.push_back(fmt[i]);
    }
  }
  return r;
}
