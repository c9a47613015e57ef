// MIME table lookup: extension taken from the file name, reload on a miss.
#include "http/IdMimeTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A table whose registrations are fixed, counting how often they are read.
class FixedTable : public TIdMimeTable {
public:
  // Passing false leaves the table unloaded at construction, which the test confirms by checking
  // Loads and Count.
  FixedTable() : TIdMimeTable(false) {}
  void LoadFromRegistry() override {
    ++Loads;
    TypesByExtension().SetValue(".gif", "image/gif");
    TypesFromDatabase().SetValue(".db", "x/db");
  }
  int Loads = 0;
};

// A hit in the extension list does not reload. A miss there reloads once, even when the database
// list then supplies the type (".db"), and a name whose last dot is followed by a path or stream
// separator has no extension.
TEST(MimeTable, TypeOfFileReloadsOnEveryMiss) {
  struct Case {
    std::string fileName, type;
    int reloads;
  };
  const Case cases[] = {
      {"c:\\web\\a.GIF", "image/gif", 0},
      {"archive.tar.gif", "image/gif", 0},
      {"c:a.gif", "image/gif", 0},
      {"/srv/a.gif", "image/gif", 0},
      {"a.db", "x/db", 1},
      {"c:\\my.dir\\file", "application/octet-stream", 1},
      {"c:\\dir.gif\\file", "application/octet-stream", 1},
      {"x.gif:stream", "application/octet-stream", 1},
      {"file", "application/octet-stream", 1},
      {"", "application/octet-stream", 1},
      {"name.", "application/octet-stream", 1},
  };
  FixedTable table;
  EXPECT_EQ(table.Loads, 0);
  EXPECT_EQ(table.TypesByExtension().Count(), 0);
  // Loading explicitly first means the hits below need no reload.
  table.LoadFromRegistry();
  for (const Case& c : cases) {
    int before = table.Loads;
    EXPECT_EQ(table.TypeOfFile(c.fileName), c.type) << c.fileName;
    EXPECT_EQ(table.Loads - before, c.reloads) << c.fileName;
  }
  // Repeated loads set the same key again, so the extension list still holds one line.
  EXPECT_EQ(table.TypesByExtension().Count(), 1);
}

} // namespace
