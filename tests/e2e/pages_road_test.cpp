// The real program's windows against pages that are not the Studio's and against a page whose
// engine process ends: a look-alike of the Studio on [::1] at the Studio's port is never loaded,
// whether a link names it "localhost" or "[::1]"; a killed engine process, or a frame that a
// server sends on to a file, leaves no dead window: the main window loads its page again, shows
// the splash page's error with "Try again" after the third end within a minute, and reloads again
// after "Try again"; the panel is built afresh on its next show.

#include "../framework/gtk/gtk_test_support.h"
#include "shell_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto step_limit = 30s;
constexpr Rgb icon_disc{0x38, 0xbd, 0x94};
const std::string reloading_line = "Tovan: the main window's page ended (the web process crashed); reloading it\n";
const std::string gave_up_line = "Tovan: the main window's page ended (the web process crashed) for the third time "
                                 "within a minute; showing the error page\n";

// Whether this machine has an IPv6 loopback that a program can listen on.
bool has_ipv6_loopback()
{
    int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(listener);
    return bound;
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

std::size_t ready_count(std::uint16_t port, const std::string& page)
{
    Result<nlohmann::json> log = standin_log(port);
    std::size_t count = 0;
    if (log) {
        for (const nlohmann::json& entry : (*log)["ready"]) count += entry == page ? 1 : 0;
    }
    return count;
}

// The web engine processes below the program (a page's, and any the engine keeps ready).
std::vector<pid_t> web_processes(pid_t shell)
{
    std::vector<pid_t> found;
    for (const launch::ProcessEntry& entry : launch::process_tree(shell)) {
        if (entry.name.starts_with("WebKitWebProces")) found.push_back(entry.pid);
    }
    return found;
}

class PagesRoad : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        for (std::optional<Process>* process : {&shell, &quick_start}) {
            if (*process) kill_and_reap(**process);
        }
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start(const std::vector<EnvironmentChange>& extra = {})
    {
        Result<ShellSession::StudioShell> run = session.start_to_main_page({}, extra, start_limit);
        ASSERT_TRUE(run) << run.error();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    // Kills the engine processes of the program, as a crash or the system's memory killer would.
    void kill_web_processes()
    {
        std::vector<pid_t> pages = web_processes(shell->pid());
        ASSERT_FALSE(pages.empty()) << "the program has no web engine process";
        for (pid_t page : pages) ::kill(page, SIGKILL);
    }

    // Waits until the shell has said `line` `times` times and the Studio's main page has come
    // back (reported ready once more than `ready_before`).
    void expect_reload(std::size_t times, std::size_t ready_before)
    {
        ASSERT_TRUE(wait_for([&] { return count_of(session.output(), reloading_line) >= times; }, step_limit))
            << "the shell did not reload the page; it said:\n"
            << session.output();
        ASSERT_TRUE(wait_for([&] { return ready_count(session.port(), "/") > ready_before; }, step_limit))
            << "the Studio's page did not come back; the shell said:\n"
            << session.output();
    }

    bool splash_shown()
    {
        std::optional<ShownWindow> window = session.visible_window(shell->pid());
        if (!window) return false;
        Result<Screenshot> shot = Screenshot::of(*window);
        return shot && shot->contains(icon_disc);
    }

    // Presses the splash page's "Try again": a click on an empty spot gives the page the keyboard,
    // whose first stop is the button (the status carries no link here).
    void press_try_again()
    {
        std::optional<ShownWindow> window = session.visible_window(shell->pid());
        ASSERT_TRUE(window);
        Status pressed = click(*window, 10, 200);
        // Under Wayland the compositor gives the keys to the window the click focused.
        if (pressed && on_wayland())
            pressed = xdotool({"sleep", "0.3", "key", "Tab", "sleep", "0.2", "key", "space"});
        else if (pressed)
            pressed = xdotool({"sleep", "0.3", "key", "--window", std::to_string(window->xid), "Tab", "sleep", "0.2",
                               "key", "--window", std::to_string(window->xid), "space"});
        ASSERT_TRUE(pressed) << pressed.error();
    }

    // Opens the panel: a second start with the quick action hands it to the running shell. A show
    // that finds the Studio slow to answer shows the main window instead, so a busy machine may
    // need the action again, as a person would give it.
    void open_panel()
    {
        const std::size_t before = ready_count(session.port(), "/panel");
        bool loaded = false;
        for (int attempt = 0; attempt < 3 && !loaded; ++attempt) {
            Result<Process> handing = session.start({"--tovan-action=quick"});
            ASSERT_TRUE(handing) << handing.error();
            quick_start.emplace(std::move(handing).value());
            std::optional<ExitStatus> handed = wait_for_exit(*quick_start, step_limit);
            ASSERT_TRUE(handed && handed->success()) << session.output();
            quick_start.reset();
            loaded = wait_for([&] { return ready_count(session.port(), "/panel") > before; }, step_limit);
        }
        ASSERT_TRUE(loaded) << "the panel's page did not load; the shell said:\n" << session.output();
        ASSERT_TRUE(wait_for([&] { return window_titled(shell->pid(), "Tovan panel", Decoration::None).has_value(); },
                             step_limit))
            << session.output();
    }

    ShellSession session;
    std::optional<Process> shell;
    std::optional<Process> quick_start;
    pid_t studio_pid = 0;
};

// Another local user may listen on [::1] at the Studio's port, and "localhost" reaches [::1]
// first: a link the user clicks to either leaves the Studio's page where it is, and the other
// listener serves nothing.
TEST_F(PagesRoad, ALookAlikeStudioOnTheIpv6LoopbackIsNeverLoaded)
{
    if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback ([::1]) to listen on";
    ASSERT_NO_FATAL_FAILURE(start({EnvironmentChange::set("STANDIN_MODE", "also-ipv6")}));
    const std::string port = std::to_string(session.port());
    for (const std::string host : {"localhost", "[::1]", "LOCALHOST."}) {
        const std::string look_alike = "http://" + host + ":" + port + "/hostile?suite=top";
        Status sent = standin_navigate(session.port(), "/", look_alike);
        ASSERT_TRUE(sent) << sent.error();
        auto reported = [&](const std::string& what) {
            Result<nlohmann::json> log = standin_log(session.port());
            if (!log) return false;
            for (const nlohmann::json& entry : (*log)["ready"]) {
                if (entry == what + " " + look_alike) return true;
            }
            return false;
        };
        ASSERT_TRUE(wait_for([&] { return reported("link"); }, step_limit)) << "no link to " << look_alike;
        bool clicked = false;
        for (int attempt = 0; attempt < 5 && !clicked; ++attempt) {
            if (std::optional<ShownWindow> window = session.visible_window(shell->pid()))
                (void)click(*window, 200, 200);
            clicked = wait_for([&] { return reported("clicked"); }, 10s, 200ms);
        }
        ASSERT_TRUE(clicked) << "the link to " << look_alike << " was not clicked";
        // The Studio's page is still the one that answers.
        Result<nlohmann::json> answer =
            invoke_command(session.port(), "/", "tovan_shortcut_state", nlohmann::json::object(), step_limit);
        ASSERT_TRUE(answer) << "the Studio's page no longer answers after the link to " << look_alike << ": "
                            << answer.error() << "\nthe shell said:\n"
                            << session.output();
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }
    Result<nlohmann::json> log = standin_log(session.port());
    ASSERT_TRUE(log) << log.error();
    for (const nlohmann::json& page : (*log)["pages"])
        EXPECT_EQ(page["address"], "127.0.0.1") << "served on another address: " << page.dump();
    EXPECT_TRUE((*log)["probes"].empty()) << log->dump();
}

// The engine process of the main window (and the panel, which shares it) is killed again and
// again; the window comes back each time until the third time within a minute, then shows the
// error with "Try again", which brings the Studio's page back and lets it be reloaded again.
TEST_F(PagesRoad, AKilledWebProcessLeavesNoDeadWindow)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t end = 1; end <= 2; ++end) {
        const std::size_t before = ready_count(session.port(), "/");
        ASSERT_NO_FATAL_FAILURE(kill_web_processes());
        ASSERT_NO_FATAL_FAILURE(expect_reload(end, before));
    }
    // The page came back with the launch token it had.
    Result<nlohmann::json> log = standin_log(session.port());
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ((*log)["pages"].size(), 3u) << log->dump();
    EXPECT_EQ((*log)["pages"][2]["launch"], (*log)["pages"][0]["launch"]) << log->dump();

    ASSERT_NO_FATAL_FAILURE(kill_web_processes());
    ASSERT_TRUE(wait_for([&] { return session.output().find(gave_up_line) != std::string::npos; }, step_limit))
        << session.output();
    ASSERT_TRUE(wait_for([&] { return splash_shown(); }, step_limit, 300ms)) << "the splash page did not show";
    EXPECT_EQ(count_of(session.output(), reloading_line), 2u) << session.output();

    // "Try again": the Studio still answers, so its page comes back.
    const std::size_t before_retry = ready_count(session.port(), "/");
    bool back = false;
    for (int attempt = 0; attempt < 3 && !back; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(press_try_again());
        back = wait_for([&] { return ready_count(session.port(), "/") > before_retry; }, 15s, 300ms);
    }
    ASSERT_TRUE(back) << "Try again did not bring the Studio's page back; the shell said:\n" << session.output();

    // Reloads resume; the panel, whose page went with the process, is built afresh on its next show.
    ASSERT_NO_FATAL_FAILURE(open_panel());
    const std::size_t before = ready_count(session.port(), "/");
    ASSERT_NO_FATAL_FAILURE(kill_web_processes());
    ASSERT_NO_FATAL_FAILURE(expect_reload(3, before));
    EXPECT_TRUE(
        wait_for([&] { return !window_titled(shell->pid(), "Tovan panel", Decoration::None).has_value(); }, step_limit))
        << "the panel stayed on screen without its page";
    ASSERT_NO_FATAL_FAILURE(open_panel());
    Result<nlohmann::json> answer =
        invoke_command(session.port(), "/panel", "tovan_shortcut_state", nlohmann::json::object(), step_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_TRUE(process_alive(shell->pid()));
}

// A frame that the Studio's server sends on to a file ends the engine process (the engine follows
// such a redirect without asking the shell); the window loads its page again.
TEST_F(PagesRoad, AFrameRedirectedToAFileLeavesNoDeadWindow)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::size_t before = ready_count(session.port(), "/");
    Status added = standin_frame(session.port(), "/", "/standin/redirect?to=file%3A%2F%2F%2Fetc%2Fhostname");
    ASSERT_TRUE(added) << added.error();
    ASSERT_NO_FATAL_FAILURE(expect_reload(1, before));
    Result<nlohmann::json> answer =
        invoke_command(session.port(), "/", "tovan_shortcut_state", nlohmann::json::object(), step_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
}

} // namespace
} // namespace tovan::e2e
