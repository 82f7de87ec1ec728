#pragma once

// Turns an answer written in Markdown into plain speakable text: code blocks become one short
// remark, Markdown marks and link targets are dropped, web addresses are spoken as "a link", and
// the result is cleaned and cut to 1500 characters. Pure.

#include <string>
#include <string_view>

namespace tovan {

inline constexpr std::size_t SPOKEN_TEXT_LIMIT = 1500;

// The text to speak; empty when nothing speakable is left.
std::string build_spoken_text(std::string_view markdown);

// A piece of a line split at spaces, with a web address replaced by "a link".
std::string_view next_spoken_word(std::string_view piece);

} // namespace tovan
