// Server name checks for certificate minting.
#include "tls/TlsHostName.h"

#include <cstddef>

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool IsDottedQuad(const std::string& name) {
  int parts = 0;
  size_t i = 0;
  while (i <= name.size()) {
    size_t start = i;
    int value = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - start < 3)
      value = value * 10 + (name[i++] - '0');
    if (i == start || value > 255)
      return false;
    ++parts;
    if (i == name.size())
      break;
    if (name[i] != '.')
      return false;
    ++i;
  }
  return parts == 4;
}

} // namespace

bool IsIpLiteral(const std::string& name) {
  if (IsDottedQuad(name))
    return true;
  // An IPv6 literal: hex digits, colons and maybe an embedded IPv4 tail;
  // at least two colons. Never a host name, whose bytes exclude the colon.
  std::string inner = name;
  // Brackets are removed only as a pair: [::1] is checked as ::1 and has two colons, while a:b has
  // one colon and fails.
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  int colons = 0;
  for (char c : inner) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':')
      ++colons;
    else if (!hex && c != '.')
      return false;
  }
  return colons >= 2;
}

bool IsValidHostName(const std::string& name) {
  std::string host = name;
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  if (host.empty() || host.size() > kMaxHostName)
    return false;
  // label counts the bytes of the current label: a..b and .a fail at a dot with label 0, and a..
  // fails at the end, because only one trailing dot was removed.
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0)
        return false;
      label = 0;
      continue;
    }
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > kMaxLabel)
      return false;
  }
  return label > 0;
}

std::string CanonicalHostName(const std::string& name) {
  std::string host = name;
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  // Only ASCII letters change: Example.COM. becomes example.com.
  for (char& c : host)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return host;
}
