// Which server names a TLS handshake may ask a certificate for.
#pragma once

#include <string>

/// True for an IPv4 dotted quad or an IPv6 literal (with or without brackets).
bool IsIpLiteral(const std::string& name);

/// True for a DNS host name a certificate may be minted for: 1 to 253 bytes
/// (one trailing dot aside), labels of 1 to 63 bytes, only letters, digits,
/// hyphens and dots.
bool IsValidHostName(const std::string& name);

/// The name as it goes into a certificate and the cache: lower case, without
/// a trailing dot.
std::string CanonicalHostName(const std::string& name);
