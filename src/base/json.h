#pragma once

// Compact JSON text for replies, files and page scripts, and a parser that reports failures as
// values. All functions are pure and may be called from any thread.
//
// Writing rules shared by every function here:
// - No white space between tokens.
// - Objects of nlohmann::json come out with their keys in sorted byte order; objects of
//   nlohmann::ordered_json keep the order in which their keys were added, so a record written
//   field by field keeps its declared key order.
// - In strings the quote, the backslash and the control characters U+0000 to U+001F are
//   escaped (\b \f \n \r \t, the others as \u00XX); every other character, non-ASCII included,
//   is written as UTF-8.
// - Invalid UTF-8 inside a string never fails: each maximal invalid subsequence is written as
//   U+FFFD, exactly as decode_utf8_lossy in base/text.h would replace it.

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovan {

std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// JSON text that is also a valid JavaScript expression in every engine: the JSON text above
// with U+2028 and U+2029 written as \u2028 and \u2029 (before ES2019 they end a JavaScript
// string literal). Use these to put values into scripts evaluated in a page, e.g.
// "window.f&&window.f(" + js_string_literal(text) + ")". The result is not safe for pasting into
// HTML: "</script>" stays as it is, because the shell's scripts are evaluated, never embedded.
std::string js_literal(const nlohmann::json& value);
std::string js_literal(const nlohmann::ordered_json& value);
std::string js_string_literal(std::string_view text);

// Parses one JSON value (surrounding white space and a leading UTF-8 byte order mark allowed).
// Fails with a sentence on a syntax error, invalid UTF-8 in a string, or nesting deeper than
// max_json_depth arrays and objects (deep values would exhaust the stack when written or
// copied). Never throws.
inline constexpr int max_json_depth = 512;
Result<nlohmann::json> parse_json(std::string_view text);

} // namespace tovan
