/*
 * Lets the Studio's main page or panel page choose a light, dark or desktop-following theme, and
 * logs the appearance that results. setup_window_theme stores the Appearance service in the app's
 * state inside WindowThemeServices. tovan_window_theme runs in order: it checks the caller page,
 * parses the word, sets the theme through the calling window, queues a log line, then resolves.
 * The queued log_theme_change runs on the main thread and reads the service back through
 * current_appearance, so it needs only the AppHandle.
 */
#include "window_style/window_theme.h"

#include <memory>

#include "base/log.h"
#include "shell/callers.h"
#include <utility>

namespace tovan {
namespace {

// Rejection sent when the caller is neither the Studio main page nor a panel page.
constexpr std::string_view REFUSAL = "Only the Tovan Studio can ask this.";
constexpr std::string_view NOT_A_THEME = "That isn't a theme.";
// Stands in for a missing requested appearance in describe_appearance, for example "app appearance
// none (follows the system), drawn dark".
constexpr std::string_view FOLLOWS_DESKTOP = "none (follows the system)";
constexpr std::string_view DRAWN_UNKNOWN = "unknown";

// Kept in the app's managed state so that work queued later can reach the appearance service
// through the handle alone.
struct WindowThemeServices {
    std::shared_ptr<Appearance> appearance;
};

// Fails with "no appearance service" when setup never stored a service or stored a null pointer;
// otherwise the service's own result is passed on unchanged.
Result<AppAppearance> current_appearance(const AppHandle& app)
{
    std::shared_ptr<WindowThemeServices> services = app.try_state<WindowThemeServices>();
    if (!services || !services->appearance) return fail("no appearance service");
    return services->appearance->current();
}

} // namespace

void setup_window_theme(const AppHandle& app, std::shared_ptr<Appearance> appearance)
{
    app.manage<WindowThemeServices>(WindowThemeServices{std::move(appearance)});
}

// Matching is exact, so "Dark" or " dark" gives an empty outer optional. "system" gives an outer
// value holding an empty inner optional, which means follow the desktop.
std::optional<std::optional<Theme>> parse_theme_word(std::string_view word)
{
    if (word == "light") return std::optional<Theme>(Theme::Light);
    if (word == "dark") return std::optional<Theme>(Theme::Dark);
    if (word == "system") return std::optional<Theme>();
    return std::nullopt;
}

std::string describe_appearance(const Result<AppAppearance>& appearance)
{
    // A failed lookup is reported by its error text alone, with no "app appearance" prefix.
    if (!appearance) return appearance.error();
    return "app appearance " + appearance->requested.value_or(std::string(FOLLOWS_DESKTOP)) + ", drawn " +
           appearance->drawn.value_or(std::string(DRAWN_UNKNOWN));
}

void log_theme_change(const AppHandle& app, std::string_view label, std::string_view theme_word)
{
    log_line(LogLevel::Info, log_prefix::window,
             std::string(label) + " theme " + std::string(theme_word) + ": " +
                 describe_appearance(current_appearance(app)));
}

// Every rejection returns at once, so the theme is set only for an allowed page and a valid word.
void tovan_window_theme(CommandCall& call)
{
    const std::string& word = call.args.text("theme");
    std::uint16_t port = studio_port_of(call.app);
    // A caller page whose address did not parse has no Url and is refused like any foreign page.
    const Url* url = call.caller_page.parsed.get();
    const std::string& label = call.caller_page.label;
    if (!url || !(is_studio_main_page(label, *url, port) || is_panel_page_url(label, *url, port))) {
        call.reply.reject(std::string(REFUSAL));
        return;
    }
    std::optional<std::optional<Theme>> theme = parse_theme_word(word);
    if (!theme) {
        call.reply.reject(std::string(NOT_A_THEME));
        return;
    }
    // The framework applies a window's theme to the whole application.
    if (Status set = call.caller.set_theme(*theme); !set) {
        call.reply.reject(set.error());
        return;
    }
    (void)call.app.post([app = call.app, label, word] { log_theme_change(app, label, word); });
    // The reply always reports no backdrop.
    call.reply.resolve({{"backdrop", "none"}});
}

} // namespace tovan
