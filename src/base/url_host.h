#pragma once

// Host parsing for the URL parser: IPv6 literals, IPv4 addresses in every number form browsers
// accept, internationalised domain names and the opaque hosts of non-special URLs. Internal to
// base/url.cpp.

#include "base/result.h"

#include <string>
#include <string_view>

namespace tovan::url_detail {

enum class HostKind {
    Special, // http, https, ws, wss, ftp, file: a domain, IPv4 or IPv6 address
    Opaque,  // any other scheme: an IPv6 address or percent-encoded text
};

// Parses the host text of a URL, as written between the authority's "@" and ":" or path, and
// returns its serialisation: "[v6]" compressed, dotted IPv4, or an ASCII lower-case domain.
Result<std::string> parse_host(std::string_view input, HostKind kind);

} // namespace tovan::url_detail
