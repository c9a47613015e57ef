// Where the POSIX shell's window sockets live: a directory that only its
// owner can write, so that no other user can plant or replace a socket there.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

/// A directory of window sockets and the user who must own it and every
/// socket found in it.
struct TSocketDirectory {
  std::string Path;
  uid_t Owner = 0;
};

/// True when path is a directory itself (not a link) owned by owner with mode
/// 0700.
bool IsPrivateDirectory(const std::string& path, uid_t owner);

/// The directory where this process publishes its top-level windows:
/// $XDG_RUNTIME_DIR when it is private to the effective user, else
/// "${TMPDIR:-/tmp}/kelvimoran-<uid>", created with mode 0700 and checked the
/// same way. False when neither can be trusted; windows then stay unfindable
/// from other processes.
bool OwnSocketDirectory(TSocketDirectory& directory);

/// The directories searched, in order, for a window of another process. Only
/// the own directory today; this is where a privileged caller would add the
/// directory of a system-wide instance run by another user.
std::vector<TSocketDirectory> LookupSocketDirectories();

/// The socket path of a window class in directory; class names ignore case
/// (as on Windows), and a name that does not fit a socket path is hashed.
std::string SocketPathOf(const TSocketDirectory& directory, std::string_view className);

/// True when path is a socket (not a link) owned by owner.
bool IsSocketOwnedBy(const std::string& path, uid_t owner);
