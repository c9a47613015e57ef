// Directory and base name of paths, by the platform's delimiters.
#include "shell/Module.h"

std::string DirectoryOfPath(std::string_view path, std::string_view delimiters, char separator) {
  // Example with backslash and colon: "C:\dir\app.exe" cuts after the last backslash, giving
  // "C:\dir\"; "C:app.exe" gives "C:" and then "C:\"; a name without delimiter gives just the
  // separator.
  size_t cut = path.find_last_of(delimiters);
  std::string result(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
  if (result.empty() || result.back() != separator)
    result.push_back(separator);
  return result;
}

std::string BaseNameOfPath(std::string_view path, std::string_view delimiters) {
  size_t cut = path.find_last_of(delimiters);
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Only the last dot of the name counts: "/x/app.tar.gz" gives "app.tar", and ".profile" gives an
  // empty name.
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}
