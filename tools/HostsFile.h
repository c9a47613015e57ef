// The system hosts file on disk: where it is, reading it with a stamp that
// shows later changes, the lock that orders kelvimoran-ctl's edits, the
// one-time backup, and replacing it without ever leaving it half-written.
// Not thread safe per call, but two threads (or processes) that each hold a
// THostsLock on the same file take turns.
#pragma once

#include <cstdint>
#include <string>

/// The system hosts file's path (Windows: from the registry value
/// DataBasePath, environment variables expanded).
std::string SystemHostsPath();

/// The platform's line break for a file that has none yet.
const char* PlatformLineBreak();

/// What identifies one version of a file: equal stamps, same content.
struct THostsStamp {
  uint64_t Identity = 0;
  uint64_t Size = 0;
  int64_t Modified = 0;
  bool operator==(const THostsStamp&) const = default;
};

/// The file to edit for path: path itself, or what a symbolic link at path
/// leads to. False with the reason when it is missing, a directory or not
/// a plain file.
bool ResolveHostsFile(const std::string& path, std::string& resolved, std::string& error);

/// Reads the whole file; the stamp is taken before and after, and a read
/// that saw the file change is repeated a few times before it fails.
bool ReadHostsFile(const std::string& path, std::string& bytes, THostsStamp& stamp,
                   std::string& error);

/// The file's current stamp; false when it cannot be taken.
bool StampHostsFile(const std::string& path, THostsStamp& stamp);

/// Checks that this process may replace path; false with why not and what
/// to run instead.
bool CheckHostsRights(const std::string& path, std::string& error);

/// The backup's path for path.
std::string HostsBackupPath(const std::string& path);

/// Writes bytes (the original) to the backup unless one exists; created
/// tells whether this call made it.
bool BackUpHostsFile(const std::string& path, const std::string& bytes, bool& created,
                     std::string& error);

/// Replaces the file's content with bytes: written beside it, flushed and
/// moved over it in one step, keeping its owner and permissions. Where the
/// file is a mount point of its own and refuses that, it is rewritten in
/// place and read back (inPlace set).
bool ReplaceHostsFile(const std::string& path, const std::string& bytes, bool& inPlace,
                      std::string& error);

/// Makes the system's resolver forget what it cached (Windows); false with
/// the reason when that failed. Nothing to do on Linux.
bool FlushResolverCache(std::string& error);

/// The lock that orders every change of one hosts file among processes
/// and threads; released when destroyed.
class THostsLock {
public:
  THostsLock() = default;
  ~THostsLock();
  THostsLock(const THostsLock&) = delete;
  THostsLock& operator=(const THostsLock&) = delete;

  /// Blocks until the lock for path is held (exclusive for changes, shared
  /// for reading); false with the reason when it cannot be taken.
  bool Acquire(const std::string& path, bool exclusive, std::string& error);

private:
  intptr_t Handle = -1;
};
