// Random and truncated bytes through the readers that take outside input. Run under the asan
// preset too; the inputs come from a fixed seed so a failure repeats.

#include "base/http.h"
#include "base/json.h"
#include "base/json_field.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tovan {
namespace {

// Bytes drawn mostly from JSON punctuation, UTF-8 lead and continuation bytes and the pattern
// of a field, so the readers' interesting paths are reached often.
std::string random_input(std::mt19937& random)
{
    static const std::vector<std::string> pieces = {
        "\"",
        ":",
        "{",
        "}",
        "[",
        "]",
        ",",
        "\\",
        "\"proof\":\"",
        "\"proof\"",
        "1",
        "-",
        "e",
        "true",
        "null",
        " ",
        "\n",
        "a",
        "\xC3",
        "\xA9",
        "\xE2\x80\xA8",
        "\xF0",
        "\x9F",
        "\x80",
        "\xBF",
        "\xFF",
        "\xED\xA0",
        "\\u",
        "d83d",
        "HTTP/1.0 200 OK",
        "HTTP/2 ",
        "\r\n",
        "\r\n\r\n",
        std::string(1, '\0'),
        "\xEF\xBB\xBF",
    };
    std::uniform_int_distribution<std::size_t> length(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out;
    for (std::size_t n = length(random); n > 0; --n) {
        if (random() % 4 == 0) {
            out += static_cast<char>(byte(random));
        } else {
            out += pieces[pick(random)];
        }
    }
    return out;
}

void check_readers(const std::string& input)
{
    SCOPED_TRACE(testing::PrintToString(input));

    auto field = json_string_field(input, "proof");
    if (field) {
        EXPECT_GE(field->data(), input.data());
        EXPECT_LE(field->data() + field->size(), input.data() + input.size());
        EXPECT_EQ(field->find('"'), std::string_view::npos);
    }

    std::string lossy = decode_utf8_lossy(input);
    EXPECT_TRUE(is_valid_utf8(lossy));
    EXPECT_EQ(decode_utf8(lossy), decode_utf8(input));
    EXPECT_EQ(is_valid_utf8(input), lossy == input);

    std::string clean = sanitize_text(input, 12);
    EXPECT_TRUE(is_valid_utf8(clean));
    EXPECT_LE(count_scalar_values(clean), 12U);
    EXPECT_EQ(trim_white_space(clean), clean);

    // Writing any bytes as a JSON string and reading them back gives their lossy decoding.
    auto round_trip = parse_json(to_json_text(nlohmann::json(input)));
    ASSERT_TRUE(round_trip.ok()) << round_trip.error();
    EXPECT_EQ(round_trip->get<std::string>(), lossy);

    // A reply from a loopback peer: any bytes split, decode and classify without reading out of
    // bounds, and the parts are views into the reply.
    std::string reply_text = http_reply_text(input);
    EXPECT_TRUE(is_valid_utf8(reply_text));
    std::string_view first = http_first_line(reply_text);
    EXPECT_EQ(reply_text.compare(0, first.size(), first), 0);
    if (http_status_is_200(input, StatusProtocol::Http1)) {
        EXPECT_TRUE(http_status_is_200(input, StatusProtocol::Any));
    }
    if (auto parts = split_http_reply(reply_text)) {
        EXPECT_EQ(parts->head.size() + 4 + parts->body.size(), reply_text.size());
        EXPECT_EQ(reply_text.find("\r\n\r\n"), parts->head.size());
    } else {
        EXPECT_EQ(reply_text.find("\r\n\r\n"), std::string::npos);
    }

    auto parsed = parse_json(input);
    if (parsed.ok()) {
        auto again = parse_json(to_json_text(*parsed));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *parsed);
    } else {
        EXPECT_FALSE(parsed.error().empty());
    }
}

TEST(ReaderRobustness, RandomBytes)
{
    std::mt19937 random(20240613);
    for (int i = 0; i < 4000; ++i) check_readers(random_input(random));
}

TEST(ReaderRobustness, TruncatedValidTexts)
{
    const std::string samples[] = {
        R"({"product":"tovan-studio","port":4317,"key":"00ff"})",
        "{\"proof\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"nested\":{\"a\":[1,2.5e3,-0,null,true]}}",
        "\xEF\xBB\xBF[\"\\u00e9\\ud83d\\ude00\\n\",\"\xE2\x80\xA8\"]",
    };
    for (const auto& sample : samples) {
        for (std::size_t length = 0; length <= sample.size(); ++length) check_readers(sample.substr(0, length));
    }
}

} // namespace
} // namespace tovan
