#include "framework/gtk/desktop_notify.h"
#include "gtk_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Generous: the point is that the answer comes at all, instead of libnotify's 25 s waits.
constexpr auto PROBE_LIMIT = 20s;

std::string unique_title()
{
    std::random_device random;
    return "Tovan test " + std::to_string(random());
}

TEST(DesktopNotification, WithoutASessionBusTheAnswerIsAnErrorText)
{
    TOVAN_REQUIRE_DISPLAY();
    Result<test::ProgramRun> run = test::run_program({TOVAN_NOTIFY_PROBE}, PROBE_LIMIT,
                                                     {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, "Notifications are unavailable: there is no session bus.\n");
}

TEST(DesktopNotification, ABusWithoutADaemonIsAnErrorText)
{
    TOVAN_REQUIRE_DISPLAY();
    // A private bus that knows no services, so nothing can be started for the name.
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tovan-bus-" + unique_title().substr(11));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    Result<test::ProgramRun> run = test::run_program(
        {"dbus-run-session", "--config-file=" + (folder / "bus.conf").string(), "--", TOVAN_NOTIFY_PROBE}, PROBE_LIMIT);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(
        run->output.starts_with("Notifications are unavailable: no notification daemon runs on the session bus ("))
        << run->output;
}

TEST(DesktopNotification, TheDaemonReceivesTitleAndBody)
{
    // dunst on a bus of the test's own, so that no other notification server installed on the
    // machine answers in its place.
    test::OwnSessionBus bus;
    Status own = bus.start();
    ASSERT_TRUE(own) << own.error();
    TOVAN_REQUIRE_DISPLAY();
    Result<test::BackgroundProgram> dunst =
        test::BackgroundProgram::start_service({"dunst"}, "org.freedesktop.Notifications", 20s);
    ASSERT_TRUE(dunst) << dunst.error();
    std::string title = unique_title();
    Status shown = show_desktop_notification("tovan-test", title, std::string("Body of ") + title);
    ASSERT_TRUE(shown) << shown.error();
    // Closed notifications move into the daemon's history, which names their summary and body.
    Result<test::ProgramRun> closed = test::run_program({"dunstctl", "close-all"}, 10s);
    ASSERT_TRUE(closed) << closed.error();
    std::string history;
    test::poll_until(
        [&] {
            Result<test::ProgramRun> listed = test::run_program({"dunstctl", "history"}, 10s);
            history = listed ? listed->output : "";
            return history.find(title) != std::string::npos;
        },
        10s);
    EXPECT_NE(history.find("\"" + title + "\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"Body of " + title + "\""), std::string::npos) << history;
}

} // namespace
} // namespace tovan
