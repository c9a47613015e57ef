// Reading published host lists: line splitting, the three line forms, and
// the checks that keep local names, addresses, wildcards and malformed
// names out of the hosts file.
#include "tools/HostList.h"

#include <algorithm>

namespace {

/// Names that already mean this machine or its link; routing them would
/// break the machine's own lookups.
constexpr std::string_view kLocalNames[] = {
    "localhost",       "localhost.localdomain", "localdomain",    "local",
    "broadcasthost",   "ip6-localhost",         "ip6-loopback",   "ip6-localnet",
    "ip6-mcastprefix", "ip6-allnodes",          "ip6-allrouters", "ip6-allhosts",
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsLabelChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

bool IsIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && IsDigit(text[digits]) && digits < 4)
      value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255)
      return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty())
      return parts == 4;
    if (text[0] != '.' || parts == 4)
      return false;
    text.remove_prefix(1);
  }
}

bool IsIpv6(std::string_view text) {
  size_t zone = text.find('%');
  if (zone != std::string_view::npos)
    text = text.substr(0, zone);
  if (text.find(':') == std::string_view::npos || text.size() > 45)
    return false;
  // An embedded IPv4 tail (::ffff:1.2.3.4) after the last colon.
  size_t last = text.rfind(':');
  std::string_view tail = text.substr(last + 1);
  if (tail.find('.') != std::string_view::npos) {
    if (!IsIpv4(tail))
      return false;
    text = text.substr(0, last + 1);
  }
  return std::all_of(text.begin(), text.end(), [](char c) { return IsHex(c) || c == ':'; });
}

bool IsLocalName(std::string_view name) {
  constexpr std::string_view kLocalSuffix = ".localhost";
  if (name.size() > kLocalSuffix.size() &&
      name.substr(name.size() - kLocalSuffix.size()) == kLocalSuffix)
    return true;
  return std::find(std::begin(kLocalNames), std::end(kLocalNames), name) != std::end(kLocalNames);
}

/// The labels of name (lower case already) are 1 to 63 characters of
/// letters, digits, hyphens and underscores, and no label begins or ends
/// with a hyphen.
bool HasValidLabels(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string_view::npos ? name.size() : dot;
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' ||
        label.back() == '-' || !std::all_of(label.begin(), label.end(), IsLabelChar))
      return false;
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
  return false;
}

/// The name of a "||name^" rule; empty when the rule is not of that plain
/// form (options, paths and exceptions restrict a rule to less than the
/// whole host, which a hosts line cannot express).
std::string_view FilterRuleName(std::string_view field) {
  field.remove_prefix(2);
  size_t caret = field.find('^');
  if (caret == std::string_view::npos)
    return {};
  std::string_view rest = field.substr(caret + 1);
  if (!rest.empty() && rest != "|")
    return {};
  return field.substr(0, caret);
}

/// Collects the fields of one line into list (repeats included).
class TListReader {
public:
  explicit TListReader(THostList& list) : List(list) {}

  void Line(std::string_view line) {
    size_t comment = line.find_first_of("#!");
    if (comment != std::string_view::npos)
      line = line.substr(0, comment);
    Fields.clear();
    SplitHostFields(line, Fields);
    if (Fields.empty())
      return;
    if (Fields.size() == 1) {
      std::string_view field = Fields[0];
      if (field.size() > 2 && field.substr(0, 2) == "||") {
        field = FilterRuleName(field);
        if (field.empty()) {
          Skip(EHostSkip::Invalid);
          return;
        }
      }
      Name(field);
      return;
    }
    // Several fields: a hosts line when the first is an address, else not
    // a form this reader knows; every field counts.
    bool hostsLine = IsIpLiteral(Fields[0]);
    for (size_t f = 1; f < Fields.size(); ++f) {
      if (hostsLine)
        Name(Fields[f]);
      else
        Skip(EHostSkip::Invalid);
    }
    if (!hostsLine)
      Skip(EHostSkip::Invalid);
  }

private:
  void Skip(EHostSkip reason) { ++List.Skipped[static_cast<size_t>(reason)]; }

  void Name(std::string_view field) {
    std::string name(field);
    EHostSkip reason{};
    if (!CanonicalHostName(name, reason)) {
      Skip(reason);
      return;
    }
    List.Names.push_back(std::move(name));
  }

  THostList& List;
  std::vector<std::string_view> Fields;
};

} // namespace

size_t THostList::SkippedTotal() const {
  size_t total = 0;
  for (size_t n : Skipped)
    total += n;
  return total;
}

const char* HostSkipText(EHostSkip reason) {
  switch (reason) {
  case EHostSkip::LocalName:
    return "local names";
  case EHostSkip::IpAddress:
    return "IP addresses";
  case EHostSkip::Wildcard:
    return "wildcards";
  case EHostSkip::Invalid:
    break;
  }
  return "not host names";
}

void SplitHostFields(std::string_view line, std::vector<std::string_view>& fields) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i]))
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
}

bool IsIpLiteral(std::string_view field) { return IsIpv4(field) || IsIpv6(field); }

bool CanonicalHostName(std::string& name, EHostSkip& reason) {
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (name.find('*') != std::string::npos) {
    reason = EHostSkip::Wildcard;
    return false;
  }
  // Digits and dots only, or a colon: an address (or what resolvers take
  // for one), never a name.
  if (name.find(':') != std::string::npos ||
      (!name.empty() &&
       std::all_of(name.begin(), name.end(), [](char c) { return IsDigit(c) || c == '.'; }))) {
    reason = EHostSkip::IpAddress;
    return false;
  }
  if (name.empty() || name.size() > kMaxHostName || !HasValidLabels(name)) {
    reason = EHostSkip::Invalid;
    return false;
  }
  if (IsLocalName(name)) {
    reason = EHostSkip::LocalName;
    return false;
  }
  return true;
}

THostList ParseHostList(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  THostList list;
  TListReader reader(list);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos)
      end = text.size();
    reader.Line(text.substr(start, end - start));
    start = end + 1;
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
      ++start;
  }
  // Sorting once is far cheaper than a set of every name as it comes.
  std::sort(list.Names.begin(), list.Names.end());
  size_t all = list.Names.size();
  list.Names.erase(std::unique(list.Names.begin(), list.Names.end()), list.Names.end());
  list.Repeated = all - list.Names.size();
  return list;
}
