#include "base/url_host.h"

#include "base/text.h"
#include "base/url_encoding.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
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

    std::optional<Ipv6Address> read()
    {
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
    int peek() const
    {
        return m_pointer + 1 < m_input.size() ? static_cast<unsigned char>(m_input[m_pointer + 1]) : kEof;
    }

    bool read_piece()
    {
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

    bool read_ipv4_tail()
    {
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
                    return false; // leading zeros are not allowed here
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

    std::optional<Ipv6Address> finish()
    {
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
std::string serialize_ipv6(const Ipv6Address& address)
{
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
std::optional<uint64_t> parse_ipv4_number(std::string_view input)
{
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
bool ends_in_number(std::string_view host)
{
    if (host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);
    size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input)
{
    if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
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

std::string serialize_ipv4(uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFFu);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- Domains ----------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c)
{
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view text)
{
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& ch : out) ch = to_ascii_lower(ch);
    return out;
}

// Browsers map domains with UTS #46 non-transitionally, checking bidirectional text and
// joiners but neither the DNS hyphen rules nor STD3's ASCII rules nor DNS lengths.
constexpr uint32_t kIdnaOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;

// ICU reports hyphen and length faults whatever the options, so those rules are dropped here.
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaCloser {
    void operator()(UIDNA* handle) const { uidna_close(handle); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaCloser>;

// Null when ICU cannot open its mapping data; every non-ASCII domain then fails.
IdnaHandle open_idna()
{
    UErrorCode status = U_ZERO_ERROR;
    IdnaHandle handle(uidna_openUTS46(kIdnaOptions, &status));
    if (U_FAILURE(status)) return nullptr;
    return handle;
}

// One mapper serves every thread: ICU allows concurrent conversions with a UTS #46 object,
// which nothing changes after it is opened.
const UIDNA* shared_idna()
{
    static const IdnaHandle instance = open_idna();
    return instance.get();
}

// Converts a whole domain with non-ASCII characters; labels are split on "." and the Unicode
// full stops by the mapping itself.
std::optional<std::string> unicode_domain_to_ascii(std::string_view domain)
{
    const UIDNA* mapper = shared_idna();
    if (!mapper || domain.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    // Mapping and Punycode can lengthen a domain past this guess; a second pass then gets
    // the exact size.
    constexpr size_t kSlack = 64;
    std::string out(domain.size() + kSlack, '\0');
    for (int pass = 0; pass < 2; ++pass) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII_UTF8(mapper, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
            out.assign(static_cast<size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status) || length < 0 || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return std::nullopt;
}

// `domain` holds percent-decoded bytes. An all-ASCII domain is only lower-cased, as browsers
// do; anything else goes through UTS #46, where invalid UTF-8 (U+FFFD) always fails.
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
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

Result<std::string> parse_opaque_host(std::string_view input)
{
    for (char ch : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(ch)))
            return fail("The URL's host contains a character that hosts cannot hold.");
    }
    std::string out;
    for (char ch : input) append_percent_encoded(out, static_cast<unsigned char>(ch), EncodeSet::C0Control);
    return out;
}

} // namespace

Result<std::string> parse_host(std::string_view input, HostKind kind)
{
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
