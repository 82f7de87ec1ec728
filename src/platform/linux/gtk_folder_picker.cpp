/*
 * Shows a GTK folder chooser without blocking and routes its one answer back to the caller. The
 * callback is moved into a heap `PendingChoice` that serves as the "response" handler's data.
 * `on_response` takes the callback out before destroying the dialog. `release_pending`, which runs
 * when the handler is dropped, calls it only if it is still there, so it runs once whichever path
 * ends the dialog. The file also assembles the Linux platform services.
 */
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

using Kind = FolderPickerOutcome::Kind;

// Owned by the dialog's "response" handler: freed when the handler goes with the dialog. A
// dialog destroyed without answering (the application quitting) still answers the caller.
struct PendingChoice {
    FolderPicker::Done done;
};

// Destroy-notify of the handler's data. The `unique_ptr` frees the `PendingChoice` after the
// possible last answer.
void release_pending(gpointer data, GClosure*)
{
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    if (pending->done) pending->done({FolderPickerOutcome::Kind::Failed, "the chooser closed without an answer"});
}

// Any response but ACCEPT, including a closed window, is a cancel. A chooser without a local
// filename fails. For example, "/home/a/Music" becomes "/home/a/Music/", while "/" stays as it is.
FolderPickerOutcome outcome_of(GtkFileChooser* chooser, gint response)
{
    if (response != GTK_RESPONSE_ACCEPT) return {Kind::Cancelled, {}};
    g_autofree gchar* filename = gtk_file_chooser_get_filename(chooser);
    if (filename == nullptr) return {Kind::Failed, "the chooser gave no local folder"};
    std::string path(filename);
    if (path.empty() || path.back() != '/') path += '/';
    return {Kind::Chosen, std::move(path)};
}

void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* pending = static_cast<PendingChoice*>(data);
    // Leaves `done` empty, so `release_pending`, triggered by the destroy below, does not answer a
    // second time.
    FolderPicker::Done done = std::exchange(pending->done, nullptr);
    // Read before the destroy, while the chooser still holds the selection.
    FolderPickerOutcome outcome = outcome_of(GTK_FILE_CHOOSER(dialog), response);
    // Destroying the dialog drops the handler and with it `pending`.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(std::move(outcome));
}

class GtkFolderPicker final : public FolderPicker {
public:
    void choose_folder(std::string_view prompt, Done done) override
    {
        // Without a display, `done` runs before `choose_folder` returns, unlike the dialog's
        // paths.
        if (gdk_display_get_default() == nullptr) {
            done({Kind::NotStarted, "no display"});
            return;
        }
        std::string title(prompt);
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        if (dialog == nullptr) {
            done({Kind::NotStarted, "GTK could not make a folder chooser"});
            return;
        }
        // Restricting the chooser to local folders lets `gtk_file_chooser_get_filename` give a
        // path.
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        // A window closed from its title bar answers GTK_RESPONSE_DELETE_EVENT, a cancel.
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingChoice{std::move(done)},
                              release_pending, GConnectFlags{});
        gtk_window_present(GTK_WINDOW(dialog));
    }
};

} // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker() { return std::make_shared<GtkFolderPicker>(); }

// Each service is made fresh here, except the espeak synthesizer, whose factory returns one shared
// instance.
PlatformServices linux_platform_services()
{
    PlatformServices services;
    services.appearance = make_gtk_appearance();
    services.folder_picker = make_gtk_folder_picker();
    services.local_auth = make_polkit_local_authentication(std::string(POLKIT_CONFIRM_ACTION));
    services.notification_centre = make_freedesktop_notification_centre();
    services.speech_recognizer = make_pocketsphinx_recognizer(pocketsphinx_model_folder());
    services.audio_capture = make_pulse_audio_capture();
    services.voice_permissions = make_open_voice_permissions();
    services.speech_synthesizer = make_espeak_synthesizer();
    services.audio_playback = make_pulse_audio_playback();
    services.settings_opener = make_desktop_settings_opener();
    services.http_downloader = make_curl_downloader();
    services.key_monitor = make_linux_key_monitor();
    services.dock = make_desktop_entry_dock();
    services.login_item = make_autostart_login_item();
    return services;
}

} // namespace tovan
