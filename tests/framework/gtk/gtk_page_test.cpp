// Built-in pages as the engine shows them: their policy at work and their pixels on the screen.

#include "gtk_app_fixture.h"

#include <gdk/gdkx.h>

#include <filesystem>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// Every test in this fixture starts with start() already called, except when the base SetUp
// skipped the test, in which case start() is never reached.
class BuiltInPage : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        start();
    }
};

TEST_F(BuiltInPage, PolicyAllowsTheTablesScriptsAndBlocksOthers)
{
    loaded_window(config("main"), contract::FIRST_PAGE);
    // Each flag is true only if the matching script really set its window property. A thrown eval
    // is caught and turns evalAllowed false instead of failing the call.
    Result<nlohmann::json> outcome = call_in_page(view("main"), R"(
const injected = document.createElement('script');
injected.textContent = 'window.injectedScriptRan = true;';
document.body.appendChild(injected);
let evalAllowed = true;
try { eval('1'); } catch (error) { evalAllowed = false; }
return { file: window.pageScriptRan === true, inline: window.inlineScriptRan === true,
         injected: window.injectedScriptRan === true, eval: evalAllowed };)",
                                                  {});
    // The call can fail or run out of time, so this stops the test with the error text before
    // *outcome is read.
    ASSERT_TRUE(outcome) << outcome.error();
    // The page's own script file and its hashed inline script run; nothing else does.
    EXPECT_EQ(*outcome, (nlohmann::json{{"file", true}, {"inline", true}, {"injected", false}, {"eval", false}}));
}

// The defaulted == lets EXPECT_EQ compare whole colours, and the operator<< below makes a failed
// comparison print the channels.
struct Rgb {
    int red;
    int green;
    int blue;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& rgb)
{
    return out << "rgb(" << rgb.red << ", " << rgb.green << ", " << rgb.blue << ")";
}

// A screenshot of one X window, taken by another program, as the X server has it.
class Screenshot {
public:
    // The shot is a PNG that the import program writes to a temporary file named after the process
    // id. The file is removed before the load result is checked, so a failed load still leaves no
    // file behind.
    static Result<Screenshot> of(GtkWidget* window)
    {
        auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
        std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("tovan-shot-" + std::to_string(getpid()) + ".png");
        Result<ProgramRun> shot = run_program({"import", "-window", std::to_string(xid), file.string()}, 20s);
        if (!shot) return fail(shot.error());
        if (shot->exit_status != 0) return fail("import failed with status " + std::to_string(shot->exit_status));
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
        std::filesystem::remove(file);
        if (!pixbuf) {
            std::string message = error->message;
            g_error_free(error);
            return fail(message);
        }
        return Screenshot(pixbuf);
    }

    // The moved-from object is left with a null pixbuf, so only one destructor drops the
    // reference.
    Screenshot(Screenshot&& other) noexcept : m_pixbuf(std::exchange(other.m_pixbuf, nullptr)) {}
    ~Screenshot()
    {
        if (m_pixbuf) g_object_unref(m_pixbuf);
    }

    int width() const { return gdk_pixbuf_get_width(m_pixbuf); }
    int height() const { return gdk_pixbuf_get_height(m_pixbuf); }
    // The byte offset is y times the rowstride plus x times the channels. For example, with 3
    // channels and a rowstride of 1200, point (200, 150) starts at 150*1200 + 200*3 = 180600. Only
    // the first three channels are read, so any alpha is ignored.
    Rgb at(int x, int y) const
    {
        const guchar* pixel = gdk_pixbuf_read_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                              x * gdk_pixbuf_get_n_channels(m_pixbuf);
        return {pixel[0], pixel[1], pixel[2]};
    }

private:
    explicit Screenshot(GdkPixbuf* pixbuf) : m_pixbuf(pixbuf) {}
    GdkPixbuf* m_pixbuf;
};

TEST_F(BuiltInPage, ScreenshotShowsThePagesColours)
{
    TOVAN_REQUIRE_X11("the picture is taken of the X window (the end-to-end tests take pictures under Wayland).");
    loaded_window(config("main"), contract::FIRST_PAGE);
    GtkWidget* window = driver.backend().native_window("main");
    // The page's style sheet paints everything #1e90ff.
    const Rgb page_colour{0x1e, 0x90, 0xff};
    std::optional<Screenshot> shot;
    // The window is captured again and again until its centre shows the page colour. shot keeps
    // the latest capture even if that never happens, so the checks below report what was actually
    // seen.
    poll_until(
        [&] {
            Result<Screenshot> taken = Screenshot::of(window);
            if (!taken) return false;
            shot.emplace(std::move(taken).value());
            return shot->at(shot->width() / 2, shot->height() / 2) == page_colour;
        },
        20s);
    ASSERT_TRUE(shot) << "no screenshot could be taken";
    EXPECT_EQ(shot->width(), 400);
    EXPECT_EQ(shot->height(), 300);
    // The points are the centre and one point near each corner, 5 pixels in from the left or top
    // and 6 from the right or bottom edge of the 400 by 300 picture.
    for (auto [x, y] : {std::pair{200, 150}, {5, 5}, {394, 5}, {5, 294}, {394, 294}})
        EXPECT_EQ(shot->at(x, y), page_colour) << "at " << x << "," << y;
}

} // namespace
} // namespace tovan::test
