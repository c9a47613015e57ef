// The part of a hosts file that kelvimoran-ctl owns: one section between two
// marker lines, read out of the file's bytes and written back into them so
// that every byte outside it stays as it was.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/// The marker lines (a line counts as a marker when it begins with the
/// text up to "block").
inline constexpr std::string_view kSectionBegin =
    "# BEGIN kelvimoran-ctl block: ad hosts routed to the kelvimoran responder";
inline constexpr std::string_view kSectionEnd = "# END kelvimoran-ctl block";

/// The address the section routes its names to.
inline constexpr std::string_view kRouteAddress = "127.0.0.1";

/// A hosts file taken apart: the user's own bytes, the section's names and
/// where the section goes back in.
struct THostsDocument {
  /// The file without the section (and without the line break the section
  /// added before itself when the file did not end with one).
  std::string Own;
  /// Where in Own the section stands (a line start or the end).
  size_t Position = 0;
  /// The section's names, sorted, without repeats.
  std::vector<std::string> Names;
  /// "\r\n" when the file's first line ends so, else "\n"; a file without
  /// a line feed: "\r\n" if it holds a carriage return, else the platform's
  /// break.
  std::string LineBreak;
  /// The section's end marker was missing: it was taken to end after its
  /// last line of the section's own form.
  bool EndMarkerMissing = false;
  /// Lines inside the section that were not of its own form; they are kept
  /// as the user's, just before the section.
  size_t ForeignLines = 0;
  /// More than one section was found; they are written back as one.
  size_t Sections = 0;
};

/// Takes bytes apart. defaultBreak is used when the file has no line break.
THostsDocument ReadHostsDocument(std::string_view bytes, std::string_view defaultBreak);

/// The file's bytes with names (any order; repeats allowed) as its section;
/// no names: no section, so the file is the user's own bytes alone.
std::string WriteHostsDocument(const THostsDocument& document, std::vector<std::string> names);

/// The names the user's own lines route (to any address), lower case.
std::unordered_set<std::string> OwnRoutedNames(std::string_view own);
