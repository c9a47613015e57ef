// INI keys on Windows: GetPrivateProfileStringA and WritePrivateProfileStringA.
#include "rtl/WindowsApi.h"
#include "shell/Profile.h"

#include <vector>

std::string ReadProfileString(const std::string& section, const std::string& key,
                              const std::string& def, const std::string& fileName,
                              std::size_t bufferSize) {
  // A zero size is turned away here because bufferSize - 1 below would wrap around and the vector
  // would have no storage to hand to the call.
  if (bufferSize == 0)
    return std::string();
  std::vector<char> buffer(bufferSize, '\0');
  DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer.data(),
                                     static_cast<DWORD>(bufferSize), fileName.c_str());
  // The returned count leaves out the terminating NUL. The clamp keeps the string inside the
  // buffer: with bufferSize 8, a count of 8 gives 7 bytes.
  return std::string(buffer.data(), n < bufferSize ? n : bufferSize - 1);
}

bool SetProfileString(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& fileName, std::string& error) {
  if (WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), fileName.c_str()))
    return true;
  // The code is read inside this expression, right after the failed write.
  error = "Windows error " + std::to_string(GetLastError());
  return false;
}
