// Maps file extensions to MIME content types from the platform's file-type
// registrations (the registry on Windows, the shared MIME files on Linux).
#pragma once

#include "rtl/Exception.h"
#include "rtl/StringList.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

/// Top-level type prefixes, kept for users of the table.
inline constexpr std::string_view kMimeApplication = "application/";
inline constexpr std::string_view kMimeAudio = "audio/";
inline constexpr std::string_view kMimeImage = "image/";
inline constexpr std::string_view kMimeMessage = "message/";
inline constexpr std::string_view kMimeMultipart = "multipart/";
inline constexpr std::string_view kMimeText = "text/";
inline constexpr std::string_view kMimeVideo = "video/";

/// Raised when a registration value read by the table is not text.
class ERegistryException : public Exception {
public:
  using Exception::Exception;
};

class TIdMimeTable {
public:
  /// Creates both lists empty and, when load is true, fills them.
  explicit TIdMimeTable(bool load = true);
  virtual ~TIdMimeTable();
  TIdMimeTable(const TIdMimeTable&) = delete;
  TIdMimeTable& operator=(const TIdMimeTable&) = delete;

  /// Reads the platform's registrations into both lists; lines already
  /// present stay unless the same extension is read again. A type without an
  /// extension adds nothing. Raises ERegistryException for a registration
  /// value that is not text. Thread safe.
  virtual void LoadFromRegistry();
  /// Content type for the extension of fileName (from its last "." after
  /// the last "\" or ":"), ignoring case: from TypesByExtension, else, after
  /// reloading the registrations, from TypesFromDatabase, else
  /// "application/octet-stream". Thread safe.
  std::string TypeOfFile(std::string_view fileName);

  /// ".ext=type" lines from the extension registrations. Not guarded: use
  /// only while no other thread calls LoadFromRegistry or TypeOfFile.
  TStringList& TypesByExtension() { return *ByExtension; }
  /// ".ext=type" lines from the type database. Not guarded, as above.
  TStringList& TypesFromDatabase() { return *FromDatabase; }

protected:
  /// Guards both lists during loading and lookup; recursive because a lookup
  /// reloads.
  std::recursive_mutex Lock;

private:
  std::unique_ptr<TStringList> ByExtension;  // guarded by Lock
  std::unique_ptr<TStringList> FromDatabase; // guarded by Lock
};
