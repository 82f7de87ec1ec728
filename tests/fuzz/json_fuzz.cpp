// parse_json and the JSON writers on any bytes.
//
// A text that parses is written, and the written text parses to an equal value and is written
// the same again; the same holds for the script form, which must not hold U+2028 or U+2029.
// A refusal is one of parse_json's two sentences, and a syntax refusal agrees with the JSON
// library's own judgement of the text.

#include "base/json.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::fuzz::printable;

void check_refusal(std::string_view text, const std::string& message)
{
    auto context = [&] { return "text " + printable(text) + " refused with " + printable(message); };
    const std::string too_deep =
        "The JSON text nests arrays and objects more than " + std::to_string(tovan::max_json_depth) + " levels deep.";
    if (message == too_deep) {
        // Only texts that are JSON apart from their depth are refused for depth.
        FUZZ_CHECK(nlohmann::json::accept(text), context());
        return;
    }
    FUZZ_CHECK(message.starts_with("The JSON text is not valid: "), context());
    FUZZ_CHECK(!nlohmann::json::accept(text), context() + ", which the JSON library accepts");
}

void check_written(const nlohmann::json& value, const std::string& written, const tovan::fuzz::Context& context)
{
    FUZZ_CHECK(tovan::is_valid_utf8(written), context());
    auto again = tovan::parse_json(written);
    FUZZ_CHECK(again.ok(), context() + ", which is refused: " + again.error());
    FUZZ_CHECK(*again == value, context() + ", which parses to " + printable(tovan::to_json_text(*again)));
    FUZZ_CHECK(tovan::to_json_text(*again) == tovan::to_json_text(value), context());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = tovan::fuzz::as_text(data, size);

    // Strings from a page may hold any bytes; written into a script they must still be JSON
    // that reads back as the text with invalid sequences replaced.
    std::string literal = tovan::js_string_literal(text);
    auto read_back = tovan::parse_json(literal);
    FUZZ_CHECK(read_back.ok() && read_back->is_string(), "literal " + printable(literal));
    FUZZ_CHECK(read_back->get<std::string>() == tovan::decode_utf8_lossy(text), "literal " + printable(literal));

    auto parsed = tovan::parse_json(text);
    if (!parsed) {
        check_refusal(text, parsed.error());
        return 0;
    }

    std::string written = tovan::to_json_text(*parsed);
    check_written(*parsed, written, [&] { return "text " + printable(text) + " written as " + printable(written); });

    std::string script = tovan::js_literal(*parsed);
    auto context = [&] { return "text " + printable(text) + " in a script as " + printable(script); };
    FUZZ_CHECK(script.find("\xE2\x80\xA8") == std::string::npos, context());
    FUZZ_CHECK(script.find("\xE2\x80\xA9") == std::string::npos, context());
    check_written(*parsed, script, context);

    return 0;
}
