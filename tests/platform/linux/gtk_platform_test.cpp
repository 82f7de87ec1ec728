/*
 * Drives the real GTK folder picker and appearance on a display. Each chooser test opens a chooser
 * through the picker and pumps GTK's main context with iterate_until until a visible toplevel
 * titled with the prompt appears. It then answers that dialog with a response or destroys it, and
 * checks the single outcome the callback received. The appearance test changes the default
 * GtkSettings and reads back the requested and drawn theme. The last test only means something
 * when no display has been opened yet in the process.
 */
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovan {
namespace {

using Kind = FolderPickerOutcome::Kind;
// The chooser's window carries this prompt as its title, which is how find_window_titled locates
// it.
constexpr std::string_view prompt = "Open folder in Tovan";

// Runs GTK's main context until `done` holds; false after `timeout`.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Passing FALSE keeps the iteration from blocking, so the deadline is checked again even
        // when no event arrives.
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

GtkWindow* find_window_titled(std::string_view title)
{
    // The caller frees the list below; the windows in it are not referenced by it.
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* text = gtk_window_get_title(window);
        // Only visible windows count, so a hidden chooser reads as gone; if several match, the
        // last one in the list is returned.
        if (text != nullptr && title == text && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
    }
    g_list_free(windows);
    return found;
}

class GtkPlatform : public testing::Test {
protected:
    void SetUp() override
    {
        // Without a display, every test in this fixture is skipped rather than failed.
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open a display here";
    }

    // Opens a chooser and waits until its window shows.
    GtkWindow* open_chooser(std::optional<FolderPickerOutcome>& answer)
    {
        // The callback captures answer by reference, so the caller's optional must outlive the
        // chooser's reply.
        m_picker->choose_folder(prompt, [&answer](FolderPickerOutcome outcome) { answer = outcome; });
        GtkWindow* window = nullptr;
        EXPECT_TRUE(iterate_until([&] { return (window = find_window_titled(prompt)) != nullptr; }))
            << "the chooser never showed";
        return window;
    }

    // This is made when the fixture is constructed, before SetUp calls gtk_init_check.
    std::shared_ptr<FolderPicker> m_picker = make_gtk_folder_picker();
};

TEST_F(GtkPlatform, ChosenFolderIsAnsweredWithATrailingSlash)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "tovan-picker-test";
    std::filesystem::create_directories(folder);
    std::optional<FolderPickerOutcome> answer;
    GtkWindow* window = open_chooser(answer);
    ASSERT_NE(window, nullptr);

    auto* chooser = GTK_FILE_CHOOSER(window);
    ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, folder.c_str()));
    // The chooser loads folders in the background; the selection exists once it has.
    ASSERT_TRUE(iterate_until([&] {
        gchar* selected = gtk_file_chooser_get_filename(chooser);
        // This compares as paths, e.g. the folder under the temporary directory against the
        // chooser's absolute filename.
        bool loaded = selected != nullptr && folder == selected;
        g_free(selected);
        return loaded;
    })) << "the chooser never selected the folder";
    // The response is handled synchronously, since answer is checked right after without pumping
    // the loop.
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Kind::Chosen);
    // For example, with /tmp as the temporary directory, /tmp/tovan-picker-test is answered as
    // /tmp/tovan-picker-test/.
    EXPECT_EQ(answer->text, folder.string() + "/");
    // The chooser must also leave the screen, checked by pumping the loop until no visible window
    // has the prompt's title.
    EXPECT_TRUE(iterate_until([] { return find_window_titled(prompt) == nullptr; }));
    std::filesystem::remove(folder);
}

TEST_F(GtkPlatform, CancelAndClosingTheWindowAnswerCancelled)
{
    // Both the Cancel button's response and the delete-event response from closing the window must
    // give Cancelled.
    for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        std::optional<FolderPickerOutcome> answer;
        GtkWindow* window = open_chooser(answer);
        ASSERT_NE(window, nullptr);
        gtk_dialog_response(GTK_DIALOG(window), response);
        ASSERT_TRUE(answer.has_value()) << "response " << response;
        EXPECT_EQ(answer->kind, Kind::Cancelled) << "response " << response;
    }
}

TEST_F(GtkPlatform, ChooserDestroyedWithoutAnswerStillAnswersOnce)
{
    int answers = 0;
    std::optional<FolderPickerOutcome> answer;
    m_picker->choose_folder(prompt, [&](FolderPickerOutcome outcome) {
        ++answers;
        answer = outcome;
    });
    GtkWindow* window = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (window = find_window_titled(prompt)) != nullptr; }));

    // Destroyed with no response, the chooser must still call back exactly once, and with Failed
    // rather than Cancelled.
    gtk_widget_destroy(GTK_WIDGET(window));

    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Kind::Failed);
}

TEST_F(GtkPlatform, AppearanceFollowsGtkDarkPreference)
{
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    // Pinning the theme to Adwaita makes the drawn name predictable: Adwaita, or Adwaita:dark when
    // dark is preferred.
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    std::shared_ptr<Appearance> appearance = make_gtk_appearance();

    struct Case {
        gboolean prefer_dark;
        const char* requested;
        const char* drawn;
    } cases[] = {
        {TRUE, "gtk-application-prefer-dark-theme=true", "Adwaita:dark"},
        {FALSE, "gtk-application-prefer-dark-theme=false", "Adwaita"},
    };
    for (const Case& c : cases) {
        // Only the preference changes on the shared settings object, and current() is read again
        // each time, so the answer must follow the live setting.
        g_object_set(settings, "gtk-application-prefer-dark-theme", c.prefer_dark, nullptr);
        Result<AppAppearance> answer = appearance->current();
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->requested, c.requested);
        EXPECT_EQ(answer->drawn, c.drawn);
    }
}

// Before GTK has a display there is nothing to show a chooser on or to ask for an appearance.
TEST(GtkPlatformWithoutDisplay, ChooserDoesNotStartAndAppearanceFails)
{
    // A display opened by an earlier test in this process remains the default, so this case can
    // only be checked when none has been opened.
    if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display was opened earlier in this process";
    std::optional<FolderPickerOutcome> answer;
    make_gtk_folder_picker()->choose_folder(prompt, [&](FolderPickerOutcome outcome) { answer = outcome; });
    ASSERT_TRUE(answer.has_value());
    // Without a display, the callback has already run by the time choose_folder returns, with
    // NotStarted and the text "no display".
    EXPECT_EQ(answer->kind, Kind::NotStarted);
    EXPECT_EQ(answer->text, "no display");

    Result<AppAppearance> appearance = make_gtk_appearance()->current();
    ASSERT_FALSE(appearance.ok());
    EXPECT_EQ(appearance.error(), "no display");
}

} // namespace
} // namespace tovan
