// Which navigations reach a window's navigation handler: the page's own, not its frames' loads
// nor the engine's opening of something dropped on it.

#include "gtk_app_fixture.h"
#include "loopback_site.h"

#include <array>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// The window's handler as the shell's link policy would answer: the site's own pages load,
// everything else would go to the system's opener and is refused.
class FramedPage : public GtkApp {
protected:
    // Cleared before start, which builds the app from context, so these loopback pages load
    // without the context's content security policy.
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        context.config.content_security_policy.clear();
        start();
    }

    NavigationHandler link_policy(const LoopbackSite& site)
    {
        std::string inside = site.origin() + "/";
        return [this, inside](const std::string& url) {
            asked.push_back(url);
            if (url.rfind(inside, 0) == 0 || url == "about:blank") return true;
            opened.push_back(url);
            return false;
        };
    }

    // Every URL the handler was asked about, in order.
    std::vector<std::string> asked;
    // The refused URLs, which the link policy would hand to the system's opener; the tests expect
    // only top-level link clicks to land here.
    std::vector<std::string> opened;
};

TEST_F(FramedPage, FramesLoadsNeverReachTheSystemOpener)
{
    // One frame of each kind: same-origin, inline srcdoc, another https site, a mailto address,
    // another loopback address, and a path of the site.
    std::string page = "<!doctype html><title>Studio</title>"
                       "<iframe id=same src='/same.html'></iframe>"
                       "<iframe id=srcdoc srcdoc='<p id=text>inline</p>'></iframe>"
                       "<iframe src='https://outside.invalid/embed?token=abc'></iframe>"
                       "<iframe src='mailto:someone@outside.invalid'></iframe>"
                       "<iframe src='http://127.0.0.2:4317/same.html'></iframe>"
                       "<iframe src='/redirect'></iframe>";
    LoopbackSite studio(std::map<std::string, std::string>{{"/studio.html", page},
                                                           {"/same.html", "<!doctype html><p id=text>same</p>"}});
    std::string top = studio.origin() + "/studio.html";

    WindowConfig main = config("main", top);
    Window window = build(main, link_policy(studio));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", top); }, contract::WAIT));
    // Each frame had its chance: the inner documents that may load have loaded.
    Result<nlohmann::json> inner = fail("not asked yet");
    ASSERT_TRUE(poll_until(
        [&] {
            inner = call_in_page(view("main"), R"(
const text = (id) => { const d = document.getElementById(id).contentDocument; const p = d && d.getElementById('text');
                       return p ? p.textContent : null; };
return { same: text('same'), srcdoc: text('srcdoc') };)",
                                 {});
            // The same-origin frame having loaded shows the frames were given their turn; srcdoc
            // is checked separately below.
            return inner && (*inner)["same"] == "same";
        },
        contract::WAIT))
        << (inner ? inner->dump() : inner.error());
    // A short extra pump gives slower frame loads time to reach the handler if they would.
    pump_for(500ms);
    inner =
        call_in_page(view("main"), "return document.getElementById('srcdoc').contentDocument.body.textContent;", {});
    EXPECT_TRUE(inner && *inner == "inline") << (inner ? inner->dump() : inner.error());

    // None of the foreign frames went to the opener, and the window itself stayed on the top page.
    EXPECT_TRUE(opened.empty()) << "sent to the opener: " << nlohmann::json(opened).dump();
    EXPECT_EQ(window.url().value_or(""), top);
}

// The shell may ask for the window's next page (the Studio's, on another site) before the
// engine has decided on its first one (the splash page): both were allowed, and the window ends
// on the page asked for last instead of on none.
TEST_F(FramedPage, APageAskedForBeforeTheFirstWasDecidedLoads)
{
    LoopbackSite first(std::map<std::string, std::string>{{"/first.html", "<!doctype html><p>first</p>"}});
    LoopbackSite second(std::map<std::string, std::string>{{"/second.html", "<!doctype html><p>second</p>"}});
    const std::string target = second.origin() + "/second.html";
    // This handler allows everything, so only the order of the two requests is tested.
    Window window = build(config("main", first.origin() + "/first.html"), [this](const std::string& url) {
        asked.push_back(url);
        return true;
    });
    // Asked right after build, while the first page is still undecided.
    ASSERT_TRUE(window.navigate(target));
    EXPECT_TRUE(pump_until([&] { return finished_loading("main", target); }, contract::WAIT))
        << "asked: " << nlohmann::json(asked).dump();
    EXPECT_EQ(window.url().value_or(""), target);
}

// A server may send a load on to another scheme: the built-in pages, a mail program, a blob. Such
// a redirect is refused before the window's handler is asked; one to a web page is asked as ever.
// The first page of a window a page opened is judged as the page's own, so each redirect below
// would reach the handler if it were not refused first.
TEST_F(FramedPage, ARedirectToAnotherSchemeIsRefusedUnasked)
{
    // Each path redirects off the web. Opening them in order creates popup-1 to popup-3, and the
    // same-site redirect after them makes popup-4.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/to-mail", "mailto:someone@outside.invalid"},
        {"/to-built-in", "tovan://localhost/other.html"},
        {"/to-blob", "blob:http://127.0.0.1:1/0"},
    };
    std::map<std::string, std::string> redirects(refused.begin(), refused.end());
    redirects["/to-site"] = "/landing.html";
    LoopbackSite studio(std::map<std::string, std::string>{{"/studio.html", "<!doctype html><p>studio</p>"},
                                                           {"/landing.html", "<!doctype html><p>landing</p>"}},
                        redirects);
    const std::string top = studio.origin() + "/studio.html";
    AppHandle application = handle();
    int popups = 0;
    Result<Window> main =
        WindowBuilder(application, config("main", top))
            .on_navigation(link_policy(studio))
            .on_new_window([&](const std::string&, const NewWindowRequest& request) -> std::optional<Window> {
                // Popups are numbered in the order the page opens them; the assertions rely on
                // that.
                WindowConfig popup = config("popup-" + std::to_string(++popups), "about:blank");
                Result<Window> built =
                    WindowBuilder(application, popup).opener(request).on_navigation(link_policy(studio)).build();
                return built ? std::optional<Window>(*built) : std::nullopt;
            })
            .build();
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", top); }, contract::WAIT));

    auto was_asked = [&](const std::string& url) { return std::find(asked.begin(), asked.end(), url) != asked.end(); };
    for (const auto& [path, target] : refused) {
        ASSERT_TRUE(call_in_page(view("main"), "window.open(path); return true;", {{"path", path}}));
        // The handler being asked for the redirecting path shows that the popup's load started.
        // Only the target behind the redirect must never be asked.
        ASSERT_TRUE(pump_until([&] { return was_asked(studio.origin() + path); }, contract::WAIT)) << path;
    }
    ASSERT_TRUE(call_in_page(view("main"), "window.open('/to-site'); return true;", {}));
    const std::string landing = studio.origin() + "/landing.html";
    // The fourth window.open, so popup-4, must follow its same-site redirect to the landing page.
    ASSERT_TRUE(pump_until([&] { return finished_loading("popup-4", landing); }, contract::WAIT))
        << "asked: " << nlohmann::json(asked).dump();
    pump_for(500ms);

    // None of the other-scheme targets was asked, and none was sent to the opener.
    for (const auto& [path, target] : refused) EXPECT_FALSE(was_asked(target)) << target;
    EXPECT_TRUE(was_asked(landing));
    EXPECT_TRUE(opened.empty()) << "sent to the opener: " << nlohmann::json(opened).dump();
    for (int popup = 1; popup <= 3; ++popup) {
        std::optional<Window> window = handle().get_window("popup-" + std::to_string(popup));
        ASSERT_TRUE(window);
        // Each refused popup must not end on a built-in "tovan:" page.
        EXPECT_FALSE(window->url().value_or("").starts_with("tovan:")) << popup;
    }
}

TEST_F(FramedPage, TheUsersClickOnALinkStillFollowsTheLinkPolicy)
{
    TOVAN_REQUIRE_X11(
        "a Wayland client cannot tell where the compositor shows its window, so the click cannot be aimed from here.");
    LoopbackSite studio(std::map<std::string, std::string>{
        {"/studio.html", "<!doctype html><a id=out href='https://outside.invalid/docs'"
                         " style='display:block;width:100vw;height:100vh'>out</a>"}});
    std::string top = studio.origin() + "/studio.html";
    Window window = build(config("main", top), link_policy(studio));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", top); }, contract::WAIT));
    ASSERT_TRUE(window.set_focus());
    ASSERT_TRUE(pump_until([&] { return window.is_focused().value_or(false); }, contract::WAIT));
    gint x = 0;
    gint y = 0;
    // The view's origin on the screen, which the click is aimed from.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view("main"))), &x, &y);
    Result<ProgramRun> click =
        run_program({"xdotool", "mousemove", std::to_string(x + 50), std::to_string(y + 50), "click", "1"}, 10s);
    ASSERT_TRUE(click && click->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, contract::WAIT))
        << "the click was not handed to the handler";
    // The click reached the handler as a navigation to the outside page, which was refused and
    // sent to the opener, so the window stays where it was.
    EXPECT_EQ(opened, std::vector<std::string>{"https://outside.invalid/docs"});
    EXPECT_EQ(window.url().value_or(""), top);
}

} // namespace
} // namespace tovan::test

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// The source covers x 0–100, y 0–100 of the view and the target x 200–350, y 0–150. A drop on the
// target stores the dragged text in window.dropped for the test to read.
const char* const DRAG_PAGE = R"(<!doctype html><body style='margin:0'>
<div id=source draggable=true style='position:absolute;left:0;top:0;width:100px;height:100px;background:red'></div>
<div id=target style='position:absolute;left:200px;top:0;width:150px;height:150px;background:blue'></div>
<script>
window.dropped = null;
source.addEventListener('dragstart', (event) => event.dataTransfer.setData('text/plain', 'moved'));
target.addEventListener('dragover', (event) => event.preventDefault());
target.addEventListener('drop', (event) => { event.preventDefault(); window.dropped = event.dataTransfer.getData('text/plain'); });
</script>)";

// What a file manager or a browser offers: the address of a file or of a page.
const char* offered_uri = nullptr;

// Answers drag-data-get with a one-entry URI list. The list ends with a null entry, as
// gtk_selection_data_set_uris requires.
void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint)
{
    std::array<const char*, 2> uris{offered_uri, nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris.data()));
}

// A window whose shell takes no dropped files.
class Drops : public GtkApp {
protected:
    // Starts the app, shows the page with drag_drop_enabled off, and waits until the window has
    // loaded and has focus. It then records the view's screen origin, which every drag is aimed
    // from.
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        start();
        WindowConfig window = config("main", top());
        window.drag_drop_enabled = false;
        main = build(window);
        ASSERT_TRUE(pump_until([&] { return finished_loading("main", top()); }, contract::WAIT));
        ASSERT_TRUE(main->set_focus());
        ASSERT_TRUE(pump_until([&] { return main->is_focused().value_or(false); }, contract::WAIT));
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view("main"))), &view_x, &view_y);
    }

    std::string top() const { return site.origin() + "/drag.html"; }

    // Presses at one point of the screen, moves in steps and lets go at another.
    void drag(int from_x, int from_y, int to_x, int to_y)
    {
        std::vector<std::string> argv{"xdotool",   "mousemove", std::to_string(from_x), std::to_string(from_y),
                                      "mousedown", "1"};
        for (int step = 1; step <= 8; ++step) {
            argv.insert(argv.end(), {"sleep", "0.05", "mousemove", std::to_string(from_x + (to_x - from_x) * step / 8),
                                     std::to_string(from_y + (to_y - from_y) * step / 8)});
        }
        argv.insert(argv.end(), {"sleep", "0.2", "mouseup", "1"});
        Result<ProgramRun> moved = run_program(argv, 20s);
        ASSERT_TRUE(moved && moved->exit_status == 0);
    }

    LoopbackSite site{std::map<std::string, std::string>{{"/drag.html", DRAG_PAGE}}};
    std::optional<Window> main;
    gint view_x = 0;
    gint view_y = 0;
};

TEST_F(Drops, ThePagesOwnDragAndDropWorks)
{
    TOVAN_REQUIRE_X11(
        "a Wayland client cannot tell where the compositor shows its window, so the drag cannot be aimed from here.");
    // From the middle of the source to (270, 70), inside the target.
    drag(view_x + 50, view_y + 50, view_x + 270, view_y + 70);
    Result<nlohmann::json> dropped = fail("not asked yet");
    EXPECT_TRUE(poll_until(
        [&] {
            dropped = call_in_page(view("main"), "return window.dropped;", {});
            return dropped && *dropped == "moved";
        },
        5s))
        << (dropped ? dropped->dump() : dropped.error());
}

TEST_F(Drops, WhatIsDroppedFromOutsideDoesNotNavigateTheWindow)
{
    // A separate toplevel whose event box offers a text/uri-list drag, as a file manager or
    // browser would.
    GtkWidget* offer = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* area = gtk_event_box_new();
    gtk_widget_set_size_request(area, 100, 100);
    gtk_container_add(GTK_CONTAINER(offer), area);
    GtkTargetEntry uris{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_uri), nullptr);
    // Placed beside the view so that it does not cover the page.
    gtk_window_move(GTK_WINDOW(offer), view_x + 500, view_y);
    gtk_widget_show_all(offer);
    // Pumped so the window is shown and placed before its origin is read.
    pump_for(300ms);
    gint offer_x = 0;
    gint offer_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(area), &offer_x, &offer_y);

    for (const char* uri : {"file:///tmp/dropped.txt", "http://127.0.0.1:1/dropped.html"}) {
        offered_uri = uri;
        // The drop point (50, 150) is on the page's body, below the source and left of the target,
        // so nothing in the page takes the drop.
        drag(offer_x + 50, offer_y + 50, view_x + 50, view_y + 150);
        pump_for(1s);
        // Both the window's own URL and the engine's URI must still be the first page.
        EXPECT_EQ(main->url().value_or(""), top()) << uri;
        EXPECT_EQ(webkit_web_view_get_uri(view("main")), top()) << uri;
    }
    gtk_widget_destroy(offer);
}

} // namespace
} // namespace tovan::test
