// The payload file on POSIX. "No sharing" is an exclusive, non-blocking
// advisory lock taken right after opening: the open counts as failed while
// another program holds a lock on the file.
#include "service/PayloadFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool PayloadFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

TExclusiveFile::~TExclusiveFile() {
  if (Handle >= 0)
    close(static_cast<int>(Handle)); // also drops the lock
}

bool TExclusiveFile::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  Handle = fd;
  return true;
}

int64_t TExclusiveFile::Size() {
  if (Handle < 0)
    return -1;
  int fd = static_cast<int>(Handle);
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) != 0)
    return -1;
  return end;
}

int64_t TExclusiveFile::ReadAll(char* buffer, int64_t count) {
  if (Handle < 0 || count < 0)
    return -1;
  ssize_t n;
  do
    n = read(static_cast<int>(Handle), buffer, static_cast<size_t>(count));
  while (n < 0 && errno == EINTR);
  return n;
}
