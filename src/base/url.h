#pragma once

// URLs as web browsers read them. Caller checks and the link policy decide on the components
// this parser produces, so it must agree with the web view on every input: it follows the
// browsers' URL parsing rules, including their quirks (IPv4 hosts such as 127.1, backslashes in
// special URLs, Windows drive letters in file URLs).
//
// Any byte sequence is accepted as input. It is read as UTF-8; invalid sequences count as
// U+FFFD. Parsing takes time linear in the input's length. Non-ASCII domain names are mapped
// with ICU's UTS #46 (non-transitional); the few characters whose mapping changed in a Unicode
// version newer than ICU's follow ICU's older table.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

class UrlParser;

// A successfully parsed URL; only the parser makes one. Components are kept in their
// serialised form: percent-encoded, the host lower-cased and in ASCII, a default port dropped.
// Values are immutable and safe to share between threads.
class Url {
public:
    // The components as browsers' URL objects name and format them.
    std::string href() const;
    std::string origin() const;   // "null" when the origin is opaque
    std::string protocol() const; // scheme followed by ":"
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    std::string host() const;     // host and ":port" when a port is present
    std::string hostname() const; // "" when there is no host
    std::string port() const;     // "" when absent or equal to the scheme's default
    std::string pathname() const;
    std::string search() const; // "" or "?" followed by a non-empty query
    std::string hash() const;   // "" or "#" followed by a non-empty fragment

    // Typed access for callers doing security checks.
    const std::string& scheme() const { return m_scheme; } // lower case, without ":"
    bool has_host() const { return m_host.has_value(); }
    std::optional<uint16_t> port_number() const { return m_port; }
    bool is_special() const;
    std::optional<std::string> query() const { return m_query; } // without "?"

private:
    friend class UrlParser;
    Url() = default;

    bool includes_credentials() const { return !m_username.empty() || !m_password.empty(); }

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host; // serialised; "" is the empty host of file URLs
    std::optional<uint16_t> m_port;
    // Path segments; a URL with an opaque path ("mailto:x", "data:...") holds it whole in
    // the single element.
    std::vector<std::string> m_path;
    bool m_opaque_path = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses an absolute URL. Fails with a sentence naming the first problem found.
Result<Url> parse_url(std::string_view input);

// Parses `input` relative to `base`, the way a link on the page at `base` resolves.
Result<Url> parse_url(std::string_view input, const Url& base);

} // namespace tovan
