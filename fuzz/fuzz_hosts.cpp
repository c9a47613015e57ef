// Fuzzes the host list reader and the hosts file's section editor: the
// input up to its first NUL is a hosts file, the rest a list to add.
#include "tools/HostList.h"
#include "tools/HostsSection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = std::min(input.find('\0'), input.size());
  const std::string hosts = input.substr(0, split);
  const std::string text = split < size ? input.substr(split + 1) : std::string();

  THostList list = ParseHostList(text);
  for (const std::string& name : list.Names) {
    std::string again = name;
    EHostSkip reason{};
    if (!CanonicalHostName(again, reason) || again != name || name.size() > kMaxHostName)
      __builtin_trap();
  }

  THostsDocument document = ReadHostsDocument(hosts, "\r\n");
  if (document.Sections == 0 && document.Own != hosts)
    __builtin_trap();
  std::string written = WriteHostsDocument(document, list.Names);
  THostsDocument reread = ReadHostsDocument(written, "\r\n");
  std::vector<std::string> sorted = list.Names;
  std::sort(sorted.begin(), sorted.end());
  // The user's bytes survive, the names come back, and clearing restores.
  if (reread.Own != document.Own || reread.Names != sorted || reread.EndMarkerMissing ||
      reread.ForeignLines != 0)
    __builtin_trap();
  if (WriteHostsDocument(reread, reread.Names) != written ||
      WriteHostsDocument(reread, {}) != document.Own)
    __builtin_trap();
  return 0;
}
