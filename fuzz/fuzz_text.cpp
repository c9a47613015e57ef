// Fuzzes the protocol text cutters and the URL decoder.
#include "net/IdGlobal.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string decoded = DecodeUrlEncoded(input);
  if (decoded.size() > input.size())
    __builtin_trap();
  std::string rest = input;
  size_t total = 0;
  while (!rest.empty()) {
    size_t before = rest.size();
    total += CutLine(rest).size();
    if (rest.size() >= before)
      __builtin_trap(); // every cut must make progress
  }
  if (total > input.size())
    __builtin_trap();
  std::string copy = input;
  CutUpTo(copy, "\r\n");
  FindLastNoCase(" ", input.substr(0, 512));
  return 0;
}
