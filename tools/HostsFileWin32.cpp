// The hosts file on Windows: found through the TCP/IP parameters in the
// registry, guarded by a named mutex, replaced in one call (retried while a
// scanner holds it open), and the resolver's cache flushed afterwards.
#include "tools/HostsFile.h"

#include "rtl/WindowsApi.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kLockName = "KelvimoranHostsFile";
/// How long a file held open by another program (scanners do that for a
/// moment) is waited for, and the step between attempts.
constexpr DWORD kBusyWaitMs = 5000;
constexpr DWORD kBusyStepMs = 100;
constexpr int kReadAttempts = 5;

/// Owns a kernel handle.
class THandle {
public:
  explicit THandle(HANDLE handle) : Handle(handle) {}
  ~THandle() {
    if (Valid())
      ::CloseHandle(Handle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return Handle; }
  bool Valid() const { return Handle != nullptr && Handle != INVALID_HANDLE_VALUE; }
  /// Closes now; false when the close failed.
  bool Close() {
    HANDLE handle = Handle;
    Handle = nullptr;
    return handle == nullptr || handle == INVALID_HANDLE_VALUE || ::CloseHandle(handle) != 0;
  }

private:
  HANDLE Handle;
};

std::string ErrorText(DWORD code) {
  char buffer[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

/// "what PATH: reason" for code.
std::string Failure(const char* what, const std::string& path, DWORD code) {
  return std::string(what) + " " + path + ": " + ErrorText(code);
}

/// True for the errors that another program holding the file open causes.
bool IsBusy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

HANDLE OpenShared(const std::string& path, DWORD access) {
  return ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

THostsStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  THostsStamp stamp;
  stamp.Identity = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.Modified =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  return stamp;
}

bool ReadAll(HANDLE file, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr))
      return false;
    if (n == 0)
      return true;
    bytes.append(buffer, n);
  }
}

/// Writes bytes to a new file at path, flushed; false with the error code.
bool WriteNewFile(const std::string& path, const std::string& bytes, DWORD& code) {
  THandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  bool done = file.Valid();
  for (size_t at = 0; done && at < bytes.size();) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 20));
    done = ::WriteFile(file.Get(), bytes.data() + at, chunk, &n, nullptr) != 0 && n > 0;
    at += n;
  }
  done = done && ::FlushFileBuffers(file.Get()) != 0;
  code = ::GetLastError();
  done = file.Close() && done;
  if (!done)
    ::DeleteFileA(path.c_str());
  return done;
}

} // namespace

std::string SystemHostsPath() {
  std::string folder;
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) ==
      ERROR_SUCCESS) {
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> owner(key,
                                                                                 &::RegCloseKey);
    char value[MAX_PATH * 2] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    if (::RegQueryValueExA(key, "DataBasePath", nullptr, &type, reinterpret_cast<BYTE*>(value),
                           &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      char expanded[MAX_PATH * 2] = {};
      DWORD n = ::ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
      if (n > 0 && n <= sizeof expanded)
        folder = expanded;
    }
  }
  if (folder.empty()) {
    // The documented default. A 32-bit process sees the real folder here:
    // drivers\etc is exempt from the file system redirection of WOW64.
    char system[MAX_PATH] = {};
    UINT n = ::GetSystemDirectoryA(system, sizeof system);
    folder = std::string(system, n < sizeof system ? n : 0) + "\\drivers\\etc";
  }
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder + "\\hosts";
}

const char* PlatformLineBreak() { return "\r\n"; }

bool ResolveHostsFile(const std::string& path, std::string& resolved, std::string& error) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  DWORD code = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_SUCCESS;
  if (code == ERROR_FILE_NOT_FOUND) {
    // A change replaces the file in steps, and between them the name is
    // missing for a moment: look again once the change in progress is done.
    THostsLock lock;
    std::string ignored;
    if (lock.Acquire(path, false, ignored)) {
      attributes = ::GetFileAttributesA(path.c_str());
      code = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_SUCCESS;
    }
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                ? path + " does not exist (an empty file will do)"
                : Failure("cannot examine", path, code);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = path + " is a directory, not a hosts file";
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = path + " is a link; kelvimoran-ctl edits only a plain hosts file";
    return false;
  }
  resolved = path;
  return true;
}

bool ReadHostsFile(const std::string& path, std::string& bytes, THostsStamp& stamp,
                   std::string& error) {
  DWORD waited = 0;
  for (int attempt = 0; attempt < kReadAttempts;) {
    THandle file(OpenShared(path, GENERIC_READ));
    if (!file.Valid()) {
      DWORD code = ::GetLastError();
      if (IsBusy(code) && waited < kBusyWaitMs) {
        ::Sleep(kBusyStepMs);
        waited += kBusyStepMs;
        continue;
      }
      error = Failure("cannot read", path, code);
      return false;
    }
    ++attempt;
    BY_HANDLE_FILE_INFORMATION before{}, after{};
    if (!::GetFileInformationByHandle(file.Get(), &before) || !ReadAll(file.Get(), bytes) ||
        !::GetFileInformationByHandle(file.Get(), &after)) {
      error = Failure("cannot read", path, ::GetLastError());
      return false;
    }
    THostsStamp named;
    if (StampOf(before) == StampOf(after) && StampHostsFile(path, named) &&
        named == StampOf(after) && bytes.size() == StampOf(after).Size) {
      stamp = named;
      return true;
    }
  }
  error = path + " kept changing while it was read; try again when the program writing it is done";
  return false;
}

bool StampHostsFile(const std::string& path, THostsStamp& stamp) {
  THandle file(OpenShared(path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info))
    return false;
  stamp = StampOf(info);
  return true;
}

bool CheckHostsRights(const std::string& path, std::string& error) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = path + " is read-only; allow changes with: attrib -r \"" + path + "\"";
    return false;
  }
  THandle file(OpenShared(path, GENERIC_WRITE));
  if (file.Valid())
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED)
    error = "no right to change " + path +
            "; run the command in a command prompt started with \"Run as administrator\"";
  else
    error = Failure("cannot write", path, code);
  return false;
}

bool BackUpHostsFile(const std::string& path, const std::string& bytes, bool& created,
                     std::string& error) {
  created = false;
  std::string backup = HostsBackupPath(path);
  if (::GetFileAttributesA(backup.c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  // Written whole under another name, then moved to its name, which fails
  // rather than replace a backup that appeared meanwhile.
  std::string partial = backup + ".new";
  DWORD code = 0;
  if (!WriteNewFile(partial, bytes, code)) {
    error = Failure("cannot write the backup", partial, code);
    return false;
  }
  if (::MoveFileExA(partial.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
    created = true;
    return true;
  }
  code = ::GetLastError();
  ::DeleteFileA(partial.c_str());
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
    return true;
  error = Failure("cannot create the backup", backup, code);
  return false;
}

bool ReplaceHostsFile(const std::string& path, const std::string& bytes, bool& inPlace,
                      std::string& error) {
  inPlace = false;
  std::string next = path + ".kelvimoran-new";
  DWORD code = 0;
  if (!WriteNewFile(next, bytes, code)) {
    error = Failure("cannot write", next, code);
    return false;
  }
  // The new file carries the old one's attributes itself (hidden, system),
  // for the plain move below and for implementations of the call that do
  // not copy them.
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    ::SetFileAttributesA(next.c_str(), attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                     FILE_ATTRIBUTE_ARCHIVE |
                                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  // One call that keeps the replaced file's permissions and attributes;
  // where the file system cannot do that, a plain move over it.
  for (DWORD waited = 0;; waited += kBusyStepMs) {
    if (::ReplaceFileA(path.c_str(), next.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr))
      return true;
    code = ::GetLastError();
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER) {
      if (::MoveFileExA(next.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
      code = ::GetLastError();
    }
    if (!IsBusy(code) || waited >= kBusyWaitMs)
      break;
    ::Sleep(kBusyStepMs);
  }
  ::DeleteFileA(next.c_str());
  error = IsBusy(code)
              ? path + " stayed in use by another program (a virus scanner?) for " +
                    std::to_string(kBusyWaitMs / 1000) + " s; nothing was changed, try again"
              : Failure("cannot replace", path, code);
  return false;
}

bool FlushResolverCache(std::string& error) {
  // Bound at run time: the DNS client library is not there everywhere.
  HMODULE library = ::LoadLibraryA("dnsapi.dll");
  if (library == nullptr) {
    error = Failure("cannot load", "dnsapi.dll", ::GetLastError());
    return false;
  }
  std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&::FreeLibrary)> owner(library,
                                                                                  &::FreeLibrary);
  using TFlush = BOOL(WINAPI*)();
  auto flush = reinterpret_cast<TFlush>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library, "DnsFlushResolverCache")));
  if (flush == nullptr) {
    error = "dnsapi.dll has no DnsFlushResolverCache";
    return false;
  }
  if (!flush()) {
    error = "DnsFlushResolverCache failed";
    return false;
  }
  return true;
}

THostsLock::~THostsLock() {
  if (Handle != -1) {
    HANDLE mutex = reinterpret_cast<HANDLE>(Handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
}

bool THostsLock::Acquire(const std::string&, bool, std::string& error) {
  // One mutex for all sessions where the rights allow it (administrators
  // have them), else one for this session.
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, (std::string("Global\\") + kLockName).c_str());
  if (mutex == nullptr)
    mutex = ::CreateMutexA(nullptr, FALSE, (std::string("Local\\") + kLockName).c_str());
  if (mutex == nullptr) {
    error = Failure("cannot create the lock", kLockName, ::GetLastError());
    return false;
  }
  DWORD result = ::WaitForSingleObject(mutex, INFINITE);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    error = Failure("cannot take the lock", kLockName, ::GetLastError());
    ::CloseHandle(mutex);
    return false;
  }
  Handle = reinterpret_cast<intptr_t>(mutex);
  return true;
}
