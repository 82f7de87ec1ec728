#pragma once

// The window theme command: the Studio's main page or panel page chooses a light or dark
// appearance for the whole application, or lets it follow the desktop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/geometry.h"
#include "platform/appearance.h"

namespace tovan {

// Gives the window theme the desktop's appearance; the first one given stays. Without one the
// theme log line says there is no appearance service.
void setup_window_theme(const AppHandle& app, std::shared_ptr<Appearance> appearance);

// Command body (argument theme: "light", "dark" or "system", case matters). Answers
// {"backdrop":"none"} once the theme is set and its log line is queued.
void tovan_window_theme(CommandCall& call);
inline constexpr ArgSpec WINDOW_THEME_ARGS[] = {{"theme", ArgType::Text}};

// The framework theme for a theme word: none inside means "follow the desktop"; no answer at
// all means the word is not a theme.
std::optional<std::optional<Theme>> parse_theme_word(std::string_view word);

// "app appearance <requested>, drawn <drawn>", or the reason there is no appearance to report.
std::string describe_appearance(const Result<AppAppearance>& appearance);

// Main thread: writes "tovan-window: <label> theme <word>: <appearance>" to standard error,
// with the appearance given at setup.
void log_theme_change(const AppHandle& app, std::string_view label, std::string_view theme_word);

} // namespace tovan
