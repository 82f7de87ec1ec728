// How quickly the real shell maps its panel after the panel shortcut is typed, and what the panel
// costs in memory and processes, against the stand-in Studio.
//
// Usage: bench_panel_show [--shows N] <tovan> <node> <stand-in folder>
// The shell runs on the display of the environment with fresh folders and port. Keys are typed
// through the XTEST extension, as a keyboard would (the shell's key grab sees them); the time
// runs from the press to the MapNotify of the panel's window on the root window. The first show
// builds the panel and loads its page and is reported apart. Memory is the proportional set size
// (PSS) of the shell and every process below it, before the first show and once the panel's page
// has loaded.

#include "real_program.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto step_limit = 60s;
// A hide holds off the next show for 350 ms.
constexpr auto after_hide = 450ms;

class Keyboard {
public:
    explicit Keyboard(Display* display) : m_display(display) {}
    void type_shortcut()
    {
        for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_z}) key(sym, True);
        for (KeySym sym : {XK_z, XK_Alt_L, XK_Control_L}) key(sym, False);
        XFlush(m_display);
    }

private:
    void key(KeySym sym, Bool press)
    {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), press, CurrentTime);
    }
    Display* m_display;
};

// The next MapNotify or UnmapNotify of a top-level window named `title`; none after the limit.
std::optional<Window> wait_for_map(Display* display, int type, const std::string& title)
{
    SteadyClock::time_point start = SteadyClock::now();
    while (SteadyClock::now() - start < step_limit) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != type) continue;
            Window window = type == MapNotify ? event.xmap.window : event.xunmap.window;
            char* name = nullptr;
            bool named = XFetchName(display, window, &name) && name != nullptr && title == name;
            if (name != nullptr) XFree(name);
            if (named) return window;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    return std::nullopt;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<bench::RealProgram> program = bench::read_real_program(argc, argv, {{"--shows", 30}});
    if (!program) return 2;
    int shows = program->count("--shows");
    // The shortcut is typed through XTEST and the panel's window watched on the X display: with a
    // Wayland display in reach the shell would show its windows there, where neither reaches.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        std::fprintf(stderr,
                     "bench_panel_show: types the shortcut through XTEST and watches X windows, which a shell "
                     "running as a Wayland client never sees; run it on an X display without WAYLAND_DISPLAY\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int xtest_event = 0, xtest_error = 0, major = 0, minor = 0;
    if (display == nullptr || !XTestQueryExtension(display, &xtest_event, &xtest_error, &major, &minor)) {
        std::fprintf(stderr, "bench_panel_show: needs an X display with the XTEST extension\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    Keyboard keyboard(display);

    Result<launch::ShellRun> shell = bench::start_to_studio_page(*program);
    if (!shell) {
        std::fprintf(stderr, "bench_panel_show: %s\n", shell.error().c_str());
        return 1;
    }
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "bench_panel_show: %s\n", what);
        return 1;
    };
    // Let the main page settle before measuring memory.
    std::this_thread::sleep_for(2s);
    bench::Footprint before = bench::footprint(shell->pid());

    SteadyClock::time_point first_press = SteadyClock::now();
    keyboard.type_shortcut();
    if (!wait_for_map(display, MapNotify, "Tovan panel")) return fail("the panel did not map");
    double first_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - first_press).count();
    if (!launch::wait_for_page(shell->port(), "/panel", step_limit, 5ms)) return fail("the panel's page did not load");
    std::this_thread::sleep_for(2s);
    bench::Footprint after = bench::footprint(shell->pid());

    std::vector<double> times;
    for (int i = 0; i < shows; ++i) {
        keyboard.type_shortcut();
        if (!wait_for_map(display, UnmapNotify, "Tovan panel")) return fail("the panel did not hide");
        std::this_thread::sleep_for(after_hide);
        SteadyClock::time_point press = SteadyClock::now();
        keyboard.type_shortcut();
        if (!wait_for_map(display, MapNotify, "Tovan panel")) return fail("the panel did not map again");
        times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - press).count());
    }
    XCloseDisplay(display);

    using bench::ProcessKind;
    std::printf("panel shortcut press to panel mapped (%d shows after the first)\n", shows);
    std::printf("  first show (builds the panel, page loading): %.1f ms\n", first_ms);
    std::printf("  later shows: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n", percentile(times, 0.5),
                percentile(times, 0.9), percentile(times, 0.0), percentile(times, 1.0));
    std::printf("memory (PSS) and web processes, before the panel and with its page loaded\n");
    long shell_before = before[ProcessKind::Program].pss_kib;
    long shell_after = after[ProcessKind::Program].pss_kib;
    std::printf("  shell process: %ld KiB -> %ld KiB (+%ld KiB)\n", shell_before, shell_after,
                shell_after - shell_before);
    std::printf("  shell and its web/network processes: %ld KiB -> %ld KiB (+%ld KiB)\n", before.shell_side().pss_kib,
                after.shell_side().pss_kib, after.shell_side().pss_kib - before.shell_side().pss_kib);
    std::printf("  web processes: %d -> %d\n", before[ProcessKind::WebProcess].processes,
                after[ProcessKind::WebProcess].processes);
    std::printf("load average (1 min) at the end: %.2f\n", bench::load_average());
    return 0;
}
