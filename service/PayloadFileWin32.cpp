// The payload file on Windows: CreateFileA with no sharing granted, so the
// open fails while another process has the file open.
#include "rtl/WindowsApi.h"
#include "service/PayloadFile.h"

namespace {
HANDLE ToHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
} // namespace

bool PayloadFileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TExclusiveFile::~TExclusiveFile() {
  if (Handle != -1)
    CloseHandle(ToHandle(Handle));
}

bool TExclusiveFile::Open(const std::string& path) {
  // Share mode 0 grants no sharing, so the open fails while another process has the file open;
  // LoadPayload then serves an empty payload and still reports success.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  Handle = reinterpret_cast<std::intptr_t>(h);
  return true;
}

int64_t TExclusiveFile::Size() {
  if (Handle == -1)
    return -1;
  LARGE_INTEGER zero = {};
  LARGE_INTEGER end = {};
  // Seeking to the end gives the size, and the second seek rewinds to byte 0, because ReadAll
  // reads from the current position and would otherwise read nothing.
  if (!SetFilePointerEx(ToHandle(Handle), zero, &end, FILE_END) ||
      !SetFilePointerEx(ToHandle(Handle), zero, nullptr, FILE_BEGIN))
    return -1;
  return end.QuadPart;
}

int64_t TExclusiveFile::ReadAll(char* buffer, int64_t count) {
  // ReadFile takes a DWORD count, and counts above 0x7FFFFFFF are refused here.
  if (Handle == -1 || count < 0 || count > 0x7FFFFFFF)
    return -1;
  DWORD read = 0;
  if (!ReadFile(ToHandle(Handle), buffer, static_cast<DWORD>(count), &read, nullptr))
    return -1;
  // This is a single read, so it can return fewer bytes than were asked for; LoadPayload serves
  // exactly that many.
  return read;
}
