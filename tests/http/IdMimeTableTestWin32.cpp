// MIME table on Windows: registrations read from HKEY_CLASSES_ROOT. The test
// registers its own extensions and types there and removes them afterwards.
#include "http/IdMimeTable.h"
#include "rtl/WindowsApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each subkey under this path names a content type, and its "Extension" value gives that type's
// extension.
constexpr const char* kDatabase = "MIME\\Database\\Content Type";

// Opens the key for reading only to test whether it exists, and closes it again.
bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

class MimeRegistry : public ::testing::Test {
protected:
  void SetUp() override {
    // Parents the test may have to create, outermost first.
    for (const char* parent : {"MIME", "MIME\\Database", kDatabase})
      if (!KeyExists(parent))
        createdParents.insert(createdParents.begin(), parent);
    // The expand-string value checks that REG_EXPAND_SZ is accepted as text. ".kvnone" has no
    // "Content Type" value, and x-kvnoext has no "Extension" value.
    SetText(".kvgif", "Content Type", REG_SZ, "image/x-kvgif");
    SetText(".kvexp", "Content Type", REG_EXPAND_SZ, "text/x-kvexp");
    SetText(".kvnone", "Other", REG_SZ, "x");
    SetText(std::string(kDatabase) + "\\application/x-kvdb", "Extension", REG_SZ, ".kvdb");
    SetText(std::string(kDatabase) + "\\application/x-kvnoext", "Other", REG_SZ, "x");
  }

  // RegDeleteKeyA removes only keys without subkeys, so keys go in reverse order of creation. The
  // parents follow innermost first, since SetUp inserted each parent at the front.
  void TearDown() override {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      RegDeleteKeyA(HKEY_CLASSES_ROOT, it->c_str());
    for (const std::string& parent : createdParents)
      RegDeleteKeyA(HKEY_CLASSES_ROOT, parent.c_str());
  }

  // ASSERT_EQ in a void helper returns only from this helper, so a failed create skips recording
  // the path for removal.
  void SetValue(const std::string& path, const char* name, DWORD type, const void* data,
                DWORD size) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS)
        << "cannot register " << path;
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    keys.push_back(path);
  }
  void SetText(const std::string& path, const char* name, DWORD type, const std::string& text) {
    // The size includes the terminating NUL of the string.
    SetValue(path, name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  void SetNumber(const std::string& path, const char* name) {
    // A REG_DWORD value, used as a registration that is not text.
    DWORD number = 1;
    SetValue(path, name, REG_DWORD, &number, sizeof(number));
  }

  std::vector<std::string> keys;
  std::vector<std::string> createdParents;
};

TEST_F(MimeRegistry, ReadsExtensionKeysAndTheDatabase) {
  TIdMimeTable table;
  EXPECT_EQ(table.TypesByExtension().Values(".kvgif"), "image/x-kvgif");
  EXPECT_EQ(table.TypesByExtension().Values(".kvexp"), "text/x-kvexp");
  // Without a "Content Type" value, the extension gets no line.
  EXPECT_EQ(table.TypesByExtension().IndexOfName(".kvnone"), -1);
  EXPECT_EQ(table.TypesFromDatabase().Values(".kvdb"), "application/x-kvdb");
  // A type without an extension adds no line.
  EXPECT_EQ(table.TypesFromDatabase().IndexOfName(""), -1);

  EXPECT_EQ(table.TypeOfFile("c:\\web\\a.KVGIF"), "image/x-kvgif");
  EXPECT_EQ(table.TypeOfFile("store.kvdb"), "application/x-kvdb");
  EXPECT_EQ(table.TypeOfFile("c:\\my.dir\\file"), "application/octet-stream");
  EXPECT_EQ(table.TypeOfFile("a.kvnone"), "application/octet-stream");
}

TEST_F(MimeRegistry, MissReloadsChangedRegistrations) {
  TIdMimeTable table;
  table.TypesByExtension().SetValue(".own", "x/own");
  SetText(".kvgif", "Content Type", REG_SZ, "image/x-changed");
  EXPECT_EQ(table.TypeOfFile("a.kvgif"), "image/x-kvgif"); // a hit does not reload
  EXPECT_EQ(table.TypeOfFile("a.unregistered"), "application/octet-stream");
  // The miss on ".unregistered" reloaded, so the changed type is now returned.
  EXPECT_EQ(table.TypeOfFile("a.kvgif"), "image/x-changed");
  // The hand-made entry survives that reload.
  EXPECT_EQ(table.TypesByExtension().Values(".own"), "x/own");
}

TEST_F(MimeRegistry, ValueThatIsNotTextRaises) {
  SetNumber(".kvbad", "Content Type");
  // A default-constructed table loads at once, so the error comes out of the constructor.
  EXPECT_THROW(TIdMimeTable table, ERegistryException);
  TIdMimeTable unloaded(false);
  EXPECT_THROW(unloaded.LoadFromRegistry(), ERegistryException);
  // On an unloaded table, the lookup misses and reloads, which throws.
  EXPECT_THROW(unloaded.TypeOfFile("a.gif"), ERegistryException);
}

TEST_F(MimeRegistry, DatabaseValueThatIsNotTextRaises) {
  // The database key's Extension value is not text.
  SetNumber(std::string(kDatabase) + "\\application/x-kvbad", "Extension");
  TIdMimeTable unloaded(false);
  EXPECT_THROW(unloaded.LoadFromRegistry(), ERegistryException);
}

} // namespace
