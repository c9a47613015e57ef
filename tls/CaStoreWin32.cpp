// The CA file on Windows: a folder under the user's application data, the
// key sealed with the data-protection API for the current user, and the
// current user's Root store for trusting the CA.
#include "tls/CaStore.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

namespace {

// Builds the message right after the failing call, because GetLastError reports only the thread's
// most recent Windows error and any later Windows call could replace it.
std::string LastErrorText(const std::string& what) {
  return what + " (Windows error " + std::to_string(GetLastError()) + ")";
}

/// Closes a file handle when it goes.
class TFileHandle {
public:
  // Takes ownership of a handle from CreateFileA. INVALID_HANDLE_VALUE, CreateFileA's failure
  // value, is kept so callers can test Handle, and it is never closed.
  explicit TFileHandle(HANDLE h) : Handle(h) {}
  ~TFileHandle() {
    if (Handle != INVALID_HANDLE_VALUE)
      CloseHandle(Handle);
  }
  // Copying is deleted so that exactly one object closes a given handle.
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  HANDLE Handle;
};

/// Closes a certificate store when it goes.
class TStore {
public:
  // Opens the current user's system store named ROOT when constructed. A null Handle means the
  // open failed, and both users of this class check for that before going on.
  TStore()
      : Handle(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                             "ROOT")) {}
  ~TStore() {
    if (Handle)
      CertCloseStore(Handle, 0);
  }
  TStore(const TStore&) = delete;
  TStore& operator=(const TStore&) = delete;
  HCERTSTORE Handle;
};

// Loops because WriteFile may accept fewer bytes than asked; for example 6000 then 4000 of 10000
// bytes ends with done at 10000. A successful call that writes zero bytes counts as failure so the
// loop cannot spin. The flush pushes the bytes to disk before the caller renames the file.
bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                   nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return FlushFileBuffers(file) != 0;
}

} // namespace

// Returns the folder with a trailing backslash, or an empty string with error set. A folder that
// already exists counts as success.
std::string CaDirectory(std::string& error) {
  char base[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("APPDATA", base, sizeof base);
  // GetEnvironmentVariableA returns 0 when the variable is unset. When the buffer is too small it
  // returns the size needed, so n of MAX_PATH or more means the value did not fit.
  if (n == 0 || n >= sizeof base) {
    error = "no application data folder (APPDATA)";
    return {};
  }
  std::string dir = std::string(base) + "\\Kelvimoran";
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    error = LastErrorText("cannot create " + dir);
    return {};
  }
  return dir + "\\";
}

std::string CaOwnerName() {
  char user[257] = "user";
  DWORD userSize = sizeof user;
  // Each name falls back to a fixed word on failure, so the result never depends on what the
  // failed call left in the buffer.
  if (!GetUserNameA(user, &userSize))
    lstrcpyA(user, "user");
  char machine[MAX_COMPUTERNAME_LENGTH + 1] = "machine";
  DWORD machineSize = sizeof machine;
  if (!GetComputerNameA(machine, &machineSize))
    lstrcpyA(machine, "machine");
  return std::string(user) + "@" + machine;
}

// Returns Created when path now holds bytes, Exists when a file already had that name, and Failed
// otherwise with error set. The process id keeps the temporaries of processes writing at once
// apart, and CREATE_NEW fails rather than overwrite an existing temporary.
TNewFileResult WriteNewPrivateFile(const std::string& path, const std::string& bytes,
                                   std::string& error) {
  // Written under a temporary name, then moved to its name: the move never
  // replaces, and readers never see a half-written file.
  std::string temp = path + ".new." + std::to_string(GetCurrentProcessId());
  bool ok;
  {
    // Share mode 0 keeps others from opening the temporary while it is written. The enclosing
    // scope closes the handle before MoveFileExA works on the file by name.
    TFileHandle file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Handle == INVALID_HANDLE_VALUE) {
      error = LastErrorText("cannot create " + temp);
      return TNewFileResult::Failed;
    }
    ok = WriteAll(file.Handle, bytes);
    if (!ok)
      error = LastErrorText("cannot write " + temp);
  }
  // Every path that does not return Created ends by deleting the temporary, whether the write or
  // the move failed.
  TNewFileResult result = TNewFileResult::Failed;
  if (ok) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
      return TNewFileResult::Created;
    DWORD code = GetLastError();
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target. Either code is taken
    // to mean that case, so the caller can read the file someone else made.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
      result = TNewFileResult::Exists;
    else
      error = LastErrorText("cannot create " + path);
  }
  DeleteFileA(temp.c_str());
  return result;
}

bool ReadPrivateFile(const std::string& path, std::string& bytes, std::string& error) {
  // FILE_SHARE_READ lets other readers open the file at the same time. Reading goes on in chunks
  // until ReadFile reports zero bytes, which marks the end of the file.
  TFileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Handle == INVALID_HANDLE_VALUE) {
    error = LastErrorText("cannot open " + path);
    return false;
  }
  bytes.clear();
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.Handle, chunk, sizeof chunk, &n, nullptr)) {
      error = LastErrorText("cannot read " + path);
      return false;
    }
    if (n == 0)
      return true;
    bytes.append(chunk, n);
    // The cap is 1u << 20 = 1048576 bytes, checked after each append, so bytes can pass it by less
    // than one chunk before the read fails.
    if (bytes.size() > (1u << 20)) {
      error = path + " is too large";
      return false;
    }
  }
}

const char* ProtectedKeyLabel() { return "KELVIMORAN PROTECTED KEY"; }

// Seals the key for the current user with no extra entropy. UI_FORBIDDEN makes a call that would
// need a prompt fail instead. The system allocates the output, which is copied and then freed with
// LocalFree.
bool ProtectKey(const std::string& der, std::string& sealed, std::string& error) {
  DATA_BLOB in{static_cast<DWORD>(der.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(der.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kelvimoran CA key", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    error = LastErrorText("CryptProtectData failed");
    return false;
  }
  sealed.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool UnprotectKey(const std::string& sealed, std::string& der, std::string& error) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    error = LastErrorText("CryptUnprotectData failed (another user or machine?)");
    return false;
  }
  // Only der keeps the plain key: the system's buffer is zeroed before it is freed.
  der.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool InstallRootCertificate(const std::string& der, std::string& error) {
  TStore store;
  if (!store.Handle) {
    error = LastErrorText("cannot open the user's Root store");
    return false;
  }
  // Windows asks the user to confirm a new root.
  if (!CertAddEncodedCertificateToStore(
          store.Handle, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
    error = LastErrorText("the certificate was not added");
    return false;
  }
  return true;
}

bool UninstallRootCertificate(const std::string& der, std::string& error) {
  TStore store;
  if (!store.Handle) {
    error = LastErrorText("cannot open the user's Root store");
    return false;
  }
  // CERT_FIND_EXISTING matches the store's copy of this exact certificate. The context built from
  // der is needed only for that search and is freed right after it.
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!wanted) {
    error = LastErrorText("the certificate cannot be read");
    return false;
  }
  PCCERT_CONTEXT found = CertFindCertificateInStore(store.Handle, X509_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  if (!found) {
    error = "the local CA is not in the user's Root store";
    return false;
  }
  // Deleting frees the found context.
  if (!CertDeleteCertificateFromStore(found)) {
    error = LastErrorText("the certificate was not removed");
    return false;
  }
  return true;
}
