// Linux registrations of the MIME table: the shared MIME glob list gives the
// extension registrations, mime.types the type database.
#include "http/IdMimeTablePosix.h"

#include "http/IdMimeTable.h"
#include "rtl/Text.h"

#include <fstream>
#include <set>
#include <sstream>

namespace {

std::mutex FilesLock;
TIdMimeFiles Files; // guarded by FilesLock

// Reads "weight:type:glob[:flags]" lines. Only simple "*.ext" globs map to an
// extension; case-sensitive ones are left out because the table ignores
// case. The file lists the heaviest glob first, so the first line for an
// extension wins within one read.
void ReadGlobs(const std::string& fileName, TStringList& byExtension) {
  std::ifstream in(fileName);
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string weight, type, glob, flags;
    if (!std::getline(fields, weight, ':') || !std::getline(fields, type, ':') ||
        !std::getline(fields, glob, ':'))
      continue;
    std::getline(fields, flags, ':');
    if (type.empty() || glob.size() < 3 || glob.compare(0, 2, "*.") != 0 ||
        glob.find_first_of("*?[", 1) != std::string::npos || flags.find("cs") != std::string::npos)
      continue;
    std::string ext = glob.substr(1);
    if (seen.insert(LowerCaseAscii(ext)).second)
      byExtension.SetValue(ext, type);
  }
}

// Reads "type ext ext ..." lines; a type maps from its first extension.
void ReadTypes(const std::string& fileName, TStringList& fromDatabase) {
  std::ifstream in(fileName);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type) || type[0] == '#' || !(fields >> ext))
      continue;
    fromDatabase.SetValue("." + ext, type);
  }
}

} // namespace

TIdMimeFiles MimeRegistrationFiles() {
  std::lock_guard<std::mutex> guard(FilesLock);
  return Files;
}

void SetMimeRegistrationFiles(TIdMimeFiles files) {
  std::lock_guard<std::mutex> guard(FilesLock);
  Files = std::move(files);
}

void TIdMimeTable::LoadFromRegistry() {
  TIdMimeFiles files = MimeRegistrationFiles();
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // A missing file reads as no registrations.
  ReadGlobs(files.Globs, TypesByExtension());
  ReadTypes(files.Types, TypesFromDatabase());
}
