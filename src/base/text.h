#pragma once

// UTF-8 text rules: decoding with replacement, encoding, counting characters, the Unicode
// White_Space set, trimming, and the text sanitiser and task-id rule for text that comes from a
// page. A "character" is a Unicode scalar value throughout. All functions are pure.
//
// Invalid UTF-8 is replaced the way the WHATWG Encoding Standard decodes it (Unicode's "maximal
// subpart" practice): every maximal prefix of a valid sequence that cannot be completed, and
// every byte that cannot start one, becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovan {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Decodes the character that starts at `pos` and moves `pos` past it (past the invalid bytes,
// for U+FFFD). Requires pos < bytes.size().
char32_t decode_utf8_at(std::string_view bytes, std::size_t& pos);

std::u32string decode_utf8(std::string_view bytes);
// The bytes as valid UTF-8: valid sequences are kept, invalid ones become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a character; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// Number of characters of the lossy decoding of the bytes.
std::size_t count_scalar_values(std::string_view bytes);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes White_Space characters at the start, the end or both ends. Invalid bytes count as
// non-white-space characters and stay.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Cleans a text from a page before it is shown or spoken: control characters (U+0000 to
// U+001F, U+007F to U+009F) and White_Space are separators; leading and trailing separators
// vanish and each inner run of them becomes one space. A result longer than `limit` characters
// is cut to its first limit - 1 characters, trailing white space removed, and "…" (U+2026)
// appended. The result never has more than `limit` characters (a limit of 0 gives the empty
// text). Invalid UTF-8 in the input is treated as U+FFFD, so the result is always valid UTF-8.
std::string sanitize_text(std::string_view text, std::size_t limit);

// The text as the content of a markup element, such as the body of a notification server that
// reads markup: "&", "<" and ">" become "&amp;", "&lt;" and "&gt;", so that the server shows the
// text itself and never a link, a picture or a style. Quotes need no escaping outside an
// attribute, and some servers know no other entities.
std::string escape_markup_text(std::string_view text);

// Full Unicode lower-casing without regard to language (the root locale's rules, so "İ" becomes
// "i" followed by U+0307 and the Kelvin sign becomes "k"). Invalid UTF-8 becomes U+FFFD first.
std::string to_lower_full(std::string_view text);

// True when the text has 1 to 100 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_valid_task_id(std::string_view text);

} // namespace tovan
