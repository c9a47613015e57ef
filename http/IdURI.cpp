// Splitting a URI or request target at fixed marks.
#include "http/IdURI.h"

#include "net/IdGlobal.h"

void NormalizeSlashes(std::string& text) {
  // Single-byte code page: every byte is a character of its own.
  for (char& c : text)
    if (c == '\\')
      c = '/';
}

void SplitURI(std::string_view uri, std::string& protocol, std::string& host, std::string& path,
              std::string& leaf, std::string& port, std::string& fragment) {
  // Copy first: uri may view one of the results.
  std::string rest(uri);
  protocol.clear();
  host.clear();
  path.clear();
  leaf.clear();
  port.clear();
  fragment.clear();
  NormalizeSlashes(rest);

  int mark = FindText("://", rest);
  if (mark > 0) {
    protocol = rest.substr(0, static_cast<size_t>(mark - 1));
    rest.erase(0, static_cast<size_t>(mark) + 2);
    std::string authority = CutUpTo(rest, "/");
    host = CutUpTo(authority, ":");
    port = authority;
  }
  int slash = FindLastNoCase("/", rest);
  path = rest.substr(0, static_cast<size_t>(slash));
  leaf = rest.substr(static_cast<size_t>(slash));
  if (path.empty() || path[0] != '/')
    path.insert(path.begin(), '/');
  std::string leafAndFragment = std::move(leaf);
  leaf = CutUpTo(leafAndFragment, "#");
  fragment = leafAndFragment;
}

TIdURI::TIdURI(std::string_view uri) {
  if (!uri.empty())
    SetURI(uri);
}

void TIdURI::SetURI(std::string_view uri) {
  Whole = std::string(uri);
  NormalizeSlashes(Whole);
  SplitURI(Whole, ProtocolPart, HostPart, PathPart, LeafPart, PortPart, FragmentPart);
}
