/*
 * Drives the `tovan_window_theme` command through the `ShellApp` fake and checks the reply, the
 * theme the fake window recorded, and the line written to standard error. `SetUp` serves a main
 * page and a panel page on port 4317 and gives the appearance query a default answer, which tests
 * override before asking. `ask` wraps one call in a stderr capture and pumps the main loop before
 * reading the capture. The tests cover the success path, the return to the system theme, refusals
 * by caller and by word, failures passed on from the framework, and a failing appearance query.
 */
#include "window_style/window_theme.h"

#include <gtest/gtest.h>

#include <string>

#include "shell_app.h"

namespace tovan::testing {
namespace {

// A caller is accepted only when its label and its URL match one of these two pairs exactly.
constexpr const char* main_page = "http://127.0.0.1:4317/";
constexpr const char* panel_page = "http://127.0.0.1:4317/panel";
// The reply body every successful call resolves with.
const nlohmann::json backdrop_none = {{"backdrop", "none"}};

class WindowTheme : public ShellApp {
protected:
    void SetUp() override
    {
        // The port must match the one in the page URLs, or every call is refused as a foreign
        // caller.
        start(4317);
        show_page("main", main_page);
        show_page("panel", panel_page);
        platform.appearance->set_answer(AppAppearance{std::nullopt, "Adwaita"});
    }

    // Calls the command and answers the reply with what it wrote to standard error, once the
    // main loop has run the queued log line.
    std::pair<Result<PageReply>, std::string> ask(const std::string& label, const std::string& url, nlohmann::json args)
    {
        ::testing::internal::CaptureStderr();
        // Without the pump, the capture would close before the queued log line ran and the log
        // would read as empty.
        Result<PageReply> reply = call(label, url, "tovan_window_theme", std::move(args));
        fake->pump();
        return {std::move(reply), ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(WindowTheme, PanelPageTurnsTheApplicationDarkAndLogsIt)
{
    // The appearance answer is set before the call because the log line reports what the query
    // returns at that moment.
    platform.appearance->set_answer(AppAppearance{"Dark", "Adwaita:dark"});
    auto [reply, log] = ask("panel", panel_page, {{"theme", "dark"}});
    expect_reply(reply, resolved(backdrop_none));
    EXPECT_EQ(fake->window("panel").theme, Theme::Dark);
    EXPECT_EQ(log, "tovan-window: panel theme dark: app appearance Dark, drawn Adwaita:dark\n");
    // The appearance was queried exactly once, and only on the test's thread, which is where the
    // main loop is pumped.
    EXPECT_EQ(platform.appearance->calling_threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
}

// After "dark", the word "system" clears the window's theme to `std::nullopt`. Setting "light"
// afterwards still works, so clearing leaves nothing stuck.
TEST_F(WindowTheme, SystemAfterDarkFollowsTheDesktopAgain)
{
    expect_reply(ask("main", main_page, {{"theme", "dark"}}).first, resolved(backdrop_none));
    platform.appearance->set_answer(AppAppearance{std::nullopt, std::nullopt});
    auto [reply, log] = ask("main", main_page, {{"theme", "system"}});
    expect_reply(reply, resolved(backdrop_none));
    EXPECT_EQ(fake->window("main").theme, std::nullopt);
    // With both parts `std::nullopt`, the log spells out "none (follows the system)" and "unknown"
    // rather than leaving them blank.
    EXPECT_EQ(log, "tovan-window: main theme system: app appearance none (follows the system), drawn unknown\n");

    expect_reply(ask("main", main_page, {{"theme", "light"}}).first, resolved(backdrop_none));
    EXPECT_EQ(fake->window("main").theme, Theme::Light);
}

// A refused call writes no log line and sends no SetTheme request. The sixth case shows the order:
// the caller is checked before the theme word, so a bad caller with a bad word gets the caller
// refusal.
TEST_F(WindowTheme, OnlyTheStudioPagesMayAskAndOnlyForKnownWords)
{
    struct Case {
        const char* label;
        const char* url;
        const char* theme;
        const char* refusal;
    } cases[] = {
        {"popup-1", main_page, "dark", "Only the Tovan Studio can ask this."},
        {"main", "http://127.0.0.1:4400/", "dark", "Only the Tovan Studio can ask this."},
        {"main", "http://127.0.0.1:4317/index.html", "dark", "Only the Tovan Studio can ask this."},
        {"panel", main_page, "dark", "Only the Tovan Studio can ask this."},
        {"main", panel_page, "dark", "Only the Tovan Studio can ask this."},
        {"popup-1", main_page, "auto", "Only the Tovan Studio can ask this."}, // caller first
        {"main", main_page, "Dark", "That isn't a theme."},
        {"main", main_page, "auto", "That isn't a theme."},
        {"panel", panel_page, "", "That isn't a theme."},
    };
    for (const Case& c : cases) {
        auto [reply, log] = ask(c.label, c.url, {{"theme", c.theme}});
        expect_reply(reply, rejected(c.refusal));
        EXPECT_EQ(log, "") << c.label << " " << c.url << " " << c.theme;
    }
    // This covers all three windows, so no refused call reached the framework.
    for (const char* label : {"main", "panel", "popup-1"}) {
        const FakeWindow& window = fake->window(label);
        EXPECT_EQ(std::count(window.requests.begin(), window.requests.end(), WindowRequestKind::SetTheme), 0) << label;
    }
}

TEST_F(WindowTheme, FrameworkFailuresArePassedOnAndNothingIsLogged)
{
    // The framework's message is passed on unchanged as the refusal.
    fake->fail_request("main", WindowRequestKind::SetTheme, "The theme cannot be changed.");
    auto [refused, quiet] = ask("main", main_page, {{"theme", "dark"}});
    expect_reply(refused, rejected("The theme cannot be changed."));
    EXPECT_EQ(quiet, "");

    // The panel page called, and its window is gone by the time the body acts on it.
    ASSERT_TRUE(app().get_window("panel")->destroy().ok());
    ::testing::internal::CaptureStderr();
    // The window is already destroyed, so this call is made directly with its own capture. The
    // refusal names the missing window.
    expect_reply(fake->call_command("panel", panel_page, "tovan_window_theme",
                                    CommandArgs::from_json({{"theme", "dark"}}), wait_limit),
                 rejected("The window \"panel\" does not exist."));
    fake->pump();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A failing appearance query does not fail the command: the reply still resolves, and the
// failure's message replaces the appearance part of the log line.
TEST_F(WindowTheme, LogLineSaysWhyThereIsNoAppearance)
{
    platform.appearance->set_answer(fail("no display"));
    auto [reply, log] = ask("main", main_page, {{"theme", "light"}});
    expect_reply(reply, resolved(backdrop_none));
    EXPECT_EQ(log, "tovan-window: main theme light: no display\n");
}

} // namespace
} // namespace tovan::testing
