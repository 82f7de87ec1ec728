#pragma once

// Byte-level helpers of the URL parser: percent-encoding with the sets browsers use for each
// URL component and percent-decoding. Internal to base/url.cpp and base/url_host.cpp, which
// read invalid UTF-8 with the rules of base/text.h.

#include <string>
#include <string_view>

namespace tovan::url_detail {

// Which bytes a URL component percent-encodes. Every set encodes C0 controls and all bytes
// above 0x7E; each later set adds a few ASCII characters to an earlier one.
enum class EncodeSet {
    C0Control, // opaque paths and opaque hosts
    Fragment,
    Query,
    SpecialQuery, // queries of special URLs also encode "'"
    Path,
    Userinfo,
};

bool is_in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, as "%XX" with upper-case hex digits when the set holds it.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// Replaces every "%XX" (hex digits of either case) with its byte; other bytes stay.
std::string percent_decode(std::string_view input);

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_digit_value(int c);

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

} // namespace tovan::url_detail
