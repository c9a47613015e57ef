// Text, time and thread helpers of the network code.
#include "net/IdGlobal.h"

#include "rtl/Stream.h"
#include "rtl/Text.h"
#include "rtl/Thread.h"

#include <chrono>
#include <thread>

// For input "a=b=c" and delimiter "=", FindText gives 2, the result is "a", and input becomes
// "b=c". An empty delimiter makes FindText return 0, so the whole input is returned and, with
// remove, input is cleared.
std::string CutUpTo(std::string& input, std::string_view delimiter, bool remove) {
  // Byte-wise search in every case: the system code page is single-byte.
  int p = FindText(delimiter, input);
  std::string result;
  if (p > 0) {
    result = input.substr(0, static_cast<size_t>(p - 1));
    if (remove)
      input.erase(0, static_cast<size_t>(p - 1) + delimiter.size());
  } else {
    result = input;
    if (remove)
      input.clear();
  }
  return result;
}

// Whichever terminator comes first decides. For "x\n\ry", c is 2 and l is 1, so the LF branch
// returns "x" and leaves "\ry". For "x\r\ny" the CR LF pair goes together. With no terminator the
// whole input is returned and input is left empty.
std::string CutLine(std::string& input) {
  size_t c = input.find('\r');
  size_t l = input.find('\n');
  if (c == std::string::npos && l == std::string::npos) {
    std::string result;
    result.swap(input);
    return result;
  }
  if (c == std::string::npos)
    return CutUpTo(input, "\n");
  if (l != std::string::npos && l == c + 1)
    return CutUpTo(input, "\r\n");
  if (l == std::string::npos || l > c)
    return CutUpTo(input, "\r");
  return CutUpTo(input, "\n");
}

int FindText(std::string_view needle, std::string_view haystack) {
  if (needle.empty())
    return 0;
  size_t p = haystack.find(needle);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int FindLastNoCase(std::string_view needle, std::string_view haystack, int start) {
  int len = static_cast<int>(needle.size());
  int hay = static_cast<int>(haystack.size());
  if (start == -1)
    start = hay;
  // The first candidate is the last position where needle still fits. For haystack "abcab", needle
  // "ab" and start -1, i begins at 4 and matches there at once.
  int i = start < hay - len + 1 ? start : hay - len + 1;
  for (; i >= 1; --i)
    if (SameTextNoCase(haystack.substr(static_cast<size_t>(i - 1), static_cast<size_t>(len)),
                       needle))
      return i;
  return 0;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextNoCase(a, b) == 0;
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

static int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// After "%" the index always moves on by 3, even when fewer characters follow. So "a%zzb" gives
// "ab", and a "%" with one digit at the end still decodes that digit.
std::string DecodeUrlEncoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '+') {
      result.push_back(' ');
      ++i;
    } else if (c != '%') {
      result.push_back(c);
      ++i;
    } else {
      // One or two characters after "%", read as a hexadecimal number (with
      // "+" already turned into a space, which is not a digit).
      int value = 0;
      size_t digits = 0;
      bool valid = true;
      for (size_t k = i + 1; k < text.size() && k <= i + 2; ++k, ++digits) {
        int h = text[k] == '+' ? -1 : HexValue(text[k]);
        if (h < 0)
          valid = false;
        else
          value = value * 16 + h;
      }
      if (valid && digits > 0 && value >= 1 && value <= 255)
        result.push_back(static_cast<char>(value));
      i += 3;
    }
  }
  return result;
}

int32_t FileSizeOf(const std::string& name) {
  TFileStream f(name, TFileStream::Mode::OpenRead);
  return static_cast<int32_t>(f.Size());
}

// Zero or negative durations return at once without sleeping.
void SleepMs(int32_t milliseconds) {
  if (milliseconds > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Deadlines and waits use the steady clock because it does not jump when the wall clock is set, so
// differences between two readings stay valid.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
