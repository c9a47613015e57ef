// Header block of one HTTP message: one physical line per entry, lookup by
// header name, reading with continuation lines joined, writing with folding.
#pragma once

#include "rtl/StringList.h"

#include <string>
#include <string_view>

/// Inserts breakText into line at blanks (bytes of breakSet) so that no
/// physical line runs much past maxCol columns. Never breaks inside double
/// quotes; a break text already present in the line (outside quotes) stays
/// a break and gets no second break text. A line without any blank is never
/// broken. Runs in time linear in the length of line.
std::string WrapHeaderText(std::string_view line, std::string_view breakText,
                           std::string_view breakSet, int maxCol);

/// Lines of the form name, separator, value ("Content-Length: 5"). A line
/// that begins with a space or a tab continues the header above it.
/// Not thread safe: a list belongs to one request or response.
class TIdHeaderList : public TStringList {
public:
  /// Written between name and value; only its text without trailing blanks
  /// (":") ends a name when reading.
  std::string Separator = ": ";
  /// When false, LineName returns the name with ASCII letters upper-cased.
  bool KeepNameCase = false;
  /// When true, LineValue appends the continuation lines below the line.
  bool JoinContinuations = true;
  /// When true, WriteValue replaces the old line and its continuations by
  /// the folded form of the new line.
  bool FoldOnWrite = true;
  /// Column limit for folding.
  int FoldWidth = 78;

  /// Text of line index before the first separator; empty without one.
  std::string LineName(int index) const;
  /// Value of line index (everything after the name and one separator byte),
  /// with its continuation lines joined and leading blanks removed; empty for
  /// a negative index.
  std::string LineValue(int index) const;
  /// Index of the first line whose name equals name ignoring case; -1 if none.
  int FindName(std::string_view name) const;
  /// Value of the first line named name; empty when absent.
  std::string ReadValue(std::string_view name) const;
  /// Replaces the first line named name (or appends one) by
  /// name + Separator + value; an empty value deletes that line.
  void WriteValue(std::string_view name, std::string_view value);
  /// Appends the value of every line named name to dest, in order; does
  /// nothing without dest. dest is not cleared first.
  void CollectValues(std::string_view name, TStringList* dest) const;
  /// Deletes the continuation lines directly below line index.
  void RemoveContinuations(int index);
  /// The physical lines of text folded at FoldWidth; every line after the
  /// first begins with a space. Trailing blanks are removed from each.
  TStringList FoldText(std::string_view text) const;
  /// Replaces line index by the folded lines of text.
  void ReplaceWithFolded(std::string_view text, int index);
};
