// The payload file: an existence test and a read-only open that grants no
// sharing to other openers.
#pragma once

#include <cstdint>
#include <string>

/// True when a file (not a directory) exists at path.
bool PayloadFileExists(const std::string& path);

/// A file opened for reading while no other program has it open or locked.
/// Not thread safe.
class TExclusiveFile {
public:
  TExclusiveFile() = default;
  ~TExclusiveFile();
  TExclusiveFile(const TExclusiveFile&) = delete;
  TExclusiveFile& operator=(const TExclusiveFile&) = delete;

  /// False when the file cannot be opened or another program holds it.
  bool Open(const std::string& path);
  /// Size of the open file, -1 when not open or unknown.
  int64_t Size();
  /// One read request of up to count bytes from the start of the file;
  /// the count read, or -1 on failure.
  int64_t ReadAll(char* buffer, int64_t count);

private:
  std::intptr_t Handle = -1; // descriptor (POSIX) or HANDLE (Windows); -1 when closed
};
