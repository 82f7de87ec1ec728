#pragma once

// Scripted stand-ins for the desktop services, for tests. Every member may be called from any
// thread; the services' own calls record the thread they ran on, so a test can check that a
// feature used them on the main thread.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appearance.h"
#include "platform/folder_picker.h"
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

// Fresh fakes of every service, and the same fakes as the managed value to register.
struct FakePlatform {
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>();
    std::shared_ptr<FakeFolderPicker> folder_picker = std::make_shared<FakeFolderPicker>();

    std::shared_ptr<FakeKeyMonitor> key_monitor = std::make_shared<FakeKeyMonitor>();

    PlatformServices services() const { return {appearance, folder_picker, key_monitor}; }
};

} // namespace tovan
