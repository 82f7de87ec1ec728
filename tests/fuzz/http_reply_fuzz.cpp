// The readers of loopback HTTP replies on any bytes, and the request writers on any target.
//
// The first line is a prefix of the reply that ends where its first line feed (and one CR
// before it) begins. A status is 200 exactly when the second white-space-separated word of that
// line is "200" (and, for HTTP/1, the line starts with "HTTP/1."). Head, separator and body
// put together give the reply back, and the head holds no separator. A reply as text is valid
// UTF-8 and equals the bytes when they were valid. A request that is written has the target in
// its request line and reads back, through the same readers, as that line and its body.

#include "base/http.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::StatusProtocol;
using tovan::fuzz::printable;

constexpr std::string_view separator = "\r\n\r\n";

void check_first_line(std::string_view reply, const tovan::fuzz::Context& context)
{
    std::string_view line = tovan::http_first_line(reply);
    FUZZ_CHECK(line.data() == reply.data(), context());
    FUZZ_CHECK(line.find('\n') == std::string_view::npos, context());
    std::string_view after = reply.substr(line.size());
    bool ends_there = after.empty() || after.starts_with("\n") || after.starts_with("\r\n") ||
                      (after == "\r" && reply.find('\n') == std::string_view::npos);
    FUZZ_CHECK(ends_there, context() + " first line " + printable(line));
}

// The second word of a line, told apart by the Unicode White_Space characters.
std::string second_word(std::string_view line)
{
    std::u32string characters = tovan::decode_utf8(line);
    std::vector<std::u32string> words(1);
    for (char32_t c : characters) {
        if (!tovan::is_white_space(c)) {
            words.back() += c;
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    return words.size() > 1 ? tovan::encode_utf8(words[1]) : std::string();
}

void check_status(std::string_view reply, const tovan::fuzz::Context& context)
{
    std::string_view line = tovan::http_first_line(reply);
    bool any = tovan::http_status_is_200(reply, StatusProtocol::Any);
    bool http1 = tovan::http_status_is_200(reply, StatusProtocol::Http1);
    FUZZ_CHECK(any == (second_word(line) == "200"), context() + " status word " + printable(second_word(line)));
    FUZZ_CHECK(http1 == (any && line.starts_with("HTTP/1.")), context());
}

void check_split(std::string_view reply, const tovan::fuzz::Context& context)
{
    auto parts = tovan::split_http_reply(reply);
    if (!parts) {
        FUZZ_CHECK(reply.find(separator) == std::string_view::npos, context());
        return;
    }
    FUZZ_CHECK(parts->head.find(separator) == std::string_view::npos, context());
    FUZZ_CHECK(std::string(parts->head) + std::string(separator) + std::string(parts->body) == reply, context());
}

void check_text(std::string_view reply, const tovan::fuzz::Context& context)
{
    std::string text = tovan::http_reply_text(reply);
    FUZZ_CHECK(tovan::is_valid_utf8(text), context());
    FUZZ_CHECK((text == reply) == tovan::is_valid_utf8(reply), context());
}

void check_request(std::string_view target, std::string_view body)
{
    auto get = tovan::http_get_request(target, 4317);
    auto post = tovan::http_post_json_request(target, 4317, body);
    FUZZ_CHECK(get.ok() == post.ok(), "target " + printable(target));
    bool allowed = !target.empty() && target.front() == '/';
    for (char c : target)
        allowed = allowed && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    FUZZ_CHECK(get.ok() == allowed, "target " + printable(target));
    if (!get) {
        const std::string refusal = "invalid request target: it must begin with \"/\" and hold only printable "
                                    "ASCII characters without spaces";
        FUZZ_CHECK(get.error() == refusal && post.error() == refusal,
                   "target " + printable(target) + ": " + get.error());
        return;
    }
    auto context = [&get] { return "request " + printable(*get); };
    FUZZ_CHECK(tovan::http_first_line(*get) == "GET " + std::string(target) + " HTTP/1.0", context());
    auto get_parts = tovan::split_http_reply(*get);
    FUZZ_CHECK(get_parts && get_parts->body.empty(), context());

    auto post_context = [&post] { return "request " + printable(*post); };
    FUZZ_CHECK(tovan::http_first_line(*post) == "POST " + std::string(target) + " HTTP/1.0", post_context());
    auto post_parts = tovan::split_http_reply(*post);
    FUZZ_CHECK(post_parts && post_parts->body == body, post_context());
    std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    FUZZ_CHECK((std::string(post_parts->head) + "\r\n").find(length) != std::string::npos, post_context());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view reply = tovan::fuzz::as_text(data, size);
    auto context = [reply] { return "reply " + printable(reply); };
    check_first_line(reply, context);
    check_status(reply, context);
    check_split(reply, context);
    check_text(reply, context);

    // The same bytes as a request target, and the body a post would carry after the first NUL.
    std::size_t nul = reply.find('\0');
    check_request(reply.substr(0, nul), nul == std::string_view::npos ? std::string_view() : reply.substr(nul + 1));
    return 0;
}
