// The hosts file on Linux: /etc/hosts, a lock on its directory, and
// replacement by rename(2), or a checked rewrite in place where the file is
// a mount point of its own.
#include "tools/HostsFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kReadAttempts = 5;

/// Owns a file descriptor.
class TFileDescriptor {
public:
  explicit TFileDescriptor(int fd) : Fd(fd) {}
  ~TFileDescriptor() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return Fd; }
  bool Valid() const { return Fd >= 0; }
  /// Closes now; false when the close reported an error.
  bool Close() {
    int fd = Fd;
    Fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int Fd;
};

std::string ErrorText(int code) { return std::system_category().message(code); }

/// "what PATH: reason" for the current errno.
std::string Failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + ErrorText(errno);
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

THostsStamp StampOf(const struct stat& status) {
  THostsStamp stamp;
  stamp.Identity =
      static_cast<uint64_t>(status.st_ino) ^ (static_cast<uint64_t>(status.st_dev) << 40);
  stamp.Size = static_cast<uint64_t>(status.st_size);
  // The change time moves with every write, and no one can set it back.
  stamp.Modified =
      static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return stamp;
}

bool WriteAll(int fd, const std::string& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    bytes.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

/// Makes a rename or a new entry in directory durable.
void SyncDirectory(const std::string& directory) {
  TFileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid())
    ::fsync(fd.Get());
}

/// Writes bytes to a new file at path (replacing a leftover of an
/// interrupted run), with mode, flushed; false with errno set.
bool WriteNewFile(const std::string& path, const std::string& bytes, const struct stat& like) {
  ::unlink(path.c_str());
  TFileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid())
    return false;
  // The owner first: changing it clears set-id bits that the mode then
  // restores. A user who may not give the file away keeps it as their own.
  if (::fchown(fd.Get(), like.st_uid, like.st_gid) != 0 && errno != EPERM)
    return false;
  if (::fchmod(fd.Get(), like.st_mode & 07777) != 0 || !WriteAll(fd.Get(), bytes, 0) ||
      ::fsync(fd.Get()) != 0 || !fd.Close()) {
    int code = errno;
    ::unlink(path.c_str());
    errno = code;
    return false;
  }
  return true;
}

/// Rewrites path in place with bytes and reads it back.
bool RewriteInPlace(const std::string& path, const std::string& bytes, std::string& error) {
  TFileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.Valid() || !WriteAll(fd.Get(), bytes, 0) ||
      ::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.Get()) != 0) {
    error = Failure("cannot rewrite", path);
    return false;
  }
  std::string check;
  if (!ReadAll(fd.Get(), check)) {
    error = Failure("cannot read back", path);
    return false;
  }
  if (check != bytes) {
    error = path + " reads back different from what was written; the original is in " +
            HostsBackupPath(path);
    return false;
  }
  return true;
}

} // namespace

std::string SystemHostsPath() { return "/etc/hosts"; }

const char* PlatformLineBreak() { return "\n"; }

bool ResolveHostsFile(const std::string& path, std::string& resolved, std::string& error) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    error = errno == ENOENT ? path + " does not exist (an empty file will do: touch " + path + ")"
                            : Failure("cannot examine", path);
    return false;
  }
  resolved = path;
  if (S_ISLNK(status.st_mode)) {
    // Edit what the link leads to, so that the link stays as it is.
    char target[PATH_MAX];
    if (::realpath(path.c_str(), target) == nullptr || ::stat(target, &status) != 0) {
      error = Failure("cannot follow the link", path);
      return false;
    }
    resolved = target;
  }
  if (S_ISDIR(status.st_mode)) {
    error = resolved + " is a directory, not a hosts file";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = resolved + " is not a plain file";
    return false;
  }
  return true;
}

bool ReadHostsFile(const std::string& path, std::string& bytes, THostsStamp& stamp,
                   std::string& error) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before {
    }, after{}, named{};
    if (!fd.Valid() || ::fstat(fd.Get(), &before) != 0) {
      error = Failure("cannot read", path);
      return false;
    }
    if (!ReadAll(fd.Get(), bytes) || ::fstat(fd.Get(), &after) != 0) {
      error = Failure("cannot read", path);
      return false;
    }
    // Same file before and after, and still the one the name leads to.
    if (::stat(path.c_str(), &named) == 0 && StampOf(before) == StampOf(after) &&
        StampOf(after) == StampOf(named) && bytes.size() == static_cast<size_t>(after.st_size)) {
      stamp = StampOf(after);
      return true;
    }
  }
  error = path + " kept changing while it was read; try again when the program writing it is done";
  return false;
}

bool StampHostsFile(const std::string& path, THostsStamp& stamp) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return false;
  stamp = StampOf(status);
  return true;
}

bool CheckHostsRights(const std::string& path, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = Failure("cannot examine", path);
    return false;
  }
  if ((status.st_mode & 0222) == 0) {
    // Marked read-only: respected even by root.
    error = path + " is read-only; allow changes with: chmod u+w " + path;
    return false;
  }
  std::string directory = DirectoryOf(path);
  for (const std::string& target : {path, directory}) {
    if (::access(target.c_str(), W_OK) == 0)
      continue;
    if (errno == EROFS) {
      error = path + " lies on a read-only file system; nothing was changed";
    } else if (errno == EACCES || errno == EPERM) {
      error = "no right to change " + path +
              (::geteuid() == 0
                   ? std::string(" (") + ErrorText(errno) + ")"
                   : std::string("; run the command as root: sudo kelvimoran-ctl block ..."));
    } else {
      error = Failure("cannot write", target);
    }
    return false;
  }
  return true;
}

bool BackUpHostsFile(const std::string& path, const std::string& bytes, bool& created,
                     std::string& error) {
  created = false;
  std::string backup = HostsBackupPath(path);
  struct stat status {};
  if (::lstat(backup.c_str(), &status) == 0)
    return true;
  if (::stat(path.c_str(), &status) != 0) {
    error = Failure("cannot examine", path);
    return false;
  }
  // Written whole under another name, then linked to its name, which fails
  // rather than replace a backup that appeared meanwhile.
  std::string partial = backup + ".new";
  if (!WriteNewFile(partial, bytes, status)) {
    error = Failure("cannot write the backup", partial);
    return false;
  }
  int linked = ::link(partial.c_str(), backup.c_str());
  int code = errno;
  ::unlink(partial.c_str());
  if (linked != 0 && code != EEXIST) {
    errno = code;
    error = Failure("cannot create the backup", backup);
    return false;
  }
  created = linked == 0;
  SyncDirectory(DirectoryOf(path));
  return true;
}

bool ReplaceHostsFile(const std::string& path, const std::string& bytes, bool& inPlace,
                      std::string& error) {
  inPlace = false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = Failure("cannot examine", path);
    return false;
  }
  std::string next = path + ".kelvimoran-new";
  if (!WriteNewFile(next, bytes, status)) {
    error = Failure("cannot write", next);
    return false;
  }
  if (::rename(next.c_str(), path.c_str()) == 0) {
    SyncDirectory(DirectoryOf(path));
    return true;
  }
  int code = errno;
  ::unlink(next.c_str());
  if (code != EBUSY && code != EXDEV) {
    errno = code;
    error = Failure("cannot replace", path);
    return false;
  }
  // A mount point of its own (containers bind the file in): the one way
  // left is to write into it.
  inPlace = true;
  return RewriteInPlace(path, bytes, error);
}

bool FlushResolverCache(std::string&) { return true; }

THostsLock::~THostsLock() {
  if (Handle >= 0)
    ::close(static_cast<int>(Handle)); // releases the lock
}

bool THostsLock::Acquire(const std::string& path, bool exclusive, std::string& error) {
  // The directory, not the file: the file is replaced by every change, so
  // a lock on it would guard a file that no longer has the name.
  std::string directory = DirectoryOf(path);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = Failure("cannot open", directory);
    return false;
  }
  Handle = fd;
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      error = Failure("cannot lock", directory);
      return false;
    }
  }
  return true;
}
