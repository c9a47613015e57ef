// Windows registrations of the MIME table: the file-type keys and the MIME
// database under HKEY_CLASSES_ROOT, opened for reading only.
#include "http/IdMimeTable.h"

#include "rtl/Text.h"
#include "rtl/WindowsApi.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// An open registry key, closed when the owner goes. Ownership moves.
class TRegKey {
public:
  /// Opens root\path for reading; a key that cannot be opened stays closed
  /// and reads as having no values and no subkeys.
  TRegKey(HKEY root, const std::string& path) {
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &Handle) != ERROR_SUCCESS)
      Handle = nullptr;
  }
  ~TRegKey() {
    if (Handle)
      RegCloseKey(Handle);
  }
  TRegKey(TRegKey&& other) noexcept : Handle(other.Handle) { other.Handle = nullptr; }
  TRegKey(const TRegKey&) = delete;
  TRegKey& operator=(const TRegKey&) = delete;
  TRegKey& operator=(TRegKey&&) = delete;

  std::vector<std::string> SubKeyNames() const {
    std::vector<std::string> names;
    if (!Handle)
      return names;
    char name[256]; // key names are at most 255 characters
    for (DWORD index = 0;; ++index) {
      DWORD size = sizeof(name);
      LONG rc = RegEnumKeyExA(Handle, index, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA)
        continue;
      if (rc != ERROR_SUCCESS)
        break;
      names.emplace_back(name, size);
    }
    return names;
  }

  /// Text of value name, cut at its first NUL; none when absent. A value of
  /// another type than text raises ERegistryException.
  std::optional<std::string> ReadString(const char* name) const {
    if (!Handle)
      return std::nullopt;
    std::vector<char> data;
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      LONG rc = RegQueryValueExA(Handle, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                 &size);
      if (rc == ERROR_FILE_NOT_FOUND)
        return std::nullopt;
      if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(FormatText("Ung\xfcltiger Datentyp f\xfcr '%s'", {name}));
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && size > data.size())) {
        // Asked for the size (or the value grew since): read again.
        data.resize(size + 1);
        continue;
      }
      if (rc != ERROR_SUCCESS)
        return std::nullopt;
      std::string text(data.data(), size);
      return text.substr(0, text.find('\0'));
    }
  }

private:
  HKEY Handle = nullptr;
};

constexpr const char* kDatabase = "MIME\\Database\\Content Type";

} // namespace

void TIdMimeTable::LoadFromRegistry() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  std::vector<std::string> names = TRegKey(HKEY_CLASSES_ROOT, "").SubKeyNames();
  for (const std::string& name : names) {
    if (name.empty() || name[0] != '.')
      continue;
    TRegKey key(HKEY_CLASSES_ROOT, name);
    if (std::optional<std::string> type = key.ReadString("Content Type"))
      TypesByExtension().SetValue(name, *type);
  }
  std::vector<std::string> types = TRegKey(HKEY_CLASSES_ROOT, kDatabase).SubKeyNames();
  for (const std::string& type : types) {
    TRegKey key(HKEY_CLASSES_ROOT, std::string(kDatabase) + "\\" + type);
    std::string ext = key.ReadString("Extension").value_or(std::string());
    // A type without an extension would map every file without one; leave it out.
    if (!ext.empty())
      TypesFromDatabase().SetValue(ext, type);
  }
}
