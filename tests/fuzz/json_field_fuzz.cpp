// json_string_field on any bytes. An input holding a NUL byte is "<key>\0<text>"; otherwise the
// text is read for each key the shell looks up in the Studio's files and replies.
//
// A value found is a view into the text, right after the first "<key>":" of the text, up to
// (not including) the next double quote. When the text is a compact JSON document without
// escapes (where every double quote delimits a string), the reader must agree with a JSON
// parser: it finds the first member named <key>, in document order, whose value is a string.

#include "base/json_field.h"
#include "tests/fuzz/fuzz_check.h"

#include <optional>
#include <string>

namespace {

using tovan::fuzz::printable;

// What the reader must answer for a compact JSON document without escapes: the first member,
// depth first in document order, named `key` and holding a string.
std::optional<std::string> first_string_member(const nlohmann::ordered_json& value, std::string_view key)
{
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (member.is_string() && name == key) return member.get<std::string>();
            if (auto inner = first_string_member(member, key)) return inner;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (auto inner = first_string_member(element, key)) return inner;
        }
    }
    return std::nullopt;
}

void check_field(std::string_view text, std::string_view key)
{
    auto value = tovan::json_string_field(text, key);
    auto context = [&] {
        return "key " + printable(key) + " in " + printable(text) +
               (value ? " gave " + printable(*value) : " gave nothing");
    };
    std::string pattern = "\"" + std::string(key) + "\":\"";
    std::size_t at = text.find(pattern);
    if (value) {
        FUZZ_CHECK(at != std::string_view::npos, context());
        FUZZ_CHECK(value->data() == text.data() + at + pattern.size(), context());
        FUZZ_CHECK(value->find('"') == std::string_view::npos, context());
        FUZZ_CHECK(value->data() + value->size() < text.data() + text.size() && value->data()[value->size()] == '"',
                   context());
    } else {
        bool closed = at != std::string_view::npos && text.find('"', at + pattern.size()) != std::string_view::npos;
        FUZZ_CHECK(!closed, context());
    }

    bool has_escapes = text.find('\\') != std::string_view::npos;
    bool plain_key = key.find_first_of("\"\\") == std::string_view::npos;
    nlohmann::ordered_json document;
    if (has_escapes || !plain_key || !tovan::fuzz::is_compact_json(text, document)) return;
    auto expected = first_string_member(document, key);
    FUZZ_CHECK(value == expected,
               context() + " but a JSON parser finds " + (expected ? printable(*expected) : "nothing"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    std::size_t nul = input.find('\0');
    if (nul != std::string_view::npos) {
        check_field(input.substr(nul + 1), input.substr(0, nul));
        return 0;
    }
    for (std::string_view key : {"proof", "launch", "product", "key", "port"}) check_field(input, key);
    return 0;
}
