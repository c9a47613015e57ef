// The block subcommands over the list reader, the section editor and the
// hosts file's safe replacement: every change is read, edited and written
// under the lock, and written only when the file did not change meanwhile.
#include "tools/CtlBlock.h"

#include "tools/HostList.h"
#include "tools/HostsFile.h"
#include "tools/HostsSection.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

// How many times Change rereads the file when another program writes it between the read and the
// write.
constexpr int kChangeAttempts = 3;
/// Far above any published list (200,000 names take about 6 MB).
constexpr size_t kMaxListBytes = size_t{512} << 20;
// A report lists at most this many names, and a longer list ends with "...".
constexpr size_t kNamesShown = 5;

const char* const kTool = "kelvimoran-ctl: ";

/// The names a change leaves in the section; it may write what it did to
/// report.
using TEdit =
    std::function<std::vector<std::string>(const THostsDocument& document, std::ostream& report)>;

/// What one subcommand works with.
struct TBlockContext {
  const std::vector<std::string>& Args; // after the subcommand
  const std::string& Path;              // as given
  const std::string& File;              // the file to edit (a link followed)
  std::ostream& Out;
  std::ostream& Err;
};

/// "a local name", "an IP address", ...: one name's reason in a sentence.
const char* ReasonOf(EHostSkip reason) {
  switch (reason) {
  case EHostSkip::LocalName:
    return "a local name of this machine";
  case EHostSkip::IpAddress:
    return "an IP address";
  case EHostSkip::Wildcard:
    return "a wildcard; name each host instead";
  case EHostSkip::Invalid:
    break;
  }
  return "not a valid host name";
}

/// What the reader noticed about a section edited by hand.
void ReportRepairs(const THostsDocument& document, std::ostream& report) {
  if (document.EndMarkerMissing)
    report << kTool << "the section's end marker was missing: the section is taken to end "
           << "after its last \"" << kRouteAddress << " NAME\" line and is written whole again\n";
  if (document.ForeignLines > 0)
    report << kTool << document.ForeignLines
           << " line(s) inside the section were not kelvimoran-ctl's; they are kept, just before "
           << "it\n";
  if (document.Sections > 1)
    report << kTool << document.Sections << " sections were found; they are written as one\n";
}

/// Reads, edits and writes the hosts file under the lock; returns the exit
/// code.
int Change(const TBlockContext& c, const TEdit& edit) {
  std::string error;
  THostsLock lock;
  // The exclusive lock is taken once and held across all attempts. Only programs that do not take
  // this lock can write the file in the meantime.
  if (!lock.Acquire(c.File, true, error)) {
    c.Err << kTool << "block: " << error << "\n";
    return 1;
  }
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    std::string bytes;
    THostsStamp stamp;
    if (!ReadHostsFile(c.File, bytes, stamp, error)) {
      c.Err << kTool << "block: " << error << "\n";
      return 1;
    }
    THostsDocument document = ReadHostsDocument(bytes, PlatformLineBreak());
    // The report is rebuilt on every attempt and printed only with the outcome, so lines from a
    // retried attempt never appear twice.
    std::ostringstream report;
    ReportRepairs(document, report);
    std::string next = WriteHostsDocument(document, edit(document, report));
    // An unchanged result returns before the rights check and the backup. A no-op therefore needs
    // no write access and makes no backup.
    if (next == bytes) {
      c.Out << report.str() << kTool << c.Path << " needs no change\n";
      return 0;
    }
    if (!CheckHostsRights(c.File, error)) {
      c.Err << kTool << "block: nothing was changed: " << error << "\n";
      return 1;
    }
    bool backedUp = false;
    // The backup is made before the stamp check. Its path is printed only when backedUp comes back
    // true.
    if (!BackUpHostsFile(c.File, bytes, backedUp, error)) {
      c.Err << kTool << "block: nothing was changed: " << error << "\n";
      return 1;
    }
    // Another program (an editor, not this tool) may have written the file
    // since it was read: then read it again rather than undo its change.
    THostsStamp now;
    // A stamp that cannot be taken also counts as a change. After kChangeAttempts such rounds,
    // nothing is written.
    if (!StampHostsFile(c.File, now) || !(now == stamp))
      continue;
    bool inPlace = false;
    if (!ReplaceHostsFile(c.File, next, inPlace, error)) {
      c.Err << kTool << "block: " << error << "\n";
      return 1;
    }
    c.Out << report.str();
    if (backedUp)
      c.Out << kTool << "the original is kept in " << HostsBackupPath(c.File) << "\n";
    if (inPlace)
      c.Out << kTool << c.File << " is a mount point of its own: it was rewritten in place "
            << "and read back correctly\n";
    // The file has already been replaced at this point, so a failed flush is only a warning and
    // the exit code stays 0.
    if (!FlushResolverCache(error))
      c.Err << kTool << "the resolver's cache was not flushed (" << error
            << "); old answers may last a few minutes (ipconfig /flushdns clears them)\n";
    return 0;
  }
  c.Err << kTool << "block: " << c.Path
        << " kept changing while it was edited; nothing was changed, try again\n";
  return 1;
}

/// The hosts file's section as it is now, read under a shared lock.
bool ReadSection(const TBlockContext& c, THostsDocument& document) {
  std::string error;
  std::string bytes;
  THostsStamp stamp;
  THostsLock lock;
  // Takes a shared lock (the false) for the read only; the parse happens after the read, and
  // nothing is written.
  if (!lock.Acquire(c.File, false, error) || !ReadHostsFile(c.File, bytes, stamp, error)) {
    c.Err << kTool << "block: " << error << "\n";
    return false;
  }
  document = ReadHostsDocument(bytes, PlatformLineBreak());
  return true;
}

/// The words of args as canonical names; false (with the first bad one
/// reported) when one cannot be routed.
bool NamesOf(const TBlockContext& c, const char* command, std::vector<std::string>& names) {
  // Every name is checked before any change is made. One bad word rejects the whole command, and
  // Add then returns 2.
  for (const std::string& arg : c.Args) {
    std::string name = arg;
    EHostSkip reason{};
    if (!CanonicalHostName(name, reason)) {
      c.Err << kTool << "block " << command << ": \"" << arg << "\" is " << ReasonOf(reason)
            << "; nothing was changed\n";
      return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

/// Adds wanted (sorted, without repeats) to the section's names; reports
/// the names that the user's own lines route already. Returns the section's
/// names after the change, sorted.
std::vector<std::string> AddNames(const THostsDocument& document,
                                  const std::vector<std::string>& wanted, const std::string& path,
                                  std::ostream& report, size_t& added, size_t& present) {
  std::unordered_set<std::string> own = OwnRoutedNames(document.Own);
  std::vector<std::string> fresh;
  std::vector<std::string> ownLines;
  auto routed = document.Names.begin();
  for (const std::string& name : wanted) {
    // wanted and document.Names are both sorted, so each lower_bound starts where the previous one
    // stopped. For example, with section {a.com, c.com}, wanted {a.com, b.com} and b.com in the
    // user's own lines: a.com is skipped, b.com goes to ownLines, fresh stays empty, added is 0
    // and present is 2.
    routed = std::lower_bound(routed, document.Names.end(), name);
    if (routed != document.Names.end() && *routed == name)
      continue;
    if (own.count(name) != 0)
      ownLines.push_back(name);
    else
      fresh.push_back(name);
  }
  added = fresh.size();
  // present counts both the names already in the section and the names in the user's own lines.
  present = wanted.size() - added;
  if (!ownLines.empty()) {
    report << kTool << ownLines.size() << " name(s) are already in your own lines of " << path
           << " and were not added again:";
    for (size_t i = 0; i < ownLines.size() && i < kNamesShown; ++i)
      report << " " << ownLines[i];
    report << (ownLines.size() > kNamesShown ? " ...\n" : "\n");
  }
  std::vector<std::string> names;
  names.reserve(document.Names.size() + fresh.size());
  // merge keeps the result sorted, which the next edit's lower_bound and binary_search rely on.
  // fresh holds no name the section already has.
  std::merge(document.Names.begin(), document.Names.end(), std::make_move_iterator(fresh.begin()),
             std::make_move_iterator(fresh.end()), std::back_inserter(names));
  return names;
}

int Add(const TBlockContext& c) {
  std::vector<std::string> wanted;
  if (!NamesOf(c, "add", wanted))
    return 2;
  std::sort(wanted.begin(), wanted.end());
  // Repeated arguments are counted once here, outside the lambda, then added to present on every
  // attempt. For example, "x x y" leaves two wanted names and one repeat.
  size_t repeats = wanted.size();
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  repeats -= wanted.size();
  return Change(c, [&](const THostsDocument& document, std::ostream& report) {
    size_t added = 0, present = 0;
    std::vector<std::string> names = AddNames(document, wanted, c.Path, report, added, present);
    present += repeats;
    report << kTool << added << " name(s) routed to " << kRouteAddress;
    if (present > 0)
      report << ", " << present << " already present";
    report << "\n";
    return names;
  });
}

int Remove(const TBlockContext& c) {
  std::vector<std::string> unwanted;
  for (std::string name : c.Args) {
    EHostSkip reason{};
    CanonicalHostName(name, reason); // only the spelling matters here
    unwanted.push_back(std::move(name));
  }
  // Sorted for set_difference. A name that CanonicalHostName rejects is still looked for in the
  // section, whatever spelling the call left it in.
  std::sort(unwanted.begin(), unwanted.end());
  return Change(c, [&](const THostsDocument& document, std::ostream& report) {
    std::vector<std::string> names;
    std::set_difference(document.Names.begin(), document.Names.end(), unwanted.begin(),
                        unwanted.end(), std::back_inserter(names));
    std::unordered_set<std::string> own = OwnRoutedNames(document.Own);
    // Loops over the arguments rather than the sorted list, so each word is explained in the
    // user's own spelling, once for each time it was given.
    for (const std::string& name : c.Args) {
      std::string canonical = name;
      EHostSkip reason{};
      CanonicalHostName(canonical, reason);
      if (std::binary_search(document.Names.begin(), document.Names.end(), canonical))
        continue;
      if (own.count(canonical) != 0)
        report << kTool << name << " is in your own lines of " << c.Path
               << ", not in kelvimoran-ctl's section; remove it there by hand\n";
      else
        report << kTool << name << " was not routed by kelvimoran-ctl\n";
    }
    // The count comes from the two sizes, so a name given twice is counted once.
    report << kTool << document.Names.size() - names.size() << " name(s) removed\n";
    return names;
  });
}

/// Reads the list file (or standard input for "-"); false with a message.
bool ReadList(const TBlockContext& c, const std::string& file, std::string& text) {
  std::ifstream stream;
  std::istream* in = &std::cin;
  if (file != "-") {
    stream.open(file, std::ios::binary);
    if (!stream) {
      c.Err << kTool << "block import: cannot open " << file << "\n";
      return false;
    }
    in = &stream;
  }
  char buffer[65536];
  // read fails on the last, short chunk, but gcount still holds its bytes. The loop ends when a
  // read returns nothing.
  while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in->gcount()));
    // The size is checked after each 64 KiB chunk, so the text can pass the limit by up to one
    // chunk before it is rejected.
    if (text.size() > kMaxListBytes) {
      c.Err << kTool << "block import: " << file << " is larger than " << (kMaxListBytes >> 20)
            << " MiB; nothing was changed\n";
      return false;
    }
  }
  // Only bad() counts as an error here, because reaching the end sets eof and fail as expected.
  if (in->bad()) {
    c.Err << kTool << "block import: cannot read " << file << "\n";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    c.Err << kTool << "block import: " << file
          << " is not a text list (it holds NUL bytes; a list saved as UTF-16 must be saved as "
          << "UTF-8 first); nothing was changed\n";
    return false;
  }
  return true;
}

int Import(const TBlockContext& c) {
  // The command table gives import exactly one argument, so Args[0] exists.
  const std::string& file = c.Args[0];
  std::string text;
  if (!ReadList(c, file, text))
    return 1;
  THostList list = ParseHostList(text);
  // Only the parsed list is used from here on. The text is replaced so its bytes are not held
  // while the file is changed.
  text = std::string();
  return Change(c, [&](const THostsDocument& document, std::ostream& report) {
    size_t added = 0, present = 0;
    std::vector<std::string> names = AddNames(document, list.Names, c.Path, report, added, present);
    report << kTool << (file == "-" ? "standard input" : file) << ": " << added
           << " name(s) added, " << present + list.Repeated << " already present, "
           << list.SkippedTotal() << " ignored";
    const char* lead = " (";
    // Prints one count for each skip reason that occurred, in enum order, inside a single pair of
    // parentheses. Nothing is printed when no line was skipped.
    for (size_t reason = 0; reason < kHostSkipReasons; ++reason) {
      if (list.Skipped[reason] == 0)
        continue;
      report << lead << list.Skipped[reason] << " " << HostSkipText(static_cast<EHostSkip>(reason));
      lead = ", ";
    }
    report << (list.SkippedTotal() > 0 ? ")\n" : "\n");
    return names;
  });
}

int Clear(const TBlockContext& c) {
  return Change(c, [&](const THostsDocument& document, std::ostream& report) {
    report << kTool << document.Names.size() << " name(s) removed; " << c.Path
           << " holds only its own lines\n";
    // Returning no names empties the section. The message's count is the number of names the
    // section held before.
    return std::vector<std::string>();
  });
}

int List(const TBlockContext& c) {
  THostsDocument document;
  if (!ReadSection(c, document))
    return 1;
  std::string text;
  for (const std::string& name : document.Names)
    text.append(name).append("\n");
  c.Out << text;
  return 0;
}

int Status(const TBlockContext& c) {
  THostsDocument document;
  if (!ReadSection(c, document))
    return 1;
  c.Out << "hosts file: " << c.Path;
  if (c.File != c.Path)
    c.Out << " (a link to " << c.File << ")";
  c.Out << "\nrouted names: " << document.Names.size() << "\n";
  std::string backup = HostsBackupPath(c.File);
  // Whether the backup exists is judged by whether it can be opened for reading.
  std::ifstream probe(backup, std::ios::binary);
  if (probe)
    c.Out << "backup: " << backup << "\n";
  else
    c.Out << "backup: none yet (made before the first change, as " << backup << ")\n";
  return 0;
}

/// One subcommand: its name, its arguments (for the usage), how many it
/// takes, a line of help and its body.
struct TBlockCommand {
  const char* Name;
  const char* Arguments;
  size_t MinArgs;
  size_t MaxArgs;
  const char* Help;
  int (*Run)(const TBlockContext& c);
};

// Means no upper limit on the number of arguments.
constexpr size_t kAny = static_cast<size_t>(-1);

const TBlockCommand kBlockCommands[] = {
    {"add", " NAME...", 1, kAny, "route each name to 127.0.0.1", Add},
    {"remove", " NAME...", 1, kAny, "stop routing each name (only names added here)", Remove},
    {"import", " FILE|-", 1, 1, "add every name of a hosts, domain or filter list", Import},
    {"list", "", 0, 0, "print the routed names, sorted", List},
    {"clear", "", 0, 0, "remove everything added here", Clear},
    {"status", "", 0, 0, "the hosts file, the number of names, the backup", Status},
};

} // namespace

std::string BlockUsage() {
  std::string text;
  for (const TBlockCommand& command : kBlockCommands) {
    std::string call = std::string("kelvimoran-ctl block ") + command.Name + command.Arguments;
    text += (text.empty() ? "usage: " : "       ") + call;
    // Pads each call to 40 columns so the help texts line up. For example, a call of 25 characters
    // gets 15 spaces, and a call of 40 or more gets a single space.
    text += std::string(call.size() < 40 ? 40 - call.size() : 1, ' ') + command.Help + "\n";
  }
  return text;
}

int RunBlockCommand(const std::vector<std::string>& args, const std::string& path,
                    std::ostream& out, std::ostream& err) {
  for (const TBlockCommand& command : kBlockCommands) {
    // Only the first word picks the command. Empty args match nothing and fall through to the
    // usage.
    if (args.empty() || args[0] != command.Name)
      continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // A wrong number of arguments ends the search and prints the usage, with exit code 2, the same
    // as an unknown command.
    if (rest.size() < command.MinArgs || rest.size() > command.MaxArgs)
      break;
    std::string file, error;
    // The hosts file is resolved only after the arguments pass, so bad arguments never touch it.
    if (!ResolveHostsFile(path, file, error)) {
      err << kTool << "block: " << error << "\n";
      return 1;
    }
    return command.Run(TBlockContext{rest, path, file, out, err});
  }
  err << BlockUsage();
  return 2;
}
