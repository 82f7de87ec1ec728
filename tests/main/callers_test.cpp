/*
 * Tests the caller checks that decide whether a calling page is the Studio main page or the panel
 * page. The pure checks take a window label, a parsed URL and a port. The CallerPages tests run
 * the same checks through a started ShellApp, whose registered Studio port takes the place of the
 * explicit argument. They also run the guard functions, which turn a failed check into a refusal
 * sentence. Pages are built by page_of as the bridge hands them over, with a null parsed URL when
 * the text does not parse.
 */
#include "shell/callers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell_app.h"

namespace tovan::testing {
namespace {

// The test expects every text given here to parse; a failure is recorded naming the text.
Url url_of(const std::string& text)
{
    Result<Url> url = parse_url(text);
    EXPECT_TRUE(url.ok()) << text;
    return std::move(url).value();
}

TEST(CallerChecks, PagesAreJudgedOnTheParsedUrl)
{
    // Each case gives the label, the URL, the Studio port passed in, and the expected result of
    // each check. A main page needs label "main", http in any case, a host the parser reads as the
    // IPv4 loopback address, that port written explicitly, and the root path. The panel needs
    // label "panel" and a path of exactly /panel. Query and fragment are ignored, but the case of
    // the path and the label matters.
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
        {"main", "http://127.0.0.1/", 80, false, false}, // a default port is no port
        {"main", "http://127.0.0.1:80/", 80, false, false},
        {"main", "http://127.0.0.1:0/", 0, false, false}, // no Studio port known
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
    // Both checks run on every case; no case passes both of them.
    for (const Case& c : cases) {
        Url url = url_of(c.url);
        EXPECT_EQ(is_studio_main_page(c.label, url, c.port), c.main_page) << c.label << " " << c.url;
        EXPECT_EQ(is_panel_page_url(c.label, url, c.port), c.panel_page) << c.label << " " << c.url;
    }
}

TEST(CallerChecks, StudioOriginIgnoresPathQueryAndFragment)
{
    // The origin check looks only at scheme, host and port, so any path, query or fragment passes,
    // while another port, the name localhost, or the custom-scheme splash page fails.
    EXPECT_TRUE(is_studio_origin(url_of("http://127.0.0.1:4400/any/path?q=1#f"), 4400));
    EXPECT_FALSE(is_studio_origin(url_of("http://127.0.0.1:4400/any/path?q=1#f"), 4317));
    EXPECT_FALSE(is_studio_origin(url_of("http://localhost:4400/any/path?q=1#f"), 4400));
    EXPECT_FALSE(is_studio_origin(url_of("tovan://localhost/index.html"), 4317));
}

// The calling page as the bridge hands it over with a call.
CallerPage page_of(const std::string& label, const std::string& url)
{
    // Text that fails to parse keeps its raw string but gets a null parsed pointer, and the tests
    // below expect such a page to pass no check.
    Result<Url> parsed = parse_url(url);
    return CallerPage{label, url, parsed ? std::make_shared<const Url>(std::move(parsed).value()) : nullptr};
}

class CallerPages : public ShellApp {};

TEST_F(CallerPages, CallerChecksJudgeTheCallingPageWithTheRegisteredPort)
{
    // Registers 4400 as the Studio port, so the pages on 4317 further down fail the checks.
    start(4400);
    CallerPage main = page_of("main", "http://127.0.0.1:4400/");
    CallerPage panel = page_of("panel", "http://127.0.0.1:4400/panel");
    // Each page passes only the check that belongs to its own window label.
    EXPECT_TRUE(caller_is_studio(app(), main));
    EXPECT_FALSE(caller_is_panel(app(), main));
    EXPECT_TRUE(caller_is_panel(app(), panel));
    EXPECT_FALSE(caller_is_studio(app(), panel));

    // The same pages on the default port pass the permission table but not these checks.
    EXPECT_FALSE(caller_is_studio(app(), page_of("main", "http://127.0.0.1:4317/")));

    // A page whose address is no URL passes no check.
    EXPECT_FALSE(caller_is_panel(app(), page_of("panel", "not a url")));
    // caller_url reports an unparsable page as an error result; for a parsable page it gives the
    // parsed URL.
    EXPECT_FALSE(caller_url(page_of("panel", "not a url")).ok());
    EXPECT_EQ(caller_url(panel).value().pathname(), "/panel");
}

TEST_F(CallerPages, WithoutAStudioPortNoPagePasses)
{
    start(std::nullopt);
    // With no port registered, studio_port_of gives 0, which the pure check already rejects as an
    // unknown port.
    EXPECT_EQ(studio_port_of(app()), 0);
    EXPECT_FALSE(caller_is_studio(app(), page_of("main", "http://127.0.0.1:4317/")));
}

TEST_F(CallerPages, GuardsRefuseWithTheirOwnSentences)
{
    start(4317);
    CallerPage main = page_of("main", "http://127.0.0.1:4317/");
    CallerPage panel = page_of("panel", "http://127.0.0.1:4317/panel");

    // All four guards let the main page through; the notify and confirm guards also return a
    // folder, which must equal app_data_dir.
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

    // Each guard refuses the panel page with its own sentence, which becomes the error text the
    // caller receives.
    EXPECT_EQ(guard_microphone_caller(app(), panel).error(), "Only the Tovan Studio page can use the microphone.");
    EXPECT_EQ(guard_notify_caller(app(), panel).error(), "Only the Tovan Studio page can post notifications.");
    EXPECT_EQ(guard_update_caller(app(), panel).error(), "Only the Tovan Studio page can ask for updates.");
    EXPECT_EQ(guard_confirm_caller(app(), panel).error(), "Only the Tovan Studio page can ask for this.");

    // A page whose address is no URL is no Studio page.
    CallerPage unreadable = page_of("main", "not a url");
    // An unparsable main page gets the same refusals as the panel page.
    EXPECT_EQ(guard_microphone_caller(app(), unreadable).error(), "Only the Tovan Studio page can use the microphone.");
    EXPECT_EQ(guard_notify_caller(app(), unreadable).error(), "Only the Tovan Studio page can post notifications.");
}

// Turns a guard's result into the text to compare: its error, or a marker when it let the call
// through, so an unexpected pass shows up as a mismatch naming it.
template <typename T>
std::string refusal(const Result<T>& guarded)
{
    return guarded ? std::string("(let through)") : guarded.error();
}

// "localhost" may resolve to [::1], where another program may listen on the Studio's port: its
// pages are no Studio pages, in either window.
TEST_F(CallerPages, PagesOnOtherLoopbackNamesPassNoCheck)
{
    start(4317);
    // Each host is a loopback name that fails the IPv4 check; both window labels and all four
    // guards are tried with each one.
    for (const char* host : {"localhost", "[::1]", "localhost."}) {
        const std::string origin = "http://" + std::string(host) + ":4317";
        CallerPage main = page_of("main", origin + "/");
        CallerPage panel = page_of("panel", origin + "/panel");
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
