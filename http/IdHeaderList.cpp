// Header block of one HTTP message.
#include "http/IdHeaderList.h"

#include "net/IdGlobal.h"
#include "rtl/Text.h"

namespace {

// Break text put in front of every folded continuation line.
constexpr std::string_view kFoldBreak = "\r\n ";
constexpr std::string_view kFoldBlanks = "\t ";

bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool EndsInSpaceOrTab(const std::string& s) {
  return !s.empty() && (s.back() == ' ' || s.back() == '\t');
}

bool HasAsciiLetter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      return true;
  return false;
}

/// Whether the name of the list's line index is name, ignoring case: the
/// answer of comparing LineName, without building it. Case is ignored by the
/// comparison anyway, so the upper-casing matters only to finding a separator
/// that holds letters. separator is the list's Separator without its trailing
/// blanks.
bool LineNameIs(const TIdHeaderList& list, int index, std::string_view name,
                std::string_view separator) {
  if (HasAsciiLetter(separator))
    return SameTextNoCase(list.LineName(index), name);
  const std::string_view line = list.Strings(index);
  const size_t p = separator.empty() ? std::string_view::npos : line.find(separator);
  return SameTextNoCase(p == std::string_view::npos ? std::string_view() : line.substr(0, p), name);
}

} // namespace

std::string WrapHeaderText(std::string_view line, std::string_view breakText,
                           std::string_view breakSet, int maxCol) {
  // Positions are 1-based as in the rest of the protocol text code; line[p - 1]
  // is the byte at position p. The code page is single-byte, so no byte starts
  // a two-byte character.
  const int len = static_cast<int>(line.size());
  const int breakLen = static_cast<int>(breakText.size());
  auto at = [&](int p) { return line[static_cast<size_t>(p - 1)]; };
  auto slice = [&](int from, int to) {
    return line.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  };
  auto inBreakSet = [&](char c) { return breakSet.find(c) != std::string_view::npos; };

  std::string result;
  int col = 1;
  int pos = 1;
  int linePos = 1;
  int breakPos = 0;
  bool quoted = false;
  bool existingBreak = false;
  while (pos <= len) {
    const char c = at(pos);
    if (breakLen > 0 && c == breakText[0]) {
      if (!quoted) {
        existingBreak =
            pos + breakLen - 1 <= len && SameTextNoCase(slice(pos, pos + breakLen - 1), breakText);
        if (existingBreak) {
          pos += breakLen - 1;
          breakPos = pos;
        }
      }
    } else if (inBreakSet(c)) {
      if (!quoted)
        breakPos = pos;
    } else if (c == '"') {
      quoted = !quoted;
    }
    ++pos;
    ++col;
    if (!quoted && (existingBreak || (col > maxCol && breakPos > linePos))) {
      col = pos - breakPos;
      result.append(slice(linePos, breakPos));
      if (c != '"')
        // Blanks after the break point are passed over for the next break
        // decision but stay part of the next line.
        while (pos <= len && (inBreakSet(at(pos)) || at(pos) == '\r' || at(pos) == '\n'))
          ++pos;
      // When at most the last byte remains, it joins the current line.
      if (!existingBreak && pos < len)
        result.append(breakText);
      ++breakPos;
      linePos = breakPos;
      existingBreak = false;
    }
  }
  if (linePos <= len)
    result.append(slice(linePos, len));
  return result;
}

std::string TIdHeaderList::LineName(int index) const {
  std::string line = KeepNameCase ? Strings(index) : UpperCaseAscii(Strings(index));
  int p = FindText(TrimRight(Separator), line);
  return p > 0 ? line.substr(0, static_cast<size_t>(p - 1)) : std::string();
}

std::string TIdHeaderList::LineValue(int index) const {
  if (index < 0)
    return std::string();
  const std::string& line = Strings(index);
  size_t start = LineName(index).size() + 1;
  std::string value = start < line.size() ? line.substr(start) : std::string();
  if (JoinContinuations) {
    for (int i = index + 1; i < Count() && IsContinuation(Strings(i)); ++i) {
      if (!value.empty() && !EndsInSpaceOrTab(value))
        value += ' ';
      value += TrimLeft(Strings(i));
    }
  }
  return TrimLeft(value);
}

int TIdHeaderList::FindName(std::string_view name) const {
  const std::string separator = TrimRight(Separator);
  for (int i = 0; i < Count(); ++i)
    if (LineNameIs(*this, i, name, separator))
      return i;
  return -1;
}

std::string TIdHeaderList::ReadValue(std::string_view name) const {
  return LineValue(FindName(name));
}

void TIdHeaderList::WriteValue(std::string_view name, std::string_view value) {
  int i = FindName(name);
  if (!value.empty()) {
    if (i < 0)
      i = Add(std::string());
    std::string line = std::string(name) + Separator + std::string(value);
    if (FoldOnWrite) {
      RemoveContinuations(i);
      ReplaceWithFolded(line, i);
    } else {
      Put(i, std::move(line));
    }
  } else if (i >= 0) {
    if (FoldOnWrite)
      RemoveContinuations(i);
    Delete(i);
  }
}

void TIdHeaderList::CollectValues(std::string_view name, TStringList* dest) const {
  if (!dest)
    return;
  const std::string separator = TrimRight(Separator);
  for (int i = 0; i < Count(); ++i)
    if (LineNameIs(*this, i, name, separator))
      dest->Add(LineValue(i));
}

void TIdHeaderList::RemoveContinuations(int index) {
  while (index + 1 < Count() && IsContinuation(Strings(index + 1)))
    Delete(index + 1);
}

TStringList TIdHeaderList::FoldText(std::string_view text) const {
  TStringList lines;
  std::string rest = WrapHeaderText(text, kFoldBreak, kFoldBlanks, FoldWidth);
  while (!rest.empty())
    lines.Add(TrimRight(CutUpTo(rest, "\r\n")));
  return lines;
}

void TIdHeaderList::ReplaceWithFolded(std::string_view text, int index) {
  TStringList lines = FoldText(text);
  if (lines.Empty()) {
    // An empty text folds to nothing: the line becomes empty.
    Put(index, std::string());
    return;
  }
  Put(index, lines[lines.Count() - 1]);
  for (int i = lines.Count() - 2; i >= 0; --i)
    Insert(index, lines[i]);
}
