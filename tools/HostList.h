// Lists of host names as people publish them (hosts lines, one name per
// line, "||name^" filter lines) read into the names to route, with what was
// left out counted by reason.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// Why a name of a list is left out.
enum class EHostSkip { LocalName, IpAddress, Wildcard, Invalid };

inline constexpr size_t kHostSkipReasons = 4;

/// Longest host name (without a final dot) and longest label.
inline constexpr size_t kMaxHostName = 253;
inline constexpr size_t kMaxHostLabel = 63;

/// The names a list routes, lower case, sorted, without repeats, and the
/// counts of the names it holds that are left out.
struct THostList {
  std::vector<std::string> Names;
  std::array<size_t, kHostSkipReasons> Skipped{};
  size_t Repeated = 0; // names that appeared more than once

  size_t SkippedTotal() const;
};

/// Plain words for a reason ("local names", "IP addresses", ...).
const char* HostSkipText(EHostSkip reason);

/// Classifies one name as given by a user or a list: true when it can be
/// routed (name then holds its canonical form: lower case, no final dot),
/// else false with the reason.
bool CanonicalHostName(std::string& name, EHostSkip& reason);

/// Reads a whole list. Comments run from "#" or "!" to the end of the line;
/// line breaks may be LF, CRLF or CR.
THostList ParseHostList(std::string_view text);

/// The blank-separated fields of one line (blanks: space, tab, vertical
/// tab, form feed) appended to fields.
void SplitHostFields(std::string_view line, std::vector<std::string_view>& fields);

/// True when field is an IPv4 or IPv6 address literal (the first field of a
/// hosts line).
bool IsIpLiteral(std::string_view field);
