// Taking a hosts file apart into the user's bytes and kelvimoran-ctl's
// section, and putting it back together byte for byte.
#include "tools/HostsSection.h"

#include "tools/HostList.h"

#include <algorithm>

namespace {

constexpr std::string_view kBeginPrefix = "# BEGIN kelvimoran-ctl block";
constexpr std::string_view kEndPrefix = "# END kelvimoran-ctl block";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// One line of the file: its text without the break, and the offset of the
/// next line.
struct TLine {
  std::string_view Text;
  size_t Start = 0;
  size_t Next = 0;
  bool HasBreak = false;
};

TLine LineAt(std::string_view bytes, size_t start) {
  TLine line;
  line.Start = start;
  size_t feed = bytes.find('\n', start);
  size_t end = feed == std::string_view::npos ? bytes.size() : feed;
  line.Next = feed == std::string_view::npos ? bytes.size() : feed + 1;
  line.HasBreak = feed != std::string_view::npos;
  if (end > start && bytes[end - 1] == '\r')
    --end;
  line.Text = bytes.substr(start, end - start);
  return line;
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsBlankLine(std::string_view text) { return std::all_of(text.begin(), text.end(), IsBlank); }

/// The name of a line of the section's own form ("127.0.0.1 name"), or
/// false.
bool OwnFormName(std::string_view text, std::string& name) {
  if (!BeginsWith(text, kRouteAddress))
    return false;
  text.remove_prefix(kRouteAddress.size());
  if (text.empty() || !IsBlank(text[0]))
    return false;
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  if (text.empty() || std::any_of(text.begin(), text.end(), IsBlank))
    return false;
  name.assign(text);
  EHostSkip reason{};
  return CanonicalHostName(name, reason);
}

/// Removes lineBreak from the end of text, if it ends so.
void DropFinalBreak(std::string& text, std::string_view lineBreak) {
  if (text.size() >= lineBreak.size() &&
      std::string_view(text).substr(text.size() - lineBreak.size()) == lineBreak)
    text.resize(text.size() - lineBreak.size());
}

} // namespace

THostsDocument ReadHostsDocument(std::string_view bytes, std::string_view defaultBreak) {
  THostsDocument document;
  // The first line's break; a file without a line feed but with a
  // carriage return is taken as CRLF, so that the break written before the
  // section is read back as the same break.
  size_t feed = bytes.find('\n');
  if (feed == std::string_view::npos)
    document.LineBreak =
        bytes.find('\r') == std::string_view::npos ? std::string(defaultBreak) : "\r\n";
  else
    document.LineBreak = feed > 0 && bytes[feed - 1] == '\r' ? "\r\n" : "\n";
  std::string foreign;
  bool found = false;
  size_t at = 0;
  while (at < bytes.size()) {
    TLine line = LineAt(bytes, at);
    if (!BeginsWith(line.Text, kBeginPrefix)) {
      document.Own.append(bytes.substr(line.Start, line.Next - line.Start));
      at = line.Next;
      continue;
    }
    // A section: up to its end marker, or, when that is missing, up to its
    // last line of the own form before anything else.
    ++document.Sections;
    std::vector<std::string> names;
    std::string lines;
    size_t end = line.Next;            // where the section ends
    bool closedAtEnd = !line.HasBreak; // the section's last line has no break
    bool ended = false;
    bool otherSeen = false;
    size_t inside = line.Next;
    while (inside < bytes.size()) {
      TLine item = LineAt(bytes, inside);
      inside = item.Next;
      if (BeginsWith(item.Text, kEndPrefix)) {
        ended = true;
        end = item.Next;
        closedAtEnd = !item.HasBreak;
        break;
      }
      std::string name;
      if (OwnFormName(item.Text, name)) {
        names.push_back(std::move(name));
        if (!otherSeen) {
          end = item.Next;
          closedAtEnd = !item.HasBreak;
        }
      } else if (!IsBlankLine(item.Text) && !BeginsWith(item.Text, kBeginPrefix)) {
        otherSeen = true;
        lines.append(bytes.substr(item.Start, item.Next - item.Start));
        if (!item.HasBreak)
          lines.append(document.LineBreak);
        ++document.ForeignLines;
      }
    }
    if (!ended) {
      // Keep only what lies before the first line of another form: the
      // rest stays where it is, as the user's.
      document.EndMarkerMissing = true;
      document.ForeignLines = 0;
      lines.clear();
      names.clear();
      for (size_t again = line.Next; again < end;) {
        TLine item = LineAt(bytes, again);
        again = item.Next;
        std::string name;
        if (OwnFormName(item.Text, name))
          names.push_back(std::move(name));
      }
    }
    // A section that ends the file without a break was placed after a
    // break of its own: that break goes with it, also when it was the last
    // thing before an earlier section.
    if (closedAtEnd && end == bytes.size()) {
      DropFinalBreak(document.Own, document.LineBreak);
      document.Position = std::min(document.Position, document.Own.size());
    }
    if (!found) {
      document.Position = document.Own.size();
      found = true;
    }
    foreign.append(lines);
    document.Names.insert(document.Names.end(), std::make_move_iterator(names.begin()),
                          std::make_move_iterator(names.end()));
    at = end;
  }
  if (!found)
    document.Position = document.Own.size();
  if (!foreign.empty()) {
    // The user's lines found inside the section go just before it, on a
    // line of their own.
    if (document.Position > 0 && document.Own[document.Position - 1] != '\n')
      foreign.insert(0, document.LineBreak);
    document.Own.insert(document.Position, foreign);
    document.Position += foreign.size();
  }
  if (!std::is_sorted(document.Names.begin(), document.Names.end()))
    std::sort(document.Names.begin(), document.Names.end());
  document.Names.erase(std::unique(document.Names.begin(), document.Names.end()),
                       document.Names.end());
  return document;
}

std::string WriteHostsDocument(const THostsDocument& document, std::vector<std::string> names) {
  if (names.empty())
    return document.Own;
  if (!std::is_sorted(names.begin(), names.end()))
    std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string& lineBreak = document.LineBreak;
  std::string section;
  size_t size = kSectionBegin.size() + kSectionEnd.size() + 3 * lineBreak.size();
  for (const std::string& name : names)
    size += kRouteAddress.size() + 1 + name.size() + lineBreak.size();
  section.reserve(size);
  section.append(kSectionBegin).append(lineBreak);
  for (const std::string& name : names)
    section.append(kRouteAddress).append(" ").append(name).append(lineBreak);
  section.append(kSectionEnd).append(lineBreak);

  const std::string& own = document.Own;
  size_t position = std::min(document.Position, own.size());
  std::string bytes;
  bytes.reserve(own.size() + section.size() + lineBreak.size());
  bytes.append(own, 0, position);
  if (position == own.size() && !own.empty() && own.back() != '\n') {
    // The file ends without a break: the section brings the one before it
    // and leaves its own last line without one, so that removing it
    // restores the file exactly.
    bytes.append(lineBreak);
    section.resize(section.size() - lineBreak.size());
  }
  bytes.append(section);
  bytes.append(own, position, std::string::npos);
  return bytes;
}

std::unordered_set<std::string> OwnRoutedNames(std::string_view own) {
  std::unordered_set<std::string> names;
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < own.size();) {
    TLine line = LineAt(own, at);
    at = line.Next;
    std::string_view text = line.Text.substr(0, line.Text.find('#'));
    fields.clear();
    SplitHostFields(text, fields);
    if (fields.size() < 2 || !IsIpLiteral(fields[0]))
      continue;
    for (size_t f = 1; f < fields.size(); ++f) {
      std::string name(fields[f]);
      EHostSkip reason{};
      if (CanonicalHostName(name, reason))
        names.insert(std::move(name));
    }
  }
  return names;
}
