#pragma once

#include <optional>
#include <string_view>

namespace tovan {

// A minimal reader of string values in small, compactly written JSON texts (the Studio's
// replies and identity files). It is a pattern search, not a parser: it finds the first
// occurrence of "<key>":" anywhere in the text (also inside another value or a nested object)
// and answers the raw characters after it up to the next double quote. Escape sequences are not
// decoded, so an escaped quote ends the value early. No pattern, or no closing quote, gives
// nullopt; an empty value gives an empty view into the text.
std::optional<std::string_view> json_string_field(std::string_view text, std::string_view key);

} // namespace tovan
