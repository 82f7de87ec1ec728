#include "shell/callers.h"

#include <gtest/gtest.h>

#include <string>

#include "shell_app.h"

namespace tovan::testing {
namespace {

Url url_of(const std::string& text)
{
    Result<Url> url = parse_url(text);
    EXPECT_TRUE(url.ok()) << text;
    return std::move(url).value();
}

TEST(CallerChecks, PagesAreJudgedOnTheParsedUrl)
{
    struct Case {
        const char* label;
        const char* url;
        std::uint16_t port;
        bool main_page;
        bool panel_page;
    } cases[] = {
        {"main", "http://127.0.0.1:4317/", 4317, true, false},
        {"main", "http://127.0.0.1:4317/?launch=abc", 4317, true, false},
        {"main", "http://127.0.0.1:4317/#top", 4317, true, false},
        {"main", "HTTP://127.0.0.1:4317", 4317, true, false},
        // The parser's IPv4 readings: all are 127.0.0.1, the address the Studio proved itself at.
        {"main", "http://127.1:4317/", 4317, true, false},
        {"main", "http://0x7f.0.0.1:4317/", 4317, true, false},
        {"main", "http://0x7f.1:4317/", 4317, true, false},
        {"main", "http://2130706433:4317/", 4317, true, false},
        {"main", "http://0177.0.0.1:4317/", 4317, true, false},
        {"main", "http://127.0.0.1.:4317/", 4317, true, false},
        // Other names of the loopback may reach another program on the Studio's port.
        {"main", "http://localhost:4317/", 4317, false, false},
        {"main", "HTTP://LOCALHOST:4317", 4317, false, false},
        {"main", "http://localhost.:4317/", 4317, false, false},
        {"main", "http://[::1]:4317/", 4317, false, false},
        {"main", "http://[::ffff:127.0.0.1]:4317/", 4317, false, false},
        {"main", "http://127.0.0.2:4317/", 4317, false, false},
        {"main", "http://127.0.0.1:4317/index.html", 4317, false, false},
        {"main", "https://127.0.0.1:4317/", 4317, false, false},
        {"main", "http://127.0.0.1:4318/", 4317, false, false},
        {"main", "http://127.0.0.1/", 80, false, false},          // a default port is no port
        {"main", "http://127.0.0.1:80/", 80, false, false},
        {"main", "http://127.0.0.1:0/", 0, false, false},         // no Studio port known
        {"main", "http://127.0.0.1:4317/panel", 4317, false, false},
        {"panel", "HTTP://127.0.0.1:4317/panel", 4317, false, true},
        {"panel", "http://127.0.0.1:4317/panel?x=1", 4317, false, true},
        {"panel", "http://localhost:4317/panel", 4317, false, false},
        {"panel", "http://[::1]:4317/panel", 4317, false, false},
        {"panel", "http://127.0.0.1:4317/panel/", 4317, false, false},
        {"panel", "http://127.0.0.1:4317/Panel", 4317, false, false},
        {"panel", "http://127.0.0.1:4317/", 4317, false, false},
        {"popup-1", "http://127.0.0.1:4317/", 4317, false, false},
        {"Main", "http://127.0.0.1:4317/", 4317, false, false},
    };
    for (const Case& c : cases) {
        Url url = url_of(c.url);
        EXPECT_EQ(is_studio_main_page(c.label, url, c.port), c.main_page) << c.label << " " << c.url;
        EXPECT_EQ(is_panel_page_url(c.label, url, c.port), c.panel_page) << c.label << " " << c.url;
    }
}

TEST(CallerChecks, StudioOriginIgnoresPathQueryAndFragment)
{
    EXPECT_TRUE(is_studio_origin(url_of("http://127.0.0.1:4400/any/path?q=1#f"), 4400));
    EXPECT_FALSE(is_studio_origin(url_of("http://127.0.0.1:4400/any/path?q=1#f"), 4317));
    EXPECT_FALSE(is_studio_origin(url_of("http://localhost:4400/any/path?q=1#f"), 4400));
    EXPECT_FALSE(is_studio_origin(url_of("tovan://localhost/index.html"), 4317));
}

class CallerWindows : public ShellApp {};

TEST_F(CallerWindows, CallerChecksAskTheWindowAndUseTheRegisteredPort)
{
    start(4400);
    show_page("main", "http://127.0.0.1:4400/");
    show_page("panel", "http://127.0.0.1:4400/panel");
    Window main = *app().get_window("main");
    Window panel = *app().get_window("panel");
    EXPECT_TRUE(caller_is_studio(app(), main));
    EXPECT_FALSE(caller_is_panel(app(), main));
    EXPECT_TRUE(caller_is_panel(app(), panel));
    EXPECT_FALSE(caller_is_studio(app(), panel));

    // The same pages on the default port pass the permission table but not these checks.
    show_page("main", "http://127.0.0.1:4317/");
    EXPECT_FALSE(caller_is_studio(app(), main));

    fake->fail_request("panel", WindowRequestKind::Url, "The web view is gone.");
    EXPECT_FALSE(caller_is_panel(app(), panel));
}

TEST_F(CallerWindows, WithoutAStudioPortNoPagePasses)
{
    start(std::nullopt);
    show_page("main", "http://127.0.0.1:4317/");
    EXPECT_EQ(studio_port_of(app()), 0);
    EXPECT_FALSE(caller_is_studio(app(), *app().get_window("main")));
}

TEST_F(CallerWindows, GuardsRefuseWithTheirOwnSentences)
{
    start(4317);
    show_page("main", "http://127.0.0.1:4317/");
    show_page("panel", "http://127.0.0.1:4317/panel");
    Window main = *app().get_window("main");
    Window panel = *app().get_window("panel");

    EXPECT_TRUE(guard_microphone_caller(app(), main).ok());
    EXPECT_TRUE(guard_update_caller(app(), main).ok());
    Result<std::filesystem::path> data = app().app_data_dir();
    ASSERT_TRUE(data.ok()) << data.error();
    Result<std::filesystem::path> notify_dir = guard_notify_caller(app(), main);
    Result<std::filesystem::path> confirm_dir = guard_confirm_caller(app(), main);
    ASSERT_TRUE(notify_dir.ok()) << notify_dir.error();
    ASSERT_TRUE(confirm_dir.ok()) << confirm_dir.error();
    EXPECT_EQ(*notify_dir, *data);
    EXPECT_EQ(*confirm_dir, *data);

    EXPECT_EQ(guard_microphone_caller(app(), panel).error(), "Only the Tovan Studio page can use the microphone.");
    EXPECT_EQ(guard_notify_caller(app(), panel).error(), "Only the Tovan Studio page can post notifications.");
    EXPECT_EQ(guard_update_caller(app(), panel).error(), "Only the Tovan Studio page can ask for updates.");
    EXPECT_EQ(guard_confirm_caller(app(), panel).error(), "Only the Tovan Studio page can ask for this.");

    // A window that cannot say which page it shows is refused with the framework's words.
    fake->fail_request("main", WindowRequestKind::Url, "The web view is gone.");
    EXPECT_EQ(guard_microphone_caller(app(), main).error(), "The web view is gone.");
    EXPECT_EQ(guard_notify_caller(app(), main).error(), "The web view is gone.");
}

template <typename T>
std::string refusal(const Result<T>& guarded)
{
    return guarded ? std::string("(let through)") : guarded.error();
}

// "localhost" may resolve to [::1], where another program may listen on the Studio's port: its
// pages are no Studio pages, in either window.
TEST_F(CallerWindows, PagesOnOtherLoopbackNamesPassNoCheck)
{
    start(4317);
    for (const char* host : {"localhost", "[::1]", "localhost."}) {
        const std::string origin = "http://" + std::string(host) + ":4317";
        show_page("main", origin + "/");
        show_page("panel", origin + "/panel");
        Window main = *app().get_window("main");
        Window panel = *app().get_window("panel");
        EXPECT_FALSE(caller_is_studio(app(), main)) << origin;
        EXPECT_FALSE(caller_is_panel(app(), panel)) << origin;
        EXPECT_EQ(refusal(guard_microphone_caller(app(), main)), "Only the Tovan Studio page can use the microphone.");
        EXPECT_EQ(refusal(guard_notify_caller(app(), main)), "Only the Tovan Studio page can post notifications.");
        EXPECT_EQ(refusal(guard_update_caller(app(), main)), "Only the Tovan Studio page can ask for updates.");
        EXPECT_EQ(refusal(guard_confirm_caller(app(), main)), "Only the Tovan Studio page can ask for this.");
    }
}

} // namespace
} // namespace tovan::testing
