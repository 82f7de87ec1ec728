#pragma once

// Scripted stand-ins for the desktop services, for tests. Every member may be called from any
// thread; the services' own calls record the thread they ran on, so a test can check that a
// feature used them on the main thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appearance.h"
#include "platform/folder_picker.h"
#include "platform/local_auth.h"
#include "platform/notification_centre.h"
#include "platform/fake/fake_voice.h"
#include "platform/platform.h"

namespace tovan {

class FakeAppearance final : public Appearance {
public:
    // What `current` answers from now on; at first an appearance with nothing known.
    void set_answer(Result<AppAppearance> answer);

    Result<AppAppearance> current() override;

    std::vector<std::thread::id> calling_threads() const;

private:
    mutable std::mutex m_mutex;
    Result<AppAppearance> m_answer = AppAppearance{};
    std::vector<std::thread::id> m_threads;
};

// Each chooser that opens takes the next scripted answer and closes with it at once; without
// one it stays open until the test answers it with `close_next`.
class FakeFolderPicker final : public FolderPicker {
public:
    void script(FolderPickerOutcome outcome);

    void choose_folder(std::string_view prompt, Done done) override;

    // Closes the chooser that has been open longest with `outcome`, calling its `done` on the
    // calling thread. False when none is open.
    bool close_next(FolderPickerOutcome outcome);
    std::size_t open_count() const;

    std::vector<std::string> prompts() const;
    std::vector<std::thread::id> calling_threads() const;

private:
    mutable std::mutex m_mutex;
    std::deque<FolderPickerOutcome> m_scripted;
    std::deque<Done> m_open;
    std::vector<std::string> m_prompts;
    std::vector<std::thread::id> m_threads;
};

// Local authentication whose prompts stay open until the test answers them, unless a reply was
// scripted for the next prompt. A withdrawn prompt replies Cancelled unless told otherwise.
class FakeLocalAuthentication final : public LocalAuthentication {
public:
    void set_method(LocalAuthMethod method);
    // The service cannot tell its method (as a silent or failing authority); until set_method.
    void set_method_failure(std::string reason);
    // The reply of the next prompt, given as soon as it opens.
    void script(LocalAuthReply reply);
    // What a withdrawn prompt replies; none keeps it open.
    void set_reply_on_invalidate(std::optional<LocalAuthReply> reply);

    Result<LocalAuthMethod> method() override;
    std::unique_ptr<LocalAuthPrompt> evaluate(const std::string& reason, ReplyHandler reply) override;

    // Answers the prompt that has been open longest; false when none is.
    bool reply_next(LocalAuthReply reply);
    // Blocks (in real time, at most `limit`) until `count` prompts are open.
    bool wait_for_open(std::size_t count, std::chrono::milliseconds limit);
    std::size_t open_count() const;
    std::vector<std::string> reasons() const;
    int method_calls() const;
    int invalidations() const;

private:
    struct Open {
        std::uint64_t id;
        ReplyHandler reply;
    };
    class Prompt;
    void invalidate(std::uint64_t id);
    std::optional<ReplyHandler> take(std::uint64_t id);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    LocalAuthMethod m_method = LocalAuthMethod::Password;
    std::optional<std::string> m_method_failure;
    std::deque<LocalAuthReply> m_scripted;
    std::optional<LocalAuthReply> m_on_invalidate = LocalAuthReply::Cancelled;
    std::deque<Open> m_open;
    std::uint64_t m_next_id = 0;
    std::vector<std::string> m_reasons;
    int m_method_calls = 0;
    int m_invalidations = 0;
};

// A notification centre that answers as scripted and records what it was asked.
class FakeNotificationCentre final : public NotificationCentre {
public:
    struct Post {
        std::string identifier;
        std::string title;
        std::string body;
        bool operator==(const Post&) const = default;
    };

    void set_available(bool available);
    void set_authorization(NotificationAuthorization authorization);
    void set_request_outcome(PermissionRequestOutcome outcome);
    void set_post_result(bool accepted);
    void set_register_result(Status result);
    // Whether registered_categories lists what was registered (otherwise it answers none).
    void set_lists_categories(bool lists);

    bool available() override;
    NotificationAuthorization authorization(std::chrono::milliseconds limit) override;
    PermissionRequestOutcome request_permission(std::chrono::milliseconds limit) override;
    Status register_category(const NotificationCategory& category, ResponseHandler handler) override;
    std::optional<std::vector<NotificationCategory>> registered_categories(std::chrono::milliseconds limit) override;
    bool post(const std::string& request_identifier, const std::string& title, const std::string& body,
              std::chrono::milliseconds limit) override;
    void open_settings() override;

    // Hands a response to the registered handler on the calling thread; false without one.
    bool respond(const NotificationResponse& response);

    std::vector<Post> posts() const;
    std::vector<NotificationCategory> registrations() const;
    int permission_requests() const;
    int settings_opened() const;

private:
    mutable std::mutex m_mutex;
    bool m_available = true;
    NotificationAuthorization m_authorization = NotificationAuthorization::Allowed;
    PermissionRequestOutcome m_request_outcome = PermissionRequestOutcome::Granted;
    bool m_post_result = true;
    Status m_register_result;
    bool m_lists_categories = true;
    std::vector<NotificationCategory> m_registrations;
    ResponseHandler m_handler;
    std::vector<Post> m_posts;
    int m_permission_requests = 0;
    int m_settings_opened = 0;
};

// Trust and monitors as the test sets them; `inject` hands an event to every installed monitor.
class FakeKeyMonitor final : public KeyMonitor {
public:
    // At first the program is trusted and monitors are given.
    void set_trusted(bool trusted);
    void refuse_monitor(MonitorScope scope);

    bool accessibility_trusted() override;
    bool add_monitor(MonitorScope scope, Handler handler) override;

    // An event that a monitor of `scope` sees (global: typed in another program; local: in this
    // one): calls the handlers of the installed monitors of that scope on this thread (the test's
    // main thread). Answers how many received it.
    std::size_t inject(MonitorScope scope, MonitoredKeyEvent event);
    std::vector<MonitorScope> installed() const;
    int trust_questions() const;

private:
    mutable std::mutex m_mutex;
    bool m_trusted = true;
    std::vector<MonitorScope> m_refused;
    std::vector<std::pair<MonitorScope, Handler>> m_monitors;
    int m_questions = 0;
};

// A Dock with an application delegate (unless told otherwise) whose class takes the methods
// once, as the system's does; the test then asks for the menu and chooses entries through them.
class FakeDock final : public Dock {
public:
    void set_delegate(DockDelegate answer);
    // The class already has the method: adding it is refused.
    void refuse_menu_method();
    void refuse_item_method();

    DockDelegate find_delegate() override;
    bool add_menu_method(MenuMethod method) override;
    bool add_item_method(ItemMethod method) override;

    bool has_methods() const;
    // What the added menu method answers; none without it.
    std::optional<DockMenu> menu();
    // An entry with this tag (none: no sender) was chosen; false without the item method.
    bool choose(std::optional<std::int64_t> tag);

private:
    mutable std::mutex m_mutex;
    DockDelegate m_delegate = DockDelegate::Found;
    bool m_refuse_menu = false;
    bool m_refuse_item = false;
    MenuMethod m_menu;
    ItemMethod m_item;
};

// A login item held in memory: on or off, switched by toggle unless a failure is scripted.
class FakeLoginItem final : public LoginItem {
public:
    void set_enabled(bool on);
    // The next toggle fails with this reason and changes nothing.
    void fail_next_toggle(std::string reason);

    bool enabled(const LoginItemOwner& owner) override;
    Status toggle(const LoginItemOwner& owner) override;

    int toggles() const;
    std::vector<std::string> owners() const;
    std::vector<std::thread::id> calling_threads() const;

private:
    mutable std::mutex m_mutex;
    bool m_on = false;
    std::optional<std::string> m_failure;
    int m_toggles = 0;
    std::vector<std::string> m_owners;
    std::vector<std::thread::id> m_threads;
};

// Fresh fakes of every service, and the same fakes as the set to hand out.
struct FakePlatform {
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>();
    std::shared_ptr<FakeFolderPicker> folder_picker = std::make_shared<FakeFolderPicker>();
    std::shared_ptr<FakeLocalAuthentication> local_auth = std::make_shared<FakeLocalAuthentication>();
    std::shared_ptr<FakeNotificationCentre> notification_centre = std::make_shared<FakeNotificationCentre>();
    std::shared_ptr<FakeSpeechRecognizer> speech_recognizer = std::make_shared<FakeSpeechRecognizer>();
    std::shared_ptr<FakeAudioCapture> audio_capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeVoicePermissions> voice_permissions = std::make_shared<FakeVoicePermissions>();
    std::shared_ptr<FakeSpeechSynthesizer> speech_synthesizer = std::make_shared<FakeSpeechSynthesizer>();
    std::shared_ptr<FakeAudioPlayback> audio_playback = std::make_shared<FakeAudioPlayback>();
    std::shared_ptr<FakeSettingsOpener> settings_opener = std::make_shared<FakeSettingsOpener>();
    std::shared_ptr<FakeHttpDownloader> http_downloader = std::make_shared<FakeHttpDownloader>();

    std::shared_ptr<FakeDock> dock = std::make_shared<FakeDock>();
    std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeKeyMonitor> key_monitor = std::make_shared<FakeKeyMonitor>();

    PlatformServices services() const
    {
        PlatformServices services;
        services.appearance = appearance;
        services.folder_picker = folder_picker;
        services.local_auth = local_auth;
        services.notification_centre = notification_centre;
        services.speech_recognizer = speech_recognizer;
        services.audio_capture = audio_capture;
        services.voice_permissions = voice_permissions;
        services.speech_synthesizer = speech_synthesizer;
        services.audio_playback = audio_playback;
        services.settings_opener = settings_opener;
        services.http_downloader = http_downloader;
        services.key_monitor = key_monitor;
        services.dock = dock;
        services.login_item = login_item;
        return services;
    }
};

} // namespace tovan
