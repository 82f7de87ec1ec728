// The real program on the desktop: the splash page while the Studio starts, the Studio's page
// with the launch token the Studio issued, a second start handing its action over, and a quit
// that takes the Studio with it.

#include "shell_session.h"
#include "splash_app.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "dock/desktop_entry.h"
#include "shell/product.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

// The stand-in waits this long before it listens, so that the splash page stays up a while.
constexpr auto studio_delay = "4000";
constexpr auto start_limit = 90s;
constexpr Rgb icon_disc{0x38, 0xbd, 0x94};
constexpr Rgb splash_background{0xf6, 0xf7, 0xf9};
// Two renderings of the page scale its picture a colour step apart at most.
constexpr int rendering_tolerance = 2;

bool served_studio_page(const nlohmann::json& log)
{
    for (const nlohmann::json& page : log["pages"]) {
        if (page["path"] == "/") return true;
    }
    return false;
}

bool page_ready(const nlohmann::json& log)
{
    for (const nlohmann::json& page : log["ready"]) {
        if (page == "/") return true;
    }
    return false;
}

bool shows_studio_page(const Screenshot& shot)
{
    return !shot.contains(splash_background) && !shot.contains(icon_disc);
}

class MainRoad : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        for (std::optional<Process>* process : {&first, &second}) {
            if (*process) kill_and_reap(**process);
        }
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    std::optional<Screenshot> window_shot(pid_t pid)
    {
        std::optional<ShownWindow> window = session.visible_window(pid);
        if (!window) return std::nullopt;
        shot_window = *window;
        Result<Screenshot> shot = Screenshot::of(*window);
        if (!shot) return std::nullopt;
        return std::move(shot).value();
    }

    ShellSession session;
    // The window of the last picture: a window the desktop shows partly off the screen has more
    // contents than its picture.
    ShownWindow shot_window;
    std::optional<Process> first;
    std::optional<Process> second;
    pid_t studio_pid = 0;
};

TEST_F(MainRoad, SplashStudioPageHandOverAndQuit)
{
    // The start's status reaches the splash page only once the page has loaded, so the start
    // is held in its Node.js search until the page shows.
    Result<std::string> node = session.held_node();
    ASSERT_TRUE(node) << node.error();
    Result<Process> started = session.start(
        {}, {EnvironmentChange::set("STANDIN_DELAY_MS", studio_delay), EnvironmentChange::set("QMP_NODE", *node)});
    ASSERT_TRUE(started) << started.error();
    first.emplace(std::move(started).value());

    // Every different picture of the main window until the Studio's page is up.
    std::vector<Screenshot> splash_shots;
    ShownWindow splash_window;
    std::optional<Screenshot> studio_shot;
    nlohmann::json log;
    bool studio_shown = wait_for(
        [&] {
            std::optional<Screenshot> shot = window_shot(first->pid());
            if (shot && shows_studio_page(*shot)) {
                studio_shot = std::move(shot);
            } else if (shot && (splash_shots.empty() || !shot->same_pixels(splash_shots.back()))) {
                if (shot->contains(icon_disc)) session.release_node();
                splash_shots.push_back(std::move(*shot));
                splash_window = shot_window;
            }
            Result<nlohmann::json> answer = standin_log(session.port());
            if (answer) log = *answer;
            return studio_shot && answer && served_studio_page(log) && page_ready(log);
        },
        start_limit, 200ms);
    ASSERT_TRUE(studio_shown) << "the Studio's page did not show (" << splash_shots.size()
                              << " pictures of the splash, " << (studio_shot ? "one" : "none")
                              << " of the Studio's page, stand-in log " << log.dump() << "); the shell said:\n"
                              << session.output();
    studio_pid = log["pid"].get<pid_t>();

    // The splash page came first, with its picture.
    ASSERT_FALSE(splash_shots.empty()) << "the main window never showed the splash page";
    bool splash_look = false;
    for (const Screenshot& shot : splash_shots)
        splash_look = splash_look ||
                      (shot.contains(icon_disc) && shot.at(shot.width() / 2, shot.height() - 20) == splash_background);
    EXPECT_TRUE(splash_look) << "no picture of the main window showed the splash page's icon and background";

    // The Studio's page was asked for with a launch token that this Studio issued, and only so.
    ASSERT_EQ(log["pages"].size(), 1u) << log.dump();
    EXPECT_EQ(log["pages"][0]["path"], "/");
    EXPECT_TRUE(log["pages"][0]["launch"].is_string() && !log["pages"][0]["launch"].get<std::string>().empty())
        << log.dump();
    EXPECT_EQ(log["pages"][0]["issued"], true) << log.dump();

    // A second start hands its action over and ends; the first delivers it to the Studio's page.
    Result<Process> handing = session.start({"--tovan-action=decisions"});
    ASSERT_TRUE(handing) << handing.error();
    second.emplace(std::move(handing).value());
    std::optional<ExitStatus> handed = wait_for_exit(*second, 30s);
    ASSERT_TRUE(handed) << "the second start did not end";
    EXPECT_TRUE(handed->success()) << handed->to_string() << "\n" << session.output();
    const nlohmann::json expected_call = {{"page", "/"}, {"name", "tovanDesktopAction"}, {"args", {"decisions"}}};
    bool delivered = wait_for(
        [&] {
            Result<nlohmann::json> answer = standin_log(session.port());
            if (answer) log = *answer;
            return answer && !log["calls"].empty();
        },
        30s);
    ASSERT_TRUE(delivered) << "the action never reached the Studio's page: " << log.dump();
    EXPECT_EQ(log["calls"], nlohmann::json::array({expected_call}));

    // Quitting stops the Studio and ends with status 0.
    ASSERT_TRUE(first->kill(SIGTERM));
    std::optional<ExitStatus> quit = wait_for_exit(*first, 30s);
    ASSERT_TRUE(quit) << "tovan did not quit on SIGTERM";
    EXPECT_TRUE(quit->success()) << quit->to_string() << "\n" << session.output();
    EXPECT_TRUE(wait_for([&] { return !process_alive(studio_pid); }, 5s)) << "the Studio still runs";

    // One of the pictures of the splash page is the page as it looks with the start's status.
    SplashApp reference;
    Status opened = reference.open(PhysicalSize{static_cast<std::uint32_t>(splash_window.width),
                                                static_cast<std::uint32_t>(splash_window.height)});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(reference.report("Starting the Tovan Studio…", false));
    bool seen = test::poll_until(
        [&] {
            std::optional<ShownWindow> window = reference.shown_window();
            Result<Screenshot> expected = window ? Screenshot::of(*window) : fail("the reference window does not show");
            if (!expected) return false;
            for (const Screenshot& shot : splash_shots) {
                if (shot.same_pixels(*expected, rendering_tolerance)) return true;
            }
            return false;
        },
        20s, 200ms);
    EXPECT_TRUE(seen) << "no picture of the main window showed \"Starting the Tovan Studio…\" (" << splash_shots.size()
                      << " pictures)";
}

// Launchers and docks group a program's windows with its desktop entry by the windows' class:
// the entry's StartupWMClass, and the entry's own name, are the class the windows carry.
TEST_F(MainRoad, TheWindowsCarryTheClassTheirDesktopEntryNames)
{
    Result<Process> started = session.start({});
    ASSERT_TRUE(started) << started.error();
    first.emplace(std::move(started).value());
    std::optional<ShownWindow> window;
    ASSERT_TRUE(
        wait_for([&] { return (window = session.visible_window(first->pid())).has_value(); }, start_limit, 200ms))
        << "no window showed; the shell said:\n"
        << session.output();

    // Under Wayland the class is the window's application id.
    const std::string identifier(BUNDLE_IDENTIFIER);
    if (on_wayland()) {
        EXPECT_EQ(window->app_id, identifier);
    } else {
        Result<test::ProgramRun> property =
            test::run_program({"xprop", "-id", std::to_string(window->xid), "WM_CLASS"}, std::chrono::seconds(10));
        ASSERT_TRUE(property) << property.error();
        EXPECT_EQ(property->output, "WM_CLASS(STRING) = \"" + identifier + "\", \"" + identifier + "\"\n");
    }

    const std::string entry = desktop_entry_content("/usr/bin/tovan");
    EXPECT_NE(entry.find("\nStartupWMClass=" + identifier + "\n"), std::string::npos) << entry;
    EXPECT_EQ(desktop_entry_file_name(), identifier + ".desktop");
}

// "--version" prints the version and ends before anything else starts: no display is needed, and
// no instance socket or desktop-action file appears in the temporary folder.
TEST(VersionOnly, PrintsTheVersionAndStartsNothing)
{
    ScratchFolder scratch;
    ProcessOptions options;
    options.program = TOVAN_PROGRAM;
    options.arguments = {"--version"};
    options.environment = {EnvironmentChange::remove("DISPLAY"), EnvironmentChange::remove("WAYLAND_DISPLAY"),
                           EnvironmentChange::set("TMPDIR", scratch.path().string()),
                           EnvironmentChange::set("XDG_RUNTIME_DIR", scratch.path().string()),
                           EnvironmentChange::set("QMP_DATA_DIR", (scratch.path() / "data").string())};
    Result<CapturedRun> run = run_captured(options, std::chrono::seconds(20), 4096);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << run->status.to_string();
    EXPECT_EQ(run->output, std::string(PRODUCT_VERSION) + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

} // namespace
} // namespace tovan::e2e
