#include "base/url_host.h"

#include "base/url_encoding.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tovan::url_detail {
namespace {

using Ipv6Address = std::array<uint16_t, 8>;

constexpr int kEof = -1;

// ---- IPv6 -------------------------------------------------------------------------------

// Reads one IPv6 literal (without brackets). Follows the browsers' reader exactly, including
// an embedded dotted IPv4 tail ("::ffff:1.2.3.4") in the last two pieces.
class Ipv6Reader {
public:
    explicit Ipv6Reader(std::string_view input) : m_input(input) {}

    std::optional<Ipv6Address> read() {
        if (c() == ':') {
            if (peek() != ':') return std::nullopt;
            m_pointer += 2;
            m_compress = ++m_piece_index;
        }
        while (c() != kEof) {
            if (m_piece_index == 8) return std::nullopt;
            if (c() == ':') {
                if (m_compress) return std::nullopt;
                ++m_pointer;
                m_compress = ++m_piece_index;
                continue;
            }
            if (!read_piece()) return std::nullopt;
            if (m_ipv4_done) break;
        }
        return finish();
    }

private:
    int c() const { return m_pointer < m_input.size() ? static_cast<unsigned char>(m_input[m_pointer]) : kEof; }
    int peek() const { return m_pointer + 1 < m_input.size() ? static_cast<unsigned char>(m_input[m_pointer + 1]) : kEof; }

    bool read_piece() {
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + static_cast<unsigned>(hex_digit_value(c()));
            ++m_pointer;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return false;
            m_pointer -= length;
            return read_ipv4_tail();
        }
        if (c() == ':') {
            ++m_pointer;
            if (c() == kEof) return false;
        } else if (c() != kEof) {
            return false;
        }
        m_address[m_piece_index++] = static_cast<uint16_t>(value);
        return true;
    }

    bool read_ipv4_tail() {
        if (m_piece_index > 6) return false;
        int numbers_seen = 0;
        while (c() != kEof) {
            if (numbers_seen > 0) {
                if (c() != '.' || numbers_seen >= 4) return false;
                ++m_pointer;
            }
            if (!is_ascii_digit(c())) return false;
            std::optional<unsigned> piece;
            while (is_ascii_digit(c())) {
                unsigned number = static_cast<unsigned>(c() - '0');
                if (!piece) {
                    piece = number;
                } else if (*piece == 0) {
                    return false;   // leading zeros are not allowed here
                } else {
                    piece = *piece * 10 + number;
                }
                if (*piece > 255) return false;
                ++m_pointer;
            }
            m_address[m_piece_index] = static_cast<uint16_t>(m_address[m_piece_index] * 0x100 + *piece);
            ++numbers_seen;
            if (numbers_seen == 2 || numbers_seen == 4) ++m_piece_index;
        }
        m_ipv4_done = true;
        return numbers_seen == 4;
    }

    std::optional<Ipv6Address> finish() {
        if (!m_compress) {
            if (m_piece_index != 8) return std::nullopt;
            return m_address;
        }
        // Move the pieces read after "::" to the end of the address.
        size_t swaps = m_piece_index - *m_compress;
        size_t index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(m_address[index], m_address[*m_compress + swaps - 1]);
            --index;
            --swaps;
        }
        return m_address;
    }

    std::string_view m_input;
    size_t m_pointer = 0;
    Ipv6Address m_address{};
    size_t m_piece_index = 0;
    std::optional<size_t> m_compress;
    bool m_ipv4_done = false;
};

// Writes lower-case hex pieces and replaces the first longest run of two or more zero pieces
// with "::".
std::string serialize_ipv6(const Ipv6Address& address) {
    size_t best_start = 8;
    size_t best_length = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t run = i;
        while (run < 8 && address[run] == 0) ++run;
        if (run - i > best_length) {
            best_start = i;
            best_length = run - i;
        }
        i = run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (address[i] >> shift) & 0xFu;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

// ---- IPv4 -------------------------------------------------------------------------------

// Larger than any valid part, so a part of any length saturates here instead of overflowing.
constexpr uint64_t kIpv4NumberCap = uint64_t{1} << 32;

// One dot-separated part: decimal, octal with a leading "0", or hex with "0x"; "0x" alone is 0.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char ch : input) {
        int digit = hex_digit_value(static_cast<unsigned char>(ch));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > kIpv4NumberCap) value = kIpv4NumberCap;
    }
    return value;
}

// A host whose last label is a number is meant as an IPv4 address, so it must parse as one.
bool ends_in_number(std::string_view host) {
    if (host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);
    size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == numbers.size()) return std::nullopt;
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    uint64_t last = numbers[count - 1];
    if (last >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    uint64_t address = last;
    for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFFu);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- Domains ----------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view text) {
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = to_ascii_lower(ch);
    return out;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && equals_ascii_case_insensitive(label.substr(0, 4), "xn--");
}

// Maps one label through UTS #46 (non-transitional, no STD3 rules) and Punycode.
std::optional<std::string> label_to_ascii(std::string_view label) {
    if (is_ascii(label) && !starts_with_ace_prefix(label)) return ascii_lower(label);
    std::string input = ascii_lower(label);
    if (input.find('\0') != std::string::npos) return std::nullopt;
    char* output = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                            reinterpret_cast<uint8_t**>(&output), IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&idn2_free)> owner(output, &idn2_free);
    if (rc != IDN2_OK || !output) return std::nullopt;
    return std::string(output);
}

// Length of the full stop at `pos`: "." or one of the three Unicode full stops that domain
// mapping turns into "."; 0 when there is none.
size_t full_stop_length(std::string_view text, size_t pos) {
    if (text[pos] == '.') return 1;
    for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
        if (text.substr(pos, stop.size()) == stop) return stop.size();
    }
    return 0;
}

// Converts a domain with non-ASCII characters label by label. Browsers do not apply the DNS
// hyphen and length rules here; the IDNA library does, so plain ASCII labels bypass it.
std::optional<std::string> unicode_domain_to_ascii(std::string_view domain) {
    std::string out;
    size_t start = 0;
    for (size_t pos = 0; pos <= domain.size();) {
        size_t stop = pos < domain.size() ? full_stop_length(domain, pos) : 0;
        if (pos < domain.size() && stop == 0) {
            ++pos;
            continue;
        }
        auto label = label_to_ascii(domain.substr(start, pos - start));
        if (!label) return std::nullopt;
        out += *label;
        if (pos == domain.size()) break;
        out.push_back('.');
        pos += stop;
        start = pos;
    }
    return out;
}

// `domain` holds percent-decoded bytes. An all-ASCII domain is only lower-cased, as browsers
// do; anything else goes through IDNA, where invalid UTF-8 (U+FFFD) always fails.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::optional<std::string> ascii;
    if (is_ascii(domain)) {
        ascii = ascii_lower(domain);
    } else if (is_valid_utf8(domain)) {
        ascii = unicode_domain_to_ascii(domain);
    }
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char ch : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    return ascii;
}

Result<std::string> parse_opaque_host(std::string_view input) {
    for (char ch : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(ch)))
            return fail("The URL's host contains a character that hosts cannot hold.");
    }
    std::string out;
    for (char ch : input) append_percent_encoded(out, static_cast<unsigned char>(ch), EncodeSet::C0Control);
    return out;
}

} // namespace

Result<std::string> parse_host(std::string_view input, HostKind kind) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return fail("The URL's IPv6 host lacks its closing bracket.");
        auto address = Ipv6Reader(input.substr(1, input.size() - 2)).read();
        if (!address) return fail("The URL's host is not a valid IPv6 address.");
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (kind == HostKind::Opaque) return parse_opaque_host(input);
    auto domain = domain_to_ascii(percent_decode(input));
    if (!domain) return fail("The URL's host is not a valid domain name.");
    if (!ends_in_number(*domain)) return *std::move(domain);
    auto address = parse_ipv4(*domain);
    if (!address) return fail("The URL's host is not a valid IPv4 address.");
    return serialize_ipv4(*address);
}

} // namespace tovan::url_detail
