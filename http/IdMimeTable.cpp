// Extension to MIME type lookup; the platform files realise LoadFromRegistry.
#include "http/IdMimeTable.h"

TIdMimeTable::TIdMimeTable(bool load)
    : ByExtension(std::make_unique<TStringList>()), FromDatabase(std::make_unique<TStringList>()) {
  if (load)
    LoadFromRegistry();
}

TIdMimeTable::~TIdMimeTable() = default;

namespace {

// The extension of a file name: from its last "." after the last path
// delimiter to the end, dot included; empty when there is none.
std::string_view ExtensionOf(std::string_view fileName) {
  size_t p = fileName.find_last_of(".\\:");
  if (p == std::string_view::npos || fileName[p] != '.')
    return {};
  return fileName.substr(p);
}

} // namespace

std::string TIdMimeTable::TypeOfFile(std::string_view fileName) {
  std::string_view ext = ExtensionOf(fileName);
  std::lock_guard<std::recursive_mutex> guard(Lock);
  std::string type = ByExtension->Values(ext);
  if (!type.empty())
    return type;
  // Every miss reloads: registrations may have changed since the last load.
  LoadFromRegistry();
  type = FromDatabase->Values(ext);
  return type.empty() ? std::string("application/octet-stream") : type;
}
