// Where the Linux MIME table finds its registrations; tests point it at
// fixture files.
#pragma once

#include <string>

struct TIdMimeFiles {
  /// Shared MIME glob list: "weight:type:*.ext[:flags]" lines.
  std::string Globs = "/usr/share/mime/globs2";
  /// Type database: "type ext ext ..." lines.
  std::string Types = "/etc/mime.types";
};

/// The files LoadFromRegistry reads. Thread safe.
TIdMimeFiles MimeRegistrationFiles();
/// Sets the files LoadFromRegistry reads from now on. Thread safe.
void SetMimeRegistrationFiles(TIdMimeFiles files);
