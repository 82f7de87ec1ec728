#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

namespace tovan::e2e {

using namespace std::chrono_literals;

// Lets gtest failure messages print a colour as "rgb(r, g, b)".
std::ostream& operator<<(std::ostream& out, const Rgb& rgb)
{
    return out << "rgb(" << rgb.red << ", " << rgb.green << ", " << rgb.blue << ")";
}

namespace {

// Returns a new pixbuf the caller must unref; the file is unlinked whether or not loading worked,
// so no picture file outlives the call.
Result<GdkPixbuf*> load_picture(const std::string& file)
{
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ::unlink(file.c_str());
    if (!pixbuf) {
        std::string message = error->message;
        g_error_free(error);
        return fail(message);
    }
    return pixbuf;
}

} // namespace

// Under Wayland a whole-screen picture is cropped to the window clipped to the screen: a window at
// x = -10 with width 100 on a 1280-wide picture keeps columns 0 to 89.
Result<Screenshot> Screenshot::of(const ShownWindow& window)
{
    if (on_wayland()) {
        Result<std::string> file = screen_picture_file(window);
        if (!file) return fail(file.error());
        Result<GdkPixbuf*> screen = load_picture(*file);
        if (!screen) return fail(screen.error());
        int left = std::max(0, window.x);
        int top = std::max(0, window.y);
        int right = std::min(gdk_pixbuf_get_width(*screen), window.x + window.width);
        int bottom = std::min(gdk_pixbuf_get_height(*screen), window.y + window.height);
        // A window wholly off the picture leaves an empty or negative rectangle; the screen is
        // still released before failing.
        if (right <= left || bottom <= top) {
            g_object_unref(*screen);
            return fail("the window is not on the screen");
        }
        // The sub-pixbuf shares the screen's pixels, so a copy is taken before both are released.
        GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(*screen, left, top, right - left, bottom - top);
        GdkPixbuf* copy = gdk_pixbuf_copy(part);
        g_object_unref(part);
        g_object_unref(*screen);
        return Screenshot(copy);
    }
    // The suffix length 4 keeps ".png" after the replaced X's; the descriptor is closed because
    // import writes the file by name.
    char pattern[] = "/tmp/tovan-shot-XXXXXX.png";
    int fd = ::mkstemps(pattern, 4);
    if (fd < 0) return fail("could not make a file for the screenshot");
    ::close(fd);
    std::string file = pattern;
    Result<test::ProgramRun> shot = test::run_program({"import", "-window", std::to_string(window.xid), file}, 20s);
    // A run that could not start and a nonzero exit are both failures, and the file is removed
    // either way.
    if (!shot || shot->exit_status != 0) {
        ::unlink(file.c_str());
        return fail(shot ? "import failed with status " + std::to_string(shot->exit_status) : shot.error());
    }
    Result<GdkPixbuf*> pixbuf = load_picture(file);
    if (!pixbuf) return fail(pixbuf.error());
    return Screenshot(*pixbuf);
}

// The moved-from object keeps a null pixbuf, so only one destructor unrefs it.
Screenshot::Screenshot(Screenshot&& other) noexcept : m_pixbuf(std::exchange(other.m_pixbuf, nullptr)) {}

Screenshot& Screenshot::operator=(Screenshot&& other) noexcept
{
    // Without this check a self-move would unref the pixbuf and then keep it.
    if (this != &other) {
        if (m_pixbuf) g_object_unref(m_pixbuf);
        m_pixbuf = std::exchange(other.m_pixbuf, nullptr);
    }
    return *this;
}

Screenshot::~Screenshot()
{
    if (m_pixbuf) g_object_unref(m_pixbuf);
}

int Screenshot::width() const { return gdk_pixbuf_get_width(m_pixbuf); }
int Screenshot::height() const { return gdk_pixbuf_get_height(m_pixbuf); }

// Offset is y × rowstride + x × channels, so with rowstride 400 and 4 channels, (2, 3) reads bytes
// 1208 to 1210; an alpha byte is ignored and x, y are not bounds-checked.
Rgb Screenshot::at(int x, int y) const
{
    const guchar* pixel = gdk_pixbuf_read_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                          x * gdk_pixbuf_get_n_channels(m_pixbuf);
    return {pixel[0], pixel[1], pixel[2]};
}

// Stops at the first exact match, scanning row by row.
bool Screenshot::contains(Rgb colour) const
{
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
            if (at(x, y) == colour) return true;
        }
    }
    return false;
}

// Differing sizes never match; otherwise each channel may differ by up to tolerance inclusive.
bool Screenshot::same_pixels(const Screenshot& other, int tolerance) const
{
    if (width() != other.width() || height() != other.height()) return false;
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
            Rgb mine = at(x, y);
            Rgb theirs = other.at(x, y);
            if (std::abs(mine.red - theirs.red) > tolerance || std::abs(mine.green - theirs.green) > tolerance ||
                std::abs(mine.blue - theirs.blue) > tolerance) {
                return false;
            }
        }
    }
    return true;
}

// Only whether the post failed is reported; the JSON answer is dropped.
Status standin_navigate(std::uint16_t port, std::string_view page, std::string_view to)
{
    const nlohmann::json body = {{"page", page}, {"to", to}};
    Result<nlohmann::json> answer = launch::standin_post(port, "/standin/navigate", body.dump());
    if (!answer) return fail(answer.error());
    return {};
}

Status standin_frame(std::uint16_t port, std::string_view page, std::string_view src)
{
    const nlohmann::json body = {{"page", page}, {"src", src}};
    Result<nlohmann::json> answer = launch::standin_post(port, "/standin/frame", body.dump());
    if (!answer) return fail(answer.error());
    return {};
}

Status standin_hostile(std::uint16_t port, std::string_view page, std::string_view query)
{
    const nlohmann::json body = {{"page", page}, {"query", query}};
    Result<nlohmann::json> answer = launch::standin_post(port, "/standin/hostile", body.dump());
    if (!answer) return fail(answer.error());
    return {};
}

Status standin_set_state(std::uint16_t port, const nlohmann::json& changes)
{
    Result<nlohmann::json> answer = launch::standin_post(port, "/standin/state", changes.dump());
    if (!answer) return fail(answer.error());
    return {};
}

namespace {

// A missing or empty variable records a non-fatal failure and yields "", so the run goes on with
// an empty path.
std::string required_env(const char* name)
{
    const char* value = std::getenv(name);
    EXPECT_TRUE(value && *value) << name << " is not set; run the test through ctest";
    return value ? value : "";
}

// Sanitizer builds of the program run WebKit and GTK, which the sanitizers cannot see into.
std::vector<EnvironmentChange> sanitizer_options()
{
    std::string folder = required_env("TOVAN_SOURCE_DIR") + "/tests/e2e/";
    std::vector<EnvironmentChange> changes;
    // Whether ASAN_OPTIONS is set in the test's own environment decides if the leak and
    // undefined-behaviour suppression files are passed on.
    if (const char* lsan = std::getenv("ASAN_OPTIONS"); lsan != nullptr) {
        changes.push_back(EnvironmentChange::set("LSAN_OPTIONS", "suppressions=" + folder + "lsan.supp"));
        changes.push_back(EnvironmentChange::set(
            "UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" + folder + "ubsan.supp"));
    }
    // The test's TSAN_OPTIONS are kept and these settings appended after them.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"); tsan != nullptr) {
        // The program goes on after a report and exits as it would; the session fails its test
        // on each report it finds in the output (see unexpected_thread_reports).
        changes.push_back(EnvironmentChange::set("TSAN_OPTIONS", std::string(tsan) + ":halt_on_error=0:exitcode=0" +
                                                                     ":suppressions=" + folder + "tsan.supp"));
    }
    return changes;
}

} // namespace

// A report runs from its WARNING line to the end of the line holding the next SUMMARY, or to the
// end of the output when none follows.
std::vector<std::string> unexpected_thread_reports(std::string_view output)
{
    constexpr std::string_view begins = "WARNING: ThreadSanitizer: ";
    constexpr std::string_view summary = "SUMMARY: ThreadSanitizer: ";
    std::vector<std::string> reports;
    for (std::size_t at = output.find(begins); at != std::string_view::npos; at = output.find(begins, at + 1)) {
        std::size_t end = output.find(summary, at);
        end = end == std::string_view::npos ? output.size() : output.find('\n', end);
        std::string_view report = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // JavaScriptCore suspends threads for its collector with a signal whose handler, in the
        // uninstrumented library, leaves errno changed; no suppression applies to this kind.
        bool collector_signal =
            report.find(std::string(summary) + "signal handler spoils errno (") != std::string_view::npos &&
            report.find("libjavascriptcoregtk-4.1.so") != std::string_view::npos;
        // Reports that name the errno-spoiling signal handler and the JavaScriptCore library are
        // dropped; every other report is returned.
        if (!collector_signal) reports.emplace_back(report);
    }
    return reports;
}

std::vector<std::string> toolkit_warnings(std::string_view output)
{
    constexpr std::string_view marks[] = {"Gtk-CRITICAL", "Gdk-CRITICAL", "GLib-CRITICAL", "-WARNING **"};
    std::vector<std::string> lines;
    // Splits on newlines; a last line without one is still checked and then consumed whole.
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (std::any_of(std::begin(marks), std::end(marks),
                        [&](std::string_view mark) { return line.find(mark) != std::string_view::npos; }))
            lines.emplace_back(line);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return lines;
}

// Runs when the test's fixture is destroyed, after the test body, so reports from any shell of the
// session count.
ShellSession::~ShellSession()
{
    for (const std::string& report : unexpected_thread_reports(output()))
        ADD_FAILURE() << "the shell reported:\n" << report;
}

// Failures here are non-fatal, so the session is still built; if the bus did not start, m_bus
// stays empty and starts omit DBUS_SESSION_BUS_ADDRESS.
ShellSession::ShellSession() : m_port(free_port())
{
    EXPECT_NE(m_port, 0) << "no free loopback port";
    Status made = launch::make_shell_folders(m_scratch.path());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    Result<launch::PrivateBus> bus = launch::PrivateBus::start(m_scratch / "bus");
    EXPECT_TRUE(bus) << (bus ? "" : bus.error());
    if (bus) m_bus.emplace(std::move(bus).value());
}

Result<Process> ShellSession::start(const std::vector<std::string>& arguments,
                                    const std::vector<EnvironmentChange>& extra) const
{
    return start_program(TOVAN_PROGRAM, arguments, extra);
}

Result<ShellSession::StudioShell> ShellSession::start_to_main_page(const std::vector<std::string>& arguments,
                                                                   const std::vector<EnvironmentChange>& extra,
                                                                   std::chrono::milliseconds limit) const
{
    Result<Process> started = start(arguments, extra);
    if (!started) return fail(started.error());
    StudioShell run{std::move(started).value()};
    auto give_up = [&](const std::string& why) {
        kill_and_reap(run.shell);
        return fail(why + "\nthe shell said:\n" + output());
    };
    if (Status ready = wait_for_page(m_port, "/", limit); !ready) return give_up(ready.error());
    Result<nlohmann::json> log = standin_log(m_port);
    if (!log) return give_up(log.error());
    run.studio_pid = (*log)["pid"].get<pid_t>();
    return run;
}

Result<Process> ShellSession::start_program(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<EnvironmentChange>& extra) const
{
    launch::StudioRuntime runtime{required_env("TOVAN_NODE"), required_env("TOVAN_SOURCE_DIR") + "/tests/studio"};
    std::vector<EnvironmentChange> environment = launch::shell_environment(m_scratch.path(), m_port, runtime);
    if (m_bus) environment.push_back(EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", m_bus->address()));
    for (EnvironmentChange& change : sanitizer_options()) environment.push_back(std::move(change));
    // The caller's changes are appended after the defaults and the sanitizer settings.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return launch::start_logged(program, arguments, environment, m_scratch / "tovan.log");
}

// A node wrapper whose --version call waits until node-released exists, at most 90 × 0.1 s = 9 s,
// then execs the real node; other calls go straight through.
Result<std::string> ShellSession::held_node() const
{
    std::filesystem::path program = m_scratch / "held-node";
    std::string script = "#!/bin/sh\n"
                         "if [ \"$1\" = --version ]; then\n"
                         "  i=0\n"
                         "  while [ ! -e '" +
                         (m_scratch / "node-released").string() +
                         "' ] && [ $i -lt 90 ]; do\n"
                         "    sleep 0.1; i=$((i + 1))\n"
                         "  done\n"
                         "fi\n"
                         "exec '" +
                         required_env("TOVAN_NODE") + "' \"$@\"\n";
    if (Status written = replace_file(program, script); !written) return fail(written.error());
    // Owner read, write and execute, so the shell can run the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program.string();
}

// Creating the file ends the wrapper's wait on --version.
void ShellSession::release_node() const { (void)replace_file(m_scratch / "node-released", ""); }

std::optional<ShownWindow> ShellSession::visible_window(pid_t pid) const
{
    std::vector<ShownWindow> windows = shown_windows(pid);
    if (windows.empty()) return std::nullopt;
    // Returns the first window shown_windows lists for the pid.
    return windows.front();
}

std::string ShellSession::output() const
{
    Result<std::string> text = read_file(m_scratch / "tovan.log");
    return text ? *text : "(no output)";
}

// An error from wait_until is folded into nullopt, like a timeout; a 0 ms limit only polls.
std::optional<ExitStatus> wait_for_exit(Process& process, std::chrono::milliseconds limit)
{
    Result<std::optional<ExitStatus>> status = process.wait_until(std::chrono::steady_clock::now() + limit);
    return status ? *status : std::nullopt;
}

void kill_and_reap(Process& process) { launch::stop_process(process, SIGKILL); }

} // namespace tovan::e2e
