// Byte-string helpers of the runtime: case folding in the single-byte code
// page (Windows-1252), trimming, decimal conversion and formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Upper-cases ASCII letters a-z only.
std::string UpperCaseAscii(std::string_view s);
/// Lower-cases ASCII letters A-Z only.
std::string LowerCaseAscii(std::string_view s);
/// Folds one Windows-1252 byte to its upper-case form (letters with accents too).
unsigned char FoldUpper1252(unsigned char c);
/// Compares two byte strings ignoring letter case in Windows-1252; both
/// lengths are taken in full. Returns <0, 0 or >0.
int CompareTextNoCase(std::string_view a, std::string_view b);

/// Removes leading and trailing bytes with codes 0 to 32.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

/// Decimal (or $hex) text to a 32-bit integer as the runtime converts it:
/// optional blanks before, optional sign, no trailing garbage.
bool TryStrToInt(std::string_view s, int32_t& value);
/// As TryStrToInt, raising EConvertError "'%s' ist kein gültiger Integerwert".
int32_t StrToInt(std::string_view s);
/// As TryStrToInt, giving def when the text is not a number.
int32_t StrToIntDef(std::string_view s, int32_t def);

/// Replaces each "%s" / "%d" in fmt with the next argument, in order.
std::string FormatText(std::string_view fmt, std::initializer_list<std::string_view> args);
