// The running executable's path and the directory part of paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Full path of the running executable as read into a buffer of bufferSize
/// bytes: at most bufferSize - 1 bytes, a longer path is cut.
std::string ModuleFileName(std::size_t bufferSize);
/// The bytes after which a path's directory part ends: backslash and colon on
/// Windows, "/" on POSIX.
std::string_view PathDelimiters();
/// The byte that separates directories: backslash on Windows, "/" on POSIX.
char PathSeparator();
/// path cut after its last delimiter (empty when there is none), with
/// separator appended when the result does not end in it.
std::string DirectoryOfPath(std::string_view path, std::string_view delimiters, char separator);
/// The file name of path without directory and without its last extension.
std::string BaseNameOfPath(std::string_view path, std::string_view delimiters);
