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

// Fresh fakes of every service, and the same fakes as the managed value to register.
struct FakePlatform {
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>();
    std::shared_ptr<FakeFolderPicker> folder_picker = std::make_shared<FakeFolderPicker>();
    std::shared_ptr<FakeDock> dock = std::make_shared<FakeDock>();
    std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>();

    PlatformServices services() const { return {appearance, folder_picker, dock, login_item}; }
};

} // namespace tovan
