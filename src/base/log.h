#pragma once

// The shell's lines on standard error. Every line of the program goes through `log_line`, which
// writes the subsystem's prefix, the text and the line's end with one write, so that lines from
// several threads never interleave.
//
// The level says how serious the line is to a reader of the call. It adds no text and hides no
// line: each line reads exactly as its subsystem's prefix and text make it.

#include <string_view>

namespace tovan {

enum class LogLevel { Info, Warning, Error };

// The subsystems' prefixes, part of each line's text.
namespace log_prefix {
inline constexpr std::string_view shell = "Tovan: ";
inline constexpr std::string_view voice = "tovan-voice: ";
inline constexpr std::string_view panel = "tovan-panel: ";
inline constexpr std::string_view window = "tovan-window: ";
inline constexpr std::string_view notify = "tovan-notify: ";
// A line that carries no subsystem's name (the fatal error's).
inline constexpr std::string_view none = "";
} // namespace log_prefix

// Any thread. A failing standard error loses the line and nothing else.
void log_line(LogLevel level, std::string_view prefix, std::string_view text);

} // namespace tovan
