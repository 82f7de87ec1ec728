/*
 * Implements the byte helpers for URL components. A table built at compile time gives each ASCII
 * byte one bit per EncodeSet; is_in_encode_set reads it, and append_percent_encoded uses that test
 * to write a byte either as itself or as "%XX". percent_decode reverses the encoding.
 */
#include "base/url_encoding.h"

#include <array>
#include <cstdint>

namespace tovan::url_detail {
namespace {

// One bit per EncodeSet, for each ASCII byte; bytes outside 0x20..0x7E are in every set.
constexpr std::array<uint8_t, 128> make_encode_table()
{
    std::array<uint8_t, 128> table{};
    // Sets the bit numbered by the enum value of `set`, so one table serves every set.
    auto add = [&table](std::string_view chars, EncodeSet set) {
        for (char c : chars) table[static_cast<unsigned char>(c)] |= static_cast<uint8_t>(1u << static_cast<int>(set));
    };
    add(" \"<>`", EncodeSet::Fragment);
    for (EncodeSet set : {EncodeSet::Query, EncodeSet::SpecialQuery, EncodeSet::Path, EncodeSet::Userinfo})
        add(" \"#<>", set);
    add("'", EncodeSet::SpecialQuery);
    for (EncodeSet set : {EncodeSet::Path, EncodeSet::Userinfo}) add("?^`{}", set);
    // C0Control gets no bits here, so only the range check in is_in_encode_set encodes for it.
    add("/:;=@[\\]|", EncodeSet::Userinfo);
    return table;
}

constexpr std::array<uint8_t, 128> kEncodeTable = make_encode_table();

} // namespace

bool is_in_encode_set(unsigned char byte, EncodeSet set)
{
    // This also keeps the table index below 128.
    if (byte < 0x20 || byte > 0x7E) return true;
    return (kEncodeTable[byte] >> static_cast<int>(set)) & 1u;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set)
{
    if (!is_in_encode_set(byte, set)) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    // For example, byte 0xE9 gives "%E9".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
}

int hex_digit_value(int c)
{
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Both digits must be present, so a lone or malformed "%" ("%4" at the end, "%zz") is
        // copied unchanged.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            // For example, "%2F" gives 2*16+15 = 47 ('/'). Skipping past the digits means a
            // decoded '%' is never decoded again.
            out.push_back(static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded; every other byte must match exactly.
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
    }
    return true;
}

} // namespace tovan::url_detail
