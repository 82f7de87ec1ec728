#include "main/page_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/events.h"
#include "shell_fixture.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using startup_testing::ShellTest;

const std::string splash_page = "tovan://localhost/index.html";
const std::string reloading_line = "Tovan: the main window's page ended (the web process crashed); reloading it\n";

// The shell's handlers on the fake backend with the main window built from its configuration
// entry, as the setup step builds it.
class PageRecovery : public ShellTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_app().ok());
        Result<Window> main = WindowBuilder(handle(), startup_testing::main_window_entry()).build();
        ASSERT_TRUE(main.ok()) << main.error();
    }

    void show(const std::string& label, const std::string& url)
    {
        ASSERT_TRUE(fake->page_navigates(label, url));
        fake->load_page(label, PageLoadPhase::Finished);
    }

    // The engine process of `label` ends; answers what the shell wrote on standard error, after
    // the work it left for the main loop was done.
    std::string process_ends(const std::string& label, WebProcessEnd end = WebProcessEnd::Crashed)
    {
        ::testing::internal::CaptureStderr();
        fake->web_process_ends(label, end);
        fake->pump();
        return ::testing::internal::GetCapturedStderr();
    }

    std::size_t navigations(const std::string& label) const { return fake->window(label).navigations.size(); }
    std::string last_navigation(const std::string& label) const
    {
        const auto& all = fake->window(label).navigations;
        return all.empty() ? std::string() : all.back().url;
    }

    std::vector<std::string> studio_errors()
    {
        std::lock_guard lock(calls.mutex);
        return calls.studio_errors;
    }
};

TEST_F(PageRecovery, TheMainWindowLoadsTheStudioPageItShowedAgain)
{
    const std::string shown = "http://127.0.0.1:4317/tasks/7?launch=ab12#top";
    show("main", shown);
    const std::size_t before = navigations("main");
    EXPECT_EQ(process_ends("main"), reloading_line);
    ASSERT_EQ(navigations("main"), before + 1);
    EXPECT_EQ(last_navigation("main"), shown);
    EXPECT_TRUE(fake->window("main").navigations.back().allowed);
    EXPECT_TRUE(studio_errors().empty());
}

// What is not the Studio's page (the splash page, with or without "Try again" in its query,
// another port, another name of the loopback) gives way to the splash page, without a retry.
TEST_F(PageRecovery, WithoutTheStudioShownTheSplashPageLoadsAgain)
{
    for (const char* shown : {"tovan://localhost/index.html?retry=1&t=17", "http://127.0.0.1:4400/",
                              "http://localhost:4317/", "about:blank"}) {
        calls.studio_starts = 0;
        ASSERT_TRUE(fake->page_navigates("main", shown));
        EXPECT_EQ(process_ends("main"), reloading_line) << shown;
        EXPECT_EQ(last_navigation("main"), splash_page) << shown;
        clock.advance(1min);
    }
    EXPECT_EQ(calls.studio_starts, 0);
    EXPECT_TRUE(studio_errors().empty());
}

TEST_F(PageRecovery, TheThirdEndWithinAMinuteShowsTheErrorUntilTryAgain)
{
    const std::string shown = "http://127.0.0.1:4317/";
    show("main", shown);
    EXPECT_EQ(process_ends("main"), reloading_line);
    clock.advance(30s);
    EXPECT_EQ(process_ends("main", WebProcessEnd::ExceededMemoryLimit),
              "Tovan: the main window's page ended (the web process used too much memory); reloading it\n");
    EXPECT_EQ(last_navigation("main"), shown);

    clock.advance(29s);
    EXPECT_EQ(process_ends("main"), "Tovan: the main window's page ended (the web process crashed) for the third "
                                    "time within a minute; showing the error page\n");
    EXPECT_EQ(last_navigation("main"), splash_page);
    EXPECT_EQ(studio_errors(), std::vector<std::string>{std::string(main_page_gave_up_message)});
    EXPECT_TRUE(main_page_gave_up_message.ends_with(". Press Try again."));

    // Given up: not even the splash page is loaded again, however much later.
    const std::size_t given_up = navigations("main");
    clock.advance(10min);
    EXPECT_EQ(process_ends("main"),
              "Tovan: the main window's page ended (the web process crashed); it is not reloaded until Try again\n");
    EXPECT_EQ(navigations("main"), given_up);

    // "Try again" starts the Studio and lets the page be reloaded again, counted afresh.
    show("main", "tovan://localhost/index.html?retry=1&t=1700000000000");
    EXPECT_EQ(calls.studio_starts, 1);
    show("main", shown);
    for (int end = 0; end < 2; ++end) {
        EXPECT_EQ(process_ends("main"), reloading_line);
        EXPECT_EQ(last_navigation("main"), shown);
    }
    EXPECT_EQ(studio_errors().size(), 1u);
}

// Only ends within one minute of each other count together.
TEST_F(PageRecovery, EndsAMinuteApartGoOnReloading)
{
    show("main", "http://127.0.0.1:4317/");
    for (int end = 0; end < 6; ++end) {
        EXPECT_EQ(process_ends("main"), reloading_line) << end;
        clock.advance(end % 2 == 0 ? 59s : 1s);
    }
    EXPECT_TRUE(studio_errors().empty());
}

// "Try again" in another window is no reason to reload the main window's page again.
TEST_F(PageRecovery, OnlyTheMainWindowsTryAgainResumes)
{
    show("main", "http://127.0.0.1:4317/");
    for (int end = 0; end < 3; ++end) process_ends("main");
    ASSERT_EQ(studio_errors().size(), 1u);
    build_window("popup-1", "about:blank");
    show("popup-1", "tovan://localhost/index.html?retry=1&t=1");
    const std::size_t given_up = navigations("main");
    process_ends("main");
    EXPECT_EQ(navigations("main"), given_up);
}

// The panel is dropped (and built afresh on its next show) and a popup is closed; neither counts
// towards the main window's ends, nor does either touch the main window.
TEST_F(PageRecovery, ThePanelIsDroppedAndAPopupClosed)
{
    show("main", "http://127.0.0.1:4317/");
    build_window("panel", "http://127.0.0.1:4317/panel");
    build_window("popup-1", "http://127.0.0.1:4317/help");
    const std::size_t main_navigations = navigations("main");

    for (int end = 0; end < 3; ++end) {
        EXPECT_EQ(process_ends("panel"), "Tovan: the panel's page ended (the web process crashed); the panel is "
                                         "built afresh on its next show\n");
    }
    EXPECT_EQ(calls.panel_discards, 3);
    EXPECT_EQ(process_ends("popup-1"), "Tovan: the page of the window popup-1 ended (the web process crashed); "
                                       "closing it\n");
    EXPECT_FALSE(fake->has_window("popup-1"));
    EXPECT_EQ(navigations("main"), main_navigations);

    EXPECT_EQ(process_ends("main"), reloading_line);
    EXPECT_TRUE(studio_errors().empty());
}

} // namespace
} // namespace tovan
