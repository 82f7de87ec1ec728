/*
 * Decodes, encodes and inspects UTF-8 one scalar value at a time. decode_utf8_at is the single
 * decoder behind the decoding, validation, counting, trimming and sanitising functions, so they
 * all treat invalid bytes the same way, and append_utf8 is the single encoder. to_lower_full runs
 * the text through ICU's UTF-16 conversion and case functions.
 */
#include "base/text.h"

#include <vector>

#include <unicode/ustring.h>

namespace tovan {

namespace {

// C0 controls, DEL and C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

} // namespace

char32_t decode_utf8_at(std::string_view bytes, std::size_t& pos)
{
    auto lead = static_cast<unsigned char>(bytes[pos++]);
    if (lead < 0x80) return lead;

    // The lead byte fixes how many continuation bytes follow and narrows the range of the
    // first one, which rules out overlong forms, surrogates and values above U+10FFFF.
    int needed = 0;
    char32_t value = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // Example: E0 A0 80 decodes to U+0800, while E0 80 80 fails at the second byte because lower
    // is 0xA0, and ED A0 80 fails because upper is 0x9F.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        // Stray continuation bytes 80 to BF, C0, C1 and F5 to FF each become one U+FFFD, consuming
        // only that byte.
        return replacement_character;
    }

    for (int i = 0; i < needed; ++i) {
        // A byte that does not continue the sequence is not consumed: it starts the next one.
        if (pos >= bytes.size()) return replacement_character;
        auto next = static_cast<unsigned char>(bytes[pos]);
        // Example: "\xE2\x82A" gives U+FFFD for the first two bytes, and the next call returns
        // "A".
        if (next < lower || next > upper) return replacement_character;
        // Only the first continuation byte has a narrowed range.
        lower = 0x80;
        upper = 0xBF;
        value = (value << 6) | (next & 0x3F);
        ++pos;
    }
    return value;
}

std::u32string decode_utf8(std::string_view bytes)
{
    std::u32string out;
    // Decoding never yields more characters than there are bytes.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) out += decode_utf8_at(bytes, pos);
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, decode_utf8_at(bytes, pos));
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t start = pos;
        char32_t c = decode_utf8_at(bytes, pos);
        // A U+FFFD in the input is valid; one that stands for other bytes is not.
        if (c == replacement_character && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
            return false;
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_character;
    auto byte = [&out](char32_t bits) { out += static_cast<char>(static_cast<unsigned char>(bits)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

std::string encode_utf8(std::u32string_view text)
{
    std::string out;
    // Each character takes at least one byte, so this is a lower bound.
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::size_t count_scalar_values(std::string_view bytes)
{
    std::size_t count = 0;
    // Each call consumes at least one byte, so the loop ends, and each U+FFFD counts as one
    // character.
    for (std::size_t pos = 0; pos < bytes.size(); ++count) decode_utf8_at(bytes, pos);
    return count;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space_start(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // start is kept because pos has already moved past the character being tested.
        if (!is_white_space(decode_utf8_at(text, pos))) return text.substr(start);
    }
    return text.substr(text.size());
}

std::string_view trim_white_space_end(std::string_view text)
{
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // end ends up just past the last non-white-space character: for " a b " it falls after
        // "b", and for text that is all white space it stays 0.
        if (!is_white_space(decode_utf8_at(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::string escape_markup_text(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string sanitize_text(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(text.size());
    // Byte offset in `out` where each character starts, to cut by characters later.
    std::vector<std::size_t> starts;
    bool space_pending = false;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = decode_utf8_at(text, pos);
        if (is_control(c) || is_white_space(c)) {
            // Separators before the first kept character change nothing because out is still
            // empty; a trailing run sets the flag, but nothing follows to write the space.
            space_pending = !out.empty();
            continue;
        }
        if (space_pending) {
            // The inserted space has its own entry, so it counts against the limit.
            starts.push_back(out.size());
            out += ' ';
            space_pending = false;
        }
        starts.push_back(out.size());
        append_utf8(out, c);
    }

    if (starts.size() <= limit) return out;
    if (limit == 0) return {};
    // Example: "ab cd" has five characters; with limit 3, starts[2] is 2, giving "ab" plus "…".
    // With limit 4, starts[3] is 3, and "ab " is trimmed to "ab", giving "ab…".
    std::string cut(trim_white_space_end(std::string_view(out).substr(0, starts[limit - 1])));
    cut += "\u2026";
    return cut;
}

std::string to_lower_full(std::string_view text)
{
    // ICU receives only valid UTF-8; on any ICU failure below, this repaired text is returned as
    // it is.
    const std::string valid = decode_utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // Preflight: with a null buffer of size 0, ICU reports only the length, together with
    // U_BUFFER_OVERFLOW_ERROR.
    u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    // One extra unit for the terminator ICU writes.
    std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), units + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;
    // Lower-casing may lengthen the text; ask for the size first.
    status = U_ZERO_ERROR;
    // The empty locale name selects the root rules.
    int32_t lowered_units = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::vector<UChar> lowered(static_cast<std::size_t>(lowered_units) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lowered.data(), lowered_units + 1, wide.data(), units, "", &status);
    if (U_FAILURE(status)) return valid;
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    // Exactly bytes long, with no room for a terminator, so ICU can only report the string as
    // unterminated.
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, nullptr, lowered.data(), lowered_units, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
    return out;
}

bool is_valid_task_id(std::string_view text)
{
    constexpr std::size_t max_length = 100;
    if (text.empty() || text.size() > max_length) return false;
    for (char c : text) {
        bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

} // namespace tovan
