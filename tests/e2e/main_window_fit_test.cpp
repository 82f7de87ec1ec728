// The main window's fit to a smaller screen when the program runs as a Wayland client: GDK's
// monitors name the screen, and the title bar that GTK draws itself there counts, so the window
// shows whole. Each run has a weston of its own (the headless backend, with the screen's size
// asked for), whose scene graph tells the window's size.

#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "main/app_config.h"
#include "main/splash_page.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto compositor_limit = 20s;

// A headless weston for one run of the shell, ended with the object.
class OwnCompositor {
public:
    OwnCompositor(const std::filesystem::path& folder, int width, int height) : m_folder(folder)
    {
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
        Status written = replace_file(folder / "weston.ini", "[shell]\npanel-position=none\nanimation=none\n"
                                                             "close-animation=none\nstartup-animation=none\n");
        EXPECT_TRUE(written) << (written ? "" : written.error());
        ProcessOptions options;
        options.program = "weston";
        options.arguments = {"--backend=headless-backend.so",
                             "--socket=tovan-fit",
                             "--width=" + std::to_string(width),
                             "--height=" + std::to_string(height),
                             "--debug",
                             "--idle-time=0",
                             "--config=" + (folder / "weston.ini").string(),
                             "--log=" + (folder / "weston.log").string()};
        options.environment = {EnvironmentChange::set("XDG_RUNTIME_DIR", folder / "runtime"),
                               EnvironmentChange::remove("WAYLAND_DISPLAY"), EnvironmentChange::remove("DISPLAY")};
        Result<Process> started = Process::spawn(options);
        if (!started) {
            ADD_FAILURE() << "weston did not start: " << started.error();
            return;
        }
        m_weston.emplace(std::move(started).value());
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(socket()); }, compositor_limit))
            << "weston did not listen within its limit; its log:\n"
            << read_file(folder / "weston.log").value_or("(none)");
    }
    ~OwnCompositor()
    {
        if (m_weston) launch::stop_process(*m_weston, SIGTERM);
    }

    std::string socket() const { return (m_folder / "runtime" / "tovan-fit").string(); }

private:
    std::filesystem::path m_folder;
    std::optional<Process> m_weston;
};

class MainWindowFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/weston", X_OK) != 0)
            GTEST_SKIP() << "weston is not installed (scripts/install-deps installs it).";
        for (const WindowConfig& window : build_app_context(splash_assets()).config.windows) {
            if (window.label == "main") configured = {static_cast<int>(window.width), static_cast<int>(window.height)};
        }
        ASSERT_GT(configured.first, 0) << "the configuration has no main window";
    }

    // The view of the main window, shadow and title bar included, once the Studio's page has
    // loaded in it, on a screen of the given size.
    ShownWindow main_view(int width, int height)
    {
        ShellSession session;
        OwnCompositor compositor(session.folder() / "compositor", width, height);
        std::vector<EnvironmentChange> wayland = {EnvironmentChange::set("GDK_BACKEND", "wayland"),
                                                  EnvironmentChange::set("WAYLAND_DISPLAY", compositor.socket())};
        Result<ShellSession::StudioShell> run = session.start_to_main_page({}, wayland, start_limit);
        EXPECT_TRUE(run) << run.error();
        if (!run) return {};
        std::optional<ShownWindow> view;
        EXPECT_TRUE(wait_for(
            [&] { return (view = compositor_view(compositor.socket(), run->shell.pid(), "Tovan")).has_value(); },
            start_limit))
            << "the main window never showed\n"
            << session.output();
        kill_and_reap(run->shell);
        if (run->studio_pid > 0 && process_alive(run->studio_pid)) ::kill(run->studio_pid, SIGKILL);
        return view.value_or(ShownWindow{});
    }

    std::pair<int, int> configured{0, 0};
};

TEST_F(MainWindowFit, OnWaylandTheWindowWithItsTitleBarFitsASmallerScreen)
{
    // On a screen larger than the window nothing changes: what the view adds to the configured
    // size is GTK's frame, its shadow and title bar.
    ShownWindow roomy = main_view(configured.first + 400, configured.second + 400);
    ASSERT_GT(roomy.width, 0);
    const int frame_width = roomy.width - configured.first;
    const int frame_height = roomy.height - configured.second;
    ASSERT_GE(frame_width, 0);
    ASSERT_GT(frame_height, 0);

    // On a screen narrower and lower than the window, its contents take the screen's width and,
    // with the title bar above them, its height.
    const int screen_width = configured.first - 160;
    const int screen_height = configured.second - 20;
    ShownWindow fitted = main_view(screen_width, screen_height);
    ASSERT_GT(fitted.width, 0);
    EXPECT_EQ(fitted.width - frame_width, screen_width);
    const int contents = fitted.height - frame_height;
    EXPECT_LT(contents, screen_height) << "the title bar was not counted";
    EXPECT_GT(contents, screen_height - 100) << "the window was shrunk by more than a title bar";
}

} // namespace
} // namespace tovan::e2e
