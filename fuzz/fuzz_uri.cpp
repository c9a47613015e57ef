// Fuzzes the URI splitter and the URI object.
#include "http/IdURI.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string protocol, host, path, leaf, port, fragment;
  SplitURI(input, protocol, host, path, leaf, port, fragment);
  if (path.empty() || path[0] != '/' || path.back() != '/')
    __builtin_trap();
  if (leaf.find_first_of("/#\\") != std::string::npos)
    __builtin_trap();
  // Only marks are removed; at most one slash is put back.
  if (protocol.size() + host.size() + path.size() + leaf.size() + port.size() + fragment.size() >
      size + 1)
    __builtin_trap();

  TIdURI uri;
  uri.SetURI(input);
  if (uri.URI().size() != size || uri.URI().find('\\') != std::string::npos || uri.Path() != path ||
      uri.Leaf() != leaf || uri.Host() != host || uri.Port() != port ||
      uri.Protocol() != protocol || uri.Fragment() != fragment)
    __builtin_trap();
  return 0;
}
