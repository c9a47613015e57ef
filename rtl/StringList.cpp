// Ordered list of byte strings with the name=value convention.
#include "rtl/StringList.h"

#include "rtl/Exception.h"
#include "rtl/Text.h"

// The returned reference points into the vector and is valid only until the list is next changed.
const std::string& TStringList::Strings(int index) const {
  CheckListIndex(index, Count());
  return Items[index];
}

// Changed runs after the store, so OnChange sees the new content. Inside BeginUpdate/EndUpdate it
// only sets a flag.
void TStringList::Put(int index, std::string s) {
  CheckListIndex(index, Count());
  Items[index] = std::move(s);
  Changed();
}

int TStringList::Add(std::string s) {
  Items.push_back(std::move(s));
  Changed();
  return Count() - 1;
}

void TStringList::Insert(int index, std::string s) {
  // Index equal to Count is accepted here as an append, which CheckListIndex alone would reject.
  // Example: with 3 lines, Insert(3, s) adds a fourth.
  if (index != Count())
    CheckListIndex(index, Count());
  Items.insert(Items.begin() + index, std::move(s));
  Changed();
}

void TStringList::Delete(int index) {
  CheckListIndex(index, Count());
  Items.erase(Items.begin() + index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list fires no OnChange.
  if (Items.empty())
    return;
  Items.clear();
  Changed();
}

int TStringList::IndexOf(std::string_view s) const {
  // Matching uses Windows-1252 case folding, and the first match wins.
  for (int i = 0; i < Count(); ++i)
    if (CompareTextNoCase(Items[i], s) == 0)
      return i;
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& line = Strings(index);
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = Strings(index);
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string_view line = Items[i];
    size_t eq = line.find('=');
    std::string_view n = eq == std::string_view::npos ? line : line.substr(0, eq);
    // A line without "=" never matches by name, even when the whole line equals name.
    if (eq != std::string_view::npos && CompareTextNoCase(n, name) == 0)
      return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  // The stored line uses the caller's spelling of name. Example: SetValue("A", "") on ["a=1"]
  // deletes that line. On a list without the name, it does nothing.
  std::string line = std::string(name) + "=" + std::string(value);
  if (!value.empty()) {
    if (i < 0)
      Add(std::move(line));
    else
      Put(i, std::move(line));
  } else if (i >= 0) {
    Delete(i);
  }
}

std::string TStringList::Text() const {
  std::string r;
  for (const std::string& s : Items) {
    r += s;
    // The last line also gets CR LF, so ["a", "b"] gives "a\r\nb\r\n" and an empty list gives "".
    r += "\r\n";
  }
  return r;
}

void TStringList::SetText(std::string_view text) {
  // Items.clear bypasses Changed. The single Changed call makes the outermost EndUpdate fire
  // OnChange once.
  BeginUpdate();
  Items.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n')
      ++j;
    Items.emplace_back(text.substr(i, j - i));
    // CR LF counts as one break, and a final break adds no empty line. Example: "a\r\n\r\nb" gives
    // "a", "" and "b", while "a\n" gives only "a".
    if (j < text.size() && text[j] == '\r')
      ++j;
    if (j < text.size() && text[j] == '\n')
      ++j;
    i = j;
  }
  Changed();
  EndUpdate();
}

void TStringList::EndUpdate() {
  if (--UpdateCount == 0 && ChangedWhileUpdating) {
    ChangedWhileUpdating = false;
    if (OnChange)
      OnChange(*this);
  }
}

void TStringList::Changed() {
  if (UpdateCount > 0)
    ChangedWhileUpdating = true;
  else if (OnChange)
    OnChange(*this);
}
