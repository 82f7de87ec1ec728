// Which navigations reach a window's navigation handler: the page's own, not its frames' loads
// nor the engine's opening of something dropped on it.

#include "gtk_app_fixture.h"
#include "loopback_site.h"

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// The window's handler as the shell's link policy would answer: the site's own pages load,
// everything else would go to the system's opener and is refused.
class FramedPage : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped())
            return;
        context.config.content_security_policy.clear();
        start();
    }

    NavigationHandler link_policy(const LoopbackSite& site)
    {
        std::string inside = site.origin() + "/";
        return [this, inside](const std::string& url) {
            asked.push_back(url);
            if (url.rfind(inside, 0) == 0 || url == "about:blank")
                return true;
            opened.push_back(url);
            return false;
        };
    }

    std::vector<std::string> asked;
    std::vector<std::string> opened;
};

TEST_F(FramedPage, FramesLoadsNeverReachTheSystemOpener)
{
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
    ASSERT_TRUE(poll_until([&] {
        inner = call_in_page(view("main"), R"(
const text = (id) => { const d = document.getElementById(id).contentDocument; const p = d && d.getElementById('text');
                       return p ? p.textContent : null; };
return { same: text('same'), srcdoc: text('srcdoc') };)",
                             {});
        return inner && (*inner)["same"] == "same" && (*inner)["srcdoc"] == "inline";
    }, contract::WAIT))
        << (inner ? inner->dump() : inner.error());
    pump_for(500ms);

    EXPECT_TRUE(opened.empty()) << "sent to the opener: " << nlohmann::json(opened).dump();
    EXPECT_EQ(window.url().value_or(""), top);
}

TEST_F(FramedPage, TheUsersClickOnALinkStillFollowsTheLinkPolicy)
{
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
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view("main"))), &x, &y);
    Result<ProgramRun> click = run_program({"xdotool", "mousemove", std::to_string(x + 50), std::to_string(y + 50),
                                            "click", "1"},
                                           10s);
    ASSERT_TRUE(click && click->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, contract::WAIT)) << "the click was not handed to the handler";
    EXPECT_EQ(opened, std::vector<std::string>{"https://outside.invalid/docs"});
    EXPECT_EQ(window.url().value_or(""), top);
}

} // namespace
} // namespace tovan::test
