// Splitting a URI or request target into protocol, host, port, path, leaf
// and fragment at fixed marks (no escapes, user information or queries).
#pragma once

#include <string>
#include <string_view>

/// Replaces every backslash in text by a slash.
void NormalizeSlashes(std::string& text);

/// Splits uri (backslashes read as slashes): protocol before the first
/// "://"; host and port from the authority after it (cut at its first ":");
/// path up to and including the last "/" of the rest, always beginning with
/// "/"; leaf after it, cut at its first "#" into leaf and fragment. Every
/// result is set. Thread safe.
void SplitURI(std::string_view uri, std::string& protocol, std::string& host, std::string& path,
              std::string& leaf, std::string& port, std::string& fragment);

/// A stored URI with its split parts. Not thread safe.
class TIdURI {
public:
  explicit TIdURI(std::string_view uri = {});

  const std::string& Leaf() const { return LeafPart; }
  const std::string& Protocol() const { return ProtocolPart; }
  /// The whole URI as stored, backslashes turned into slashes.
  const std::string& URI() const { return Whole; }
  const std::string& Port() const { return PortPart; }
  const std::string& Path() const { return PathPart; }
  const std::string& Host() const { return HostPart; }
  const std::string& Fragment() const { return FragmentPart; }
  /// Stores uri and splits it into the parts.
  void SetURI(std::string_view uri);

private:
  std::string LeafPart;
  std::string ProtocolPart;
  std::string Whole;
  std::string PortPart;
  std::string PathPart;
  std::string HostPart;
  std::string FragmentPart;
};
