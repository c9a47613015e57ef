// Text, time and thread helpers of the network code. Texts are byte strings;
// positions count from 1 and 0 means not found.
#pragma once

#include "rtl/Thread.h" // IsCallingThread and OnMainThread, which the network code uses

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// Cuts the text before the first delimiter off input (with the delimiter
/// when remove is true). Not found: the whole input. Reentrant.
std::string CutUpTo(std::string& input, std::string_view delimiter, bool remove = true);
/// Cuts the first line off input; CR LF, LF or CR end it and go with it.
std::string CutLine(std::string& input);
/// 1-based position of needle in haystack, case-sensitive; 0 when absent or needle empty.
int FindText(std::string_view needle, std::string_view haystack);
/// 1-based position of the last occurrence of needle beginning at or before
/// start (-1: the whole haystack), ignoring case; 0 when none.
int FindLastNoCase(std::string_view needle, std::string_view haystack, int start = -1);
/// Equality ignoring letter case; both lengths count in full.
bool SameTextNoCase(std::string_view a, std::string_view b);
bool IsDigitChar(char c);
/// Decodes "+" and %XX escapes; malformed escapes and %00 are dropped.
std::string DecodeUrlEncoded(std::string_view text);
/// Size of a file opened for shared reading; EFOpenError when it cannot be opened.
int32_t FileSizeOf(const std::string& name);
inline int64_t SmallerOf(int64_t a, int64_t b) { return a <= b ? a : b; }

/// Clears the variable first, then destroys the object it held.
template <class T> void DestroyAndClear(T*& variable) {
  T* object = variable;
  variable = nullptr;
  delete object;
}
template <class T> void DestroyAndClear(std::unique_ptr<T>& variable) {
  std::unique_ptr<T> object = std::move(variable);
  object.reset();
}

void SleepMs(int32_t milliseconds);
/// Milliseconds of the steady clock, the time base of deadlines and waits.
int64_t SteadyNowMs();
