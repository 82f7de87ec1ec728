#include "base/json.h"

#include <utility>

namespace tovan {

namespace {

template <typename Json>
std::string compact_text(const Json& value)
{
    // The replacing handler makes dump() total: with it nlohmann never throws on bad UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// U+2028 and U+2029 can only occur inside string literals of a JSON text, so replacing their
// byte sequences everywhere is exact.
std::string escape_line_terminators(std::string text)
{
    constexpr std::string_view line_separator = "\xE2\x80\xA8";
    constexpr std::string_view paragraph_separator = "\xE2\x80\xA9";
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;
    while (!rest.empty()) {
        if (rest.starts_with(line_separator)) {
            out += "\\u2028";
            rest.remove_prefix(line_separator.size());
        } else if (rest.starts_with(paragraph_separator)) {
            out += "\\u2029";
            rest.remove_prefix(paragraph_separator.size());
        } else {
            out += rest.front();
            rest.remove_prefix(1);
        }
    }
    return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the bracket is noise for
// a sentence shown in a log line.
std::string parse_error_detail(const char* what)
{
    std::string_view text = what;
    if (text.starts_with("[")) {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// Whether a JSON text opens an array or object inside `limit` open ones, strings skipped. Up to
// where the text stops being JSON this counts exactly as the parser does; past it, it only
// counts more. So "no" means the parser never reaches the limit.
bool may_nest_deeper_than(std::string_view text, int limit)
{
    int open = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (open >= limit) return true;
            ++open;
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return false;
}

} // namespace

std::string to_json_text(const nlohmann::json& value) { return compact_text(value); }

std::string to_json_text(const nlohmann::ordered_json& value) { return compact_text(value); }

std::string js_literal(const nlohmann::json& value) { return escape_line_terminators(compact_text(value)); }

std::string js_literal(const nlohmann::ordered_json& value) { return escape_line_terminators(compact_text(value)); }

std::string js_string_literal(std::string_view text) { return js_literal(nlohmann::json(std::string(text))); }

Result<nlohmann::json> parse_json(std::string_view text)
{
    bool too_deep = false;
    // Returning false discards the container, so an over-deep input costs no more memory than
    // its own size while the parser reads on to the end.
    auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        bool opens =
            event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= max_json_depth) too_deep = true;
        return !too_deep;
    };
    try {
        // Most texts are shallow, and the plain parser reads them much faster than one that
        // calls back for every value.
        if (!may_nest_deeper_than(text, max_json_depth)) return nlohmann::json::parse(text.begin(), text.end());
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit_depth);
        if (too_deep) {
            return fail("The JSON text nests arrays and objects more than " + std::to_string(max_json_depth) +
                        " levels deep.");
        }
        return value;
    } catch (const nlohmann::json::exception& error) {
        return fail("The JSON text is not valid: " + parse_error_detail(error.what()));
    }
}

} // namespace tovan
