// The CA file on POSIX: a folder under the user's configuration directory,
// the key guarded by the file's access rights (0600). The folder and the file
// are used only while they are safe: the user's own, closed to everyone
// else, and no symbolic links; otherwise the reason is reported and nothing
// is changed, since a CA that others could have written or read is no
// longer the user's own.
#include "tls/CaStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

/// Creates path and every missing folder above it (mode 0700).
bool MakePrivatePath(const std::string& path, std::string& error) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    struct stat st {};
    bool there = stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!there && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot create " + part);
      return false;
    }
    if (end == std::string::npos)
      return true;
  }
}

/// Empty when st describes something of kind (a folder or a regular file)
/// that belongs to this user and that nobody else may use; else why not.
std::string UnsafeBecause(const std::string& path, const struct stat& st, bool folder) {
  const char* what = folder ? "the CA folder " : "the CA file ";
  if (S_ISLNK(st.st_mode))
    return what + path + " is a symbolic link";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return what + path + (folder ? " is not a folder" : " is not a regular file");
  if (st.st_uid != geteuid())
    return what + path + " belongs to user id " + std::to_string(st.st_uid) + ", not to " +
           std::to_string(geteuid());
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return what + path + " has mode " + mode +
           "; others may use it (wanted: " + (folder ? "0700)" : "0600)");
  }
  return {};
}

} // namespace

std::string CaDirectory(std::string& error) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      if (const passwd* pw = getpwuid(geteuid()))
        home = pw->pw_dir;
    }
    if (!home || !*home) {
      error = "no home directory";
      return {};
    }
    base = std::string(home) + "/.config";
  }
  std::string dir = base + "/kelvimoran";
  if (!MakePrivatePath(dir, error))
    return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    error = ErrnoText("cannot look at " + dir);
    return {};
  }
  error = UnsafeBecause(dir, st, true);
  if (!error.empty())
    return {};
  return dir + "/";
}

std::string CaOwnerName() {
  std::string user;
  if (const passwd* pw = getpwuid(geteuid()))
    user = pw->pw_name;
  else
    user = std::to_string(geteuid());
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    std::strcpy(host, "localhost");
  return user + "@" + host;
}

TNewFileResult WriteNewPrivateFile(const std::string& path, const std::string& bytes,
                                   std::string& error) {
  // Written under a private temporary name, then linked to its name: link
  // never replaces, and readers never see a half-written file.
  std::string temp = path + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoText("cannot create " + temp);
    return TNewFileResult::Failed;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  if (!ok)
    error = ErrnoText("cannot write " + temp);
  close(fd);
  TNewFileResult result = TNewFileResult::Failed;
  if (ok) {
    if (link(temp.c_str(), path.c_str()) == 0) {
      result = TNewFileResult::Created;
    } else if (errno == EEXIST) {
      result = TNewFileResult::Exists;
    } else {
      error = ErrnoText("cannot create " + path);
    }
  }
  unlink(temp.c_str());
  return result;
}

bool ReadPrivateFile(const std::string& path, std::string& bytes, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = errno == ELOOP ? "the CA file " + path + " is a symbolic link"
                           : ErrnoText("cannot open " + path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = ErrnoText("cannot look at " + path);
    close(fd);
    return false;
  }
  error = UnsafeBecause(path, st, false);
  if (!error.empty()) {
    close(fd);
    return false;
  }
  bytes.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = ErrnoText("cannot read " + path);
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > (1u << 20)) {
      error = path + " is too large";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

const char* ProtectedKeyLabel() { return "PRIVATE KEY"; }

bool ProtectKey(const std::string& der, std::string& sealed, std::string&) {
  sealed = der; // the file's mode 0600 is the protection here
  return true;
}

bool UnprotectKey(const std::string& sealed, std::string& der, std::string&) {
  der = sealed;
  return true;
}

bool InstallRootCertificate(const std::string&, std::string& error) {
  error = "there is no per-user root store here; see README for the browsers and the system store";
  return false;
}

bool UninstallRootCertificate(const std::string& der, std::string& error) {
  return InstallRootCertificate(der, error);
}
