/*
 * Finds where a process's top-level windows appear on screen, and drives pointer and keys at them,
 * all through outside tools. On X11, xdotool searches for windows by pid and reads their geometry.
 * Under Wayland, weston-debug's scene graph is parsed into views, and the shadow and title bar
 * that GTK draws are subtracted from each view. Those margins are measured by showing a probe GTK
 * window and comparing its whole view with its opaque part; a successful result is kept in a
 * static. Pointer and key input goes to the seat display through xdotool, after the pointer is
 * first driven into a corner so that weston's own pointer follows it.
 */
#include "shown_window.h"

#include "../framework/gtk/gtk_test_support.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

namespace tovan::e2e {

using namespace std::chrono_literals;

namespace {

// The X display whose keyboard and pointer are the compositor's seat under Wayland.
std::map<std::string, std::string> seat_environment()
{
    // The override applies only under Wayland with a non-empty variable; otherwise the map is
    // empty and the tools use the inherited DISPLAY.
    const char* seat = std::getenv("TOVAN_TEST_SEAT_DISPLAY");
    if (on_wayland() && seat && *seat) return {{"DISPLAY", seat}};
    return {};
}

// The seat display's size.
std::pair<int, int> screen_size()
{
    Result<test::ProgramRun> screen = test::run_program({"xdotool", "getdisplaygeometry"}, 10s, seat_environment());
    int width = 0;
    int height = 0;
    // When xdotool fails or its output does not parse, both sizes stay 0, so pointer_to's first
    // move then goes to (-1, -1).
    if (screen && screen->exit_status == 0) std::sscanf(screen->output.c_str(), "%d %d", &width, &height);
    return {width, height};
}

// xdotool's words that put the compositor's pointer at (x, y) of the screen. weston's x11
// backend turns the X pointer's moves into relative ones, and stops its own pointer at the
// screen's edges, so the two part as soon as the X pointer is placed at once from afar: both are
// first driven into the top left corner, from where they move alike.
std::vector<std::string> pointer_to(int x, int y)
{
    // For a 1024x768 screen and (100, 50) the words are: mousemove 1023 767, mousemove 0 0,
    // mousemove 100 50. The jump to the far corner first makes the move to (0, 0) a full-screen
    // move, which also pins weston's pointer in that corner.
    auto [width, height] = screen_size();
    return {"mousemove", std::to_string(width - 1), std::to_string(height - 1), "mousemove", "0", "0",
            "mousemove", std::to_string(x),         std::to_string(y)};
}

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// "(x1, y1) -> (x2, y2)" at the start of `text`.
std::optional<Box> read_box(std::string_view text)
{
    Box box;
    std::string copy(text);
    // `copy` gives sscanf a terminated string, and the leading space skips indentation. For
    // example, " (10, 20) -> (310, 240)" gives left 10, top 20, right 310, bottom 240; anything
    // short of four numbers gives none.
    if (std::sscanf(copy.c_str(), " (%d, %d) -> (%d, %d)", &box.left, &box.top, &box.right, &box.bottom) != 4)
        return std::nullopt;
    return box;
}

// One view of the compositor's scene graph.
struct View {
    std::string role;
    pid_t pid = 0;
    std::string title;
    std::string app_id;
    Box position;
    // Set only when the view's lines include an "[opaque:" line that parses.
    std::optional<Box> opaque;
};

// The views that weston-debug lists, topmost first. A view's heading reads
//   View 1 (role xdg_toplevel, PID 3594, surface ID 18, top-level window 'Title' of app, 0x...):
// followed by its position and, for a window with a shadow, the opaque part, which is the
// window itself.
std::vector<View> scene_views(const std::map<std::string, std::string>& environment = {})
{
    std::vector<View> views;
    Result<test::ProgramRun> run = test::run_program({"weston-debug", "scene-graph"}, 10s, environment);
    // A failed or unsuccessful run yields no views, so callers see no windows rather than an
    // error.
    if (!run || run->exit_status != 0) return views;
    std::istringstream lines(run->output);
    for (std::string line; std::getline(lines, line);) {
        // Nesting indents lines with tabs; stripping them lets headings and detail lines match at
        // any depth, and a line of only tabs becomes empty.
        std::size_t begins = line.find_first_not_of('\t');
        std::string_view text =
            begins == std::string::npos ? std::string_view() : std::string_view(line).substr(begins);
        if (text.starts_with("View ")) {
            View view;
            if (std::size_t at = text.find("(role "); at != std::string_view::npos)
                view.role = std::string(text.substr(at + 6, text.find(',', at) - at - 6));
            if (std::size_t at = text.find("PID "); at != std::string_view::npos)
                view.pid = static_cast<pid_t>(std::atoi(std::string(text.substr(at + 4)).c_str()));
            constexpr std::string_view window = "top-level window '";
            if (std::size_t at = text.find(window); at != std::string_view::npos) {
                std::size_t from = at + window.size();
                // The title runs up to the last "' of ", so a quote inside the title stays in it.
                // The app id is the non-empty text between that and the last ", 0x", e.g. "app".
                std::size_t to = text.rfind("' of ");
                if (to != std::string_view::npos && to >= from) {
                    view.title = std::string(text.substr(from, to - from));
                    std::size_t id_ends = text.rfind(", 0x");
                    if (id_ends != std::string_view::npos && id_ends > to + 5)
                        view.app_id = std::string(text.substr(to + 5, id_ends - to - 5));
                }
            }
            views.push_back(std::move(view));
        } else if (!views.empty() && text.starts_with("position:")) {
            views.back().position = read_box(text.substr(9)).value_or(Box{});
        } else if (!views.empty() && text.starts_with("[opaque:")) {
            views.back().opaque = read_box(text.substr(8));
        }
    }
    return views;
}

// What GTK draws around a decorated window's contents under Wayland: the shadow on each side
// and the title bar. Measured once on an opaque window of this process, where the compositor
// tells the window (its opaque part) from its shadow; GTK's themes keep the shadow's size whether
// the window has the focus or not.
struct Frame {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int title_bar = 0;
};

std::optional<Frame> wayland_frame()
{
    // Only a successful measurement is kept; after a failure, or while GTK is not ready, the next
    // call returns none or tries again.
    static std::optional<Frame> measured;
    if (measured || !test::gtk_ready()) return measured;
    // The pid in the title, and the pid check below, tell the probe's view apart from any other
    // window.
    const std::string title = "tovan-test-frame-" + std::to_string(::getpid());
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(probe), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(probe), 300, 200);
    gtk_widget_show_all(probe);
    std::optional<View> seen;
    // Checks the scene graph every 100 ms for up to 20 s, until the probe's view shows an opaque
    // part.
    test::poll_until(
        [&] {
            for (const View& view : scene_views()) {
                if (view.pid == ::getpid() && view.title == title && view.opaque) seen = view;
            }
            return seen.has_value();
        },
        20s, 100ms);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(probe), &width, &height);
    // Gone from the screen before anything else is looked at or clicked.
    gtk_widget_hide(probe);
    // Waits, for at most 20 s, until no view of the probe is left, so it cannot cover or catch a
    // later click.
    test::poll_until(
        [&] {
            for (const View& view : scene_views()) {
                if (view.pid == ::getpid() && view.title == title) return false;
            }
            return true;
        },
        20s, 100ms);
    gtk_widget_destroy(probe);
    if (!seen) return std::nullopt;
    const Box& outer = seen->position;
    const Box& window = *seen->opaque;
    // The title bar is the opaque height less the height GTK reports, never below 0. For example,
    // outer (0,0)->(346,283), opaque (23,20)->(323,257) and height 200 give left 23, top 20, right
    // 23, bottom 26, title bar 37.
    measured = Frame{window.left - outer.left, window.top - outer.top, outer.right - window.right,
                     outer.bottom - window.bottom, std::max(0, window.bottom - window.top - height)};
    return measured;
}

std::vector<ShownWindow> wayland_windows(pid_t pid, std::optional<std::string_view> title, Decoration decoration)
{
    std::vector<ShownWindow> windows;
    // An undecorated window uses an all-zero frame, so its view is taken as is; if a needed frame
    // cannot be measured, no windows are returned at all.
    std::optional<Frame> frame = decoration == Decoration::TitleBar ? wayland_frame() : Frame{};
    if (!frame) return windows;
    for (const View& view : scene_views()) {
        if (view.role != "xdg_toplevel" || view.pid != pid || (title && view.title != *title)) continue;
        ShownWindow window;
        window.app_id = view.app_id;
        window.title_bar = frame->title_bar;
        // With the frame above and a view at (100,50)->(746,583): x 123, y 50+20+37 = 107, width
        // 746-23-123 = 600, height 583-26-107 = 450.
        window.x = view.position.left + frame->left;
        window.y = view.position.top + frame->top + frame->title_bar;
        window.width = view.position.right - frame->right - window.x;
        window.height = view.position.bottom - frame->bottom - window.y;
        windows.push_back(window);
    }
    return windows;
}

std::vector<ShownWindow> x11_windows(pid_t pid, std::optional<std::string_view> title)
{
    // --all makes every condition apply together, and --onlyvisible leaves out windows that are
    // not mapped.
    std::vector<std::string> argv = {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid)};
    if (title) {
        // The title becomes an anchored pattern with its special characters escaped, so only the
        // exact title matches: "a.b" becomes "^a\.b$".
        std::string pattern = "^";
        for (char c : *title) {
            if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        argv.insert(argv.end(), {"--name", pattern + "$"});
    }
    std::vector<ShownWindow> windows;
    Result<test::ProgramRun> search = test::run_program(argv, 10s);
    if (!search || search->exit_status != 0) return windows;
    std::istringstream ids(search->output);
    // Reads one decimal id at a time until the output ends or something other than a number stops
    // the reading.
    for (unsigned long xid = 0; ids >> xid;) {
        ShownWindow window;
        window.xid = xid;
        Result<test::ProgramRun> shape =
            test::run_program({"xdotool", "getwindowgeometry", "--shell", std::to_string(xid)}, 10s);
        // A window whose geometry cannot be read is still listed, with its rectangle at zeros.
        if (shape && shape->exit_status == 0) {
            std::istringstream fields(shape->output);
            for (std::string field; std::getline(fields, field);) {
                std::size_t equals = field.find('=');
                if (equals == std::string::npos) continue;
                // --shell prints NAME=value lines; names other than X, Y, WIDTH and HEIGHT are
                // skipped.
                int value = std::atoi(field.c_str() + equals + 1);
                std::string name = field.substr(0, equals);
                if (name == "X") window.x = value;
                if (name == "Y") window.y = value;
                if (name == "WIDTH") window.width = value;
                if (name == "HEIGHT") window.height = value;
            }
        }
        windows.push_back(window);
    }
    return windows;
}

} // namespace

std::optional<ShownWindow> compositor_view(const std::string& wayland_display, pid_t pid, std::string_view title)
{
    // Asks the weston at `wayland_display` and keeps the whole view, shadow and title bar
    // included; the first matching view wins.
    for (const View& view : scene_views({{"WAYLAND_DISPLAY", wayland_display}})) {
        if (view.role != "xdg_toplevel" || view.pid != pid || view.title != title) continue;
        ShownWindow window;
        window.x = view.position.left;
        window.y = view.position.top;
        window.width = view.position.right - view.position.left;
        window.height = view.position.bottom - view.position.top;
        return window;
    }
    return std::nullopt;
}

bool on_wayland()
{
    const char* desktop = std::getenv("TOVAN_TEST_DESKTOP");
    // Only the exact value "wayland" counts; unset or any other value means X11.
    return desktop && std::string_view(desktop) == "wayland";
}

std::vector<ShownWindow> shown_windows(pid_t pid, std::optional<std::string_view> title, Decoration decoration)
{
    return on_wayland() ? wayland_windows(pid, title, decoration) : x11_windows(pid, title);
}

std::optional<ShownWindow> window_titled(pid_t pid, std::string_view title, Decoration decoration)
{
    std::vector<ShownWindow> windows = shown_windows(pid, title, decoration);
    if (windows.empty()) return std::nullopt;
    // Under Wayland this is the topmost window; on X11 it is the first id xdotool printed.
    return windows.front();
}

Status xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result<test::ProgramRun> run = test::run_program(argv, 10s, seat_environment());
    // Errors are named after the first argument, e.g. "xdotool mousemove failed with status 1".
    std::string what = arguments.empty() ? "xdotool" : "xdotool " + arguments.front();
    if (!run) return fail(what + ": " + run.error());
    if (run->exit_status != 0) return fail(what + " failed with status " + std::to_string(run->exit_status));
    return {};
}

Status focus(const ShownWindow& window)
{
    // --sync makes xdotool wait until the focus has moved.
    if (!on_wayland()) return xdotool({"windowfocus", "--sync", std::to_string(window.xid)});
    if (window.title_bar == 0) return fail("an undecorated window has no title bar to click under Wayland");
    // The click goes where no window above this one covers its title bar, away from the
    // buttons at its ends: from the middle outwards.
    std::optional<Frame> frame = wayland_frame();
    // Collects the boxes of the toplevel and popup views listed before this window, which lie
    // above it; each box is the opaque part where known, else the whole view. The window is
    // recognised by its contents' corner with the frame added back; without a frame, every view
    // counts as above it.
    std::vector<Box> above;
    for (const View& view : scene_views()) {
        if (view.role != "xdg_toplevel" && view.role != "xdg_popup") continue;
        if (frame && view.position.left + frame->left == window.x &&
            view.position.top + frame->top + frame->title_bar == window.y)
            break;
        above.push_back(view.opaque.value_or(view.position));
    }
    // This is the title bar's middle row: for y 107 and a title bar of 37, it is 107 - 18 = 89.
    const int y = window.y - window.title_bar / 2;
    // Tries the centre, then pairs 20 px further out on each side, keeping 80 px from the ends. A
    // width of 600 gives steps 0 to 200; a window 160 px wide or narrower gets no try at all and
    // fails.
    for (int step = 0; step < window.width / 2 - 80; step += 20) {
        for (int x : {window.x + window.width / 2 - step, window.x + window.width / 2 + step}) {
            bool covered = false;
            for (const Box& box : above)
                covered = covered || (x >= box.left && x < box.right && y >= box.top && y < box.bottom);
            if (covered) continue;
            std::vector<std::string> words = pointer_to(x, y);
            words.insert(words.end(), {"click", "1"});
            // The first uncovered spot is used; the pointer goes through pointer_to's corner
            // first, then clicks.
            return xdotool(words);
        }
    }
    return fail("other windows cover the window's title bar");
}

Status click(const ShownWindow& window, int x, int y, int button)
{
    // On X11, --window makes (x, y) relative to the window itself.
    if (!on_wayland())
        return xdotool({"mousemove", "--window", std::to_string(window.xid), std::to_string(x), std::to_string(y),
                        "click", std::to_string(button)});
    // Under Wayland the point is on the screen: the contents' origin plus (x, y).
    std::vector<std::string> words = pointer_to(window.x + x, window.y + y);
    words.insert(words.end(), {"click", std::to_string(button)});
    return xdotool(words);
}

Result<std::string> screen_picture_file(const ShownWindow& keep_clear)
{
    // The pointer's picture reaches at most 32 pixels from its spot.
    constexpr int reach = 32;
    auto [width, height] = screen_size();
    for (auto [x, y] :
         {std::pair{width - 1, height - 1}, std::pair{0, height - 1}, std::pair{width - 1, 0}, std::pair{0, 0}}) {
        // A corner is clear when the 32-px square around it misses keep_clear's rectangle. Corners
        // are tried bottom-right, bottom-left, top-right, then top-left; if none is clear the
        // pointer stays where it is, and a failed move is ignored.
        bool clear = x + reach <= keep_clear.x || x - reach >= keep_clear.x + keep_clear.width ||
                     y + reach <= keep_clear.y || y - reach >= keep_clear.y + keep_clear.height;
        if (clear) {
            (void)xdotool(pointer_to(x, y));
            break;
        }
    }
    char pattern[] = "/tmp/tovan-screen-XXXXXX.png";
    // mkstemps keeps the 4-character ".png" suffix, which is how import picks the format; the file
    // is closed at once, to be overwritten by import.
    int fd = ::mkstemps(pattern, 4);
    if (fd < 0) return fail("could not make a file for the screenshot");
    ::close(fd);
    std::string file = pattern;
    Result<test::ProgramRun> shot = test::run_program({"import", "-window", "root", file}, 20s, seat_environment());
    if (!shot || shot->exit_status != 0) {
        ::unlink(file.c_str());
        return fail(shot ? "import failed with status " + std::to_string(shot->exit_status) : shot.error());
    }
    return file;
}

} // namespace tovan::e2e
