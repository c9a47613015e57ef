// Fuzzes the "Cookie" header parser and the cookie text builder.
#include "http/IdCookie.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TIdCookieCollection cookies;
  cookies.AddFromHeader(input);
  cookies.AddFromHeader(input);
  size_t bytes = 0;
  for (int i = 0; i < cookies.Count(); ++i) {
    const TIdCookie* c = cookies.CookieAt(i);
    bytes += c->Name.size() + c->Value.size() + c->Path.size() + c->Domain.size();
    if (c->CookieText().size() < c->Name.size() + c->Value.size())
      __builtin_trap();
    if (cookies.FindCookie(0, c->Name) > i)
      __builtin_trap();
  }
  // Every stored byte comes from the input (parsed twice).
  if (bytes > 2 * size)
    __builtin_trap();
  return 0;
}
