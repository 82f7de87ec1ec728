/*
 * Builds the pattern "<key>":" and answers the characters from its first occurrence up to the next
 * double quote, as a view into the caller's text, so that text must outlive the result.
 */
#include "base/json_field.h"

#include <string>

namespace tovan {

std::optional<std::string_view> json_string_field(std::string_view text, std::string_view key)
{
    std::string pattern;
    pattern.reserve(key.size() + 4);
    pattern += '"';
    pattern += key;
    pattern += "\":\"";

    auto start = text.find(pattern);
    if (start == std::string_view::npos) return std::nullopt;
    auto value_start = start + pattern.size();
    auto value_end = text.find('"', value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    return text.substr(value_start, value_end - value_start);
}

} // namespace tovan
