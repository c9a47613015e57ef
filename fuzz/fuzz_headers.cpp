// Fuzzes the header list: request lines read into a list, every value read
// back, and values written with folding.
#include "http/IdHeaderList.h"
#include "net/IdGlobal.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TIdHeaderList list;
  std::string rest = input;
  while (!rest.empty())
    list.Add(CutLine(rest));

  for (int i = 0; i < list.Count(); ++i) {
    if (list.LineValue(i).size() > input.size() + static_cast<size_t>(list.Count()))
      __builtin_trap(); // a value holds its bytes and one space per joined line
    // A line is found by its own name, at its index or before.
    if (i < 16 && list.FindName(list.LineName(i)) > i)
      __builtin_trap();
  }
  list.ReadValue("Content-Length");
  list.ReadValue("host");
  list.ReadValue("Authorization");
  TStringList cookies;
  list.CollectValues("cookie", &cookies);
  if (cookies.Count() > list.Count())
    __builtin_trap();

  // Write the first line's text as a value under a fixed name, folded.
  std::string value = list.Count() > 0 ? list[0] : std::string();
  list.FoldWidth = static_cast<int>(size % 100);
  list.WriteValue("X-Fuzz", value);
  list.WriteValue("Content-Length", value);
  list.WriteValue("X-Fuzz", "");
  list.FoldOnWrite = false;
  list.WriteValue("Server", value);

  // Wrapping only inserts break texts: without CR in the input, removing them
  // gives the input back.
  std::string wrapped = WrapHeaderText(input, "\r\n ", "\t ", static_cast<int>(size % 90));
  if (input.find('\r') == std::string::npos) {
    std::string joined;
    size_t p = 0;
    for (size_t b; (b = wrapped.find("\r\n ", p)) != std::string::npos; p = b + 3)
      joined.append(wrapped, p, b - p);
    joined.append(wrapped, p, std::string::npos);
    if (joined != input)
      __builtin_trap();
  }
  return 0;
}
