// The start at log-on as a value under the current user's Run key.
#include "tools/Autostart.h"

#include "rtl/WindowsApi.h"

#include <algorithm>

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// Owns an open registry key.
class TRegistryKey {
public:
  TRegistryKey() = default;
  ~TRegistryKey() {
    if (Handle)
      ::RegCloseKey(Handle);
  }
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;
  HKEY* Out() { return &Handle; }
  HKEY Get() const { return Handle; }

private:
  HKEY Handle = nullptr;
};

/// The system's text for a registry error number.
std::string ErrorTextOf(LONG code) {
  char buffer[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "registry error " + std::to_string(code) : text;
}

/// Opens (or creates) the Run key with access; the registry's result.
LONG OpenRunKey(TRegistryKey& key, REGSAM access, bool create) {
  return create ? ::RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr,
                                    key.Out(), nullptr)
                : ::RegOpenKeyExA(HKEY_CURRENT_USER, kRunKey, 0, access, key.Out());
}

/// True for success; otherwise false with the reason in error.
bool Succeeded(LONG code, std::string& error) {
  if (code != ERROR_SUCCESS)
    error = ErrorTextOf(code);
  return code == ERROR_SUCCESS;
}

} // namespace

// Quoted: the folder may contain blanks.
std::string AutostartCommand(const std::string& directory) {
  return "\"" + directory + "kelvimoran.exe\"";
}

bool SetAutostart(const std::string& command, std::string& error) {
  TRegistryKey key;
  if (!Succeeded(OpenRunKey(key, KEY_SET_VALUE, true), error))
    return false;
  return Succeeded(::RegSetValueExA(key.Get(), kAutostartName, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(command.c_str()),
                                    static_cast<DWORD>(command.size() + 1)),
                   error);
}

bool ClearAutostart(bool& removed, std::string& error) {
  removed = false;
  TRegistryKey key;
  LONG code = OpenRunKey(key, KEY_SET_VALUE, false);
  if (code == ERROR_SUCCESS)
    code = ::RegDeleteValueA(key.Get(), kAutostartName);
  removed = code == ERROR_SUCCESS;
  // No Run key or no value: nothing is registered, which is the goal.
  return code == ERROR_FILE_NOT_FOUND || Succeeded(code, error);
}

bool ReadAutostart(std::string& command, std::string& error) {
  TRegistryKey key;
  if (OpenRunKey(key, KEY_QUERY_VALUE, false) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, size = 0;
  if (::RegQueryValueExA(key.Get(), kAutostartName, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  std::string value(size, '\0');
  if (!Succeeded(::RegQueryValueExA(key.Get(), kAutostartName, nullptr, &type,
                                    reinterpret_cast<BYTE*>(value.data()), &size),
                 error))
    return false;
  value.resize(std::min<size_t>(size, value.size()));
  while (!value.empty() && value.back() == '\0')
    value.pop_back();
  command = value;
  return true;
}
