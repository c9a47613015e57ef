// One key of a private-profile (INI) file, read or written as the platform's
// functions do. The system only reads; the companion program writes.
#pragma once

#include <cstddef>
#include <string>

/// The value of key in section of the INI file fileName, as read into a
/// buffer of bufferSize bytes (so at most bufferSize - 1 bytes); def (without
/// trailing blanks) when the file, the section or the key is missing. Section
/// and key names ignore letter case; blanks around names and values and one
/// pair of enclosing quotes are removed.
std::string ReadProfileString(const std::string& section, const std::string& key,
                              const std::string& def, const std::string& fileName,
                              std::size_t bufferSize);

/// Sets key in section of the INI file fileName to value, creating the file,
/// the section or the key as needed; other sections, keys and lines stay.
/// False with a reason in error when the file cannot be read or written.
bool SetProfileString(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& fileName, std::string& error);
