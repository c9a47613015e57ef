// The private directory of the window sockets: resolution and the ownership
// checks that keep other users' sockets from being found or believed.
#include "shell/posix/SocketDirectoryPosix.h"

#include "rtl/Text.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Room in sockaddr_un::sun_path for a path and its terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool IsPlainNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

} // namespace

bool IsPrivateDirectory(const std::string& path, uid_t owner) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0)
    return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 07777) == 0700;
}

bool OwnSocketDirectory(TSocketDirectory& directory) {
  uid_t self = geteuid();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && IsPrivateDirectory(runtime, self)) {
    directory = {runtime, self};
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string fallback = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvimoran-" +
                         std::to_string(static_cast<unsigned long>(self));
  // An existing entry of that name is used only when it passes the check:
  // another user may have created it first.
  mkdir(fallback.c_str(), 0700);
  if (!IsPrivateDirectory(fallback, self))
    return false;
  directory = {fallback, self};
  return true;
}

std::vector<TSocketDirectory> LookupSocketDirectories() {
  std::vector<TSocketDirectory> result;
  TSocketDirectory own;
  if (OwnSocketDirectory(own))
    result.push_back(own);
  return result;
}

std::string SocketPathOf(const TSocketDirectory& directory, std::string_view className) {
  std::string folded = UpperCaseAscii(className);
  std::string prefix = directory.Path + "/kelvimoran-shell.";
  bool plain = !folded.empty();
  for (char c : folded)
    plain = plain && IsPlainNameByte(c);
  if (!plain || prefix.size() + folded.size() > kMaxSocketPath) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : folded)
      hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    folded = hex;
  }
  return prefix + folded;
}

bool IsSocketOwnedBy(const std::string& path, uid_t owner) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == owner;
}
