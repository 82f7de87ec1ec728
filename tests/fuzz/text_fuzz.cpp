// The UTF-8 text rules on any bytes.
//
// Decoding and encoding agree with each other: the lossy text is valid UTF-8, equals the bytes
// exactly when they were valid, and is what the decoded characters encode to; decoding it
// again changes nothing. Trimming gives a part of the text that starts and ends with a
// character that is not white space and is a fixed point. The sanitised text is valid UTF-8,
// within its limit, has no control characters, no white space other than single inner spaces,
// and sanitising it again with the same limit gives it back.

#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::fuzz::printable;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void check_decoding(std::string_view bytes, const tovan::fuzz::Context& context)
{
    std::string lossy = tovan::decode_utf8_lossy(bytes);
    std::u32string characters = tovan::decode_utf8(bytes);
    bool valid = tovan::is_valid_utf8(bytes);
    FUZZ_CHECK(tovan::is_valid_utf8(lossy), context() + " lossy " + printable(lossy));
    FUZZ_CHECK((lossy == bytes) == valid, context());
    FUZZ_CHECK(tovan::encode_utf8(characters) == lossy, context());
    FUZZ_CHECK(tovan::decode_utf8(lossy) == characters, context());
    FUZZ_CHECK(tovan::count_scalar_values(bytes) == characters.size(), context());
    FUZZ_CHECK(characters.size() <= bytes.size(), context());
    for (char32_t c : characters) FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF), context());
}

bool starts_with_white_space(std::string_view text)
{
    if (text.empty()) return false;
    std::size_t pos = 0;
    return tovan::is_white_space(tovan::decode_utf8_at(text, pos));
}

bool ends_with_white_space(std::string_view text)
{
    std::u32string characters = tovan::decode_utf8(text);
    return !characters.empty() && tovan::is_white_space(characters.back());
}

void check_trimming(std::string_view bytes, const tovan::fuzz::Context& context)
{
    std::string_view both = tovan::trim_white_space(bytes);
    std::string_view start = tovan::trim_white_space_start(bytes);
    std::string_view end = tovan::trim_white_space_end(bytes);
    auto where = [&] { return context() + " trimmed to " + printable(both); };
    FUZZ_CHECK(start.data() + start.size() == bytes.data() + bytes.size(), where());
    FUZZ_CHECK(end.data() == bytes.data(), where());
    if (!both.empty()) {
        FUZZ_CHECK(both.data() == start.data() && both.data() + both.size() == end.data() + end.size(), where());
    } else {
        FUZZ_CHECK(start.empty() && end.empty(), where());
    }
    FUZZ_CHECK(!starts_with_white_space(start) && !starts_with_white_space(both), where());
    FUZZ_CHECK(!ends_with_white_space(end) && !ends_with_white_space(both), where());
    FUZZ_CHECK(tovan::trim_white_space(both) == both, where());
    // Only white space was removed.
    FUZZ_CHECK(tovan::trim_white_space(bytes.substr(0, bytes.size() - start.size())).empty(), where());
    FUZZ_CHECK(tovan::trim_white_space(bytes.substr(end.size())).empty(), where());
}

void check_sanitising(std::string_view bytes, std::size_t limit, const tovan::fuzz::Context& context)
{
    std::string clean = tovan::sanitize_text(bytes, limit);
    auto where = [&] {
        return context() + " with limit " + std::to_string(limit) + " sanitised to " + printable(clean);
    };
    FUZZ_CHECK(tovan::is_valid_utf8(clean), where());
    std::u32string characters = tovan::decode_utf8(clean);
    FUZZ_CHECK(characters.size() <= limit, where());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        char32_t c = characters[i];
        FUZZ_CHECK(!is_control(c), where());
        if (tovan::is_white_space(c)) {
            FUZZ_CHECK(c == U' ' && i > 0 && i + 1 < characters.size() && characters[i + 1] != U' ', where());
        }
    }
    FUZZ_CHECK(tovan::sanitize_text(clean, limit) == clean,
               where() + ", which sanitises to " + printable(tovan::sanitize_text(clean, limit)));
    // Within the limit nothing but separators is lost.
    std::string unlimited = tovan::sanitize_text(bytes, bytes.size() + 1);
    if (tovan::count_scalar_values(unlimited) <= limit) FUZZ_CHECK(clean == unlimited, where());
}

void check_task_id(std::string_view bytes, const tovan::fuzz::Context& context)
{
    bool expected = !bytes.empty() && bytes.size() <= 100;
    for (char c : bytes) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        expected = expected && allowed;
    }
    FUZZ_CHECK(tovan::is_valid_task_id(bytes) == expected, context());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes = tovan::fuzz::as_text(data, size);
    auto context = [bytes] { return "bytes " + printable(bytes); };
    check_decoding(bytes, context);
    check_trimming(bytes, context);
    // The first byte picks a limit, so that short limits that cut the text are tried as often
    // as long ones that keep it.
    std::size_t limit = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 40;
    check_sanitising(bytes, limit, context);
    check_sanitising(bytes, 1000, context);
    check_task_id(bytes, context);
    return 0;
}
