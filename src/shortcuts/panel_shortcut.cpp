#include "shortcuts/panel_shortcut.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "shell/callers.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"
#include "shortcuts/shortcut_grammar.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SET_REFUSAL = "Change the shortcut in Tovan's Settings.";
constexpr std::string_view STATE_REFUSAL = "Only the Tovan Studio can read this.";
constexpr std::string_view SAVE_FAILED = "The shortcut works now but couldn't be saved for next time: ";
// A saved shortcut is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t SAVED_FILE_LIMIT = 4096;

// Two changes of the page never interleave their registrations and saves.
struct ShortcutChangeLock {
    std::mutex mutex;
};

std::shared_ptr<ShortcutChangeLock> change_lock(const AppHandle& app)
{
    return app.state_or_default<ShortcutChangeLock>();
}

PanelShortcut registered_value(const std::string& text)
{
    return PanelShortcut{text, shortcut_label(text), std::nullopt, true};
}

std::string kept_error(const std::string& desired, const std::string& kept)
{
    return shortcut_label(desired) + " is already used by another app, so Tovan kept " + shortcut_label(kept) +
           ". Pick another.";
}

std::string unregistered_error(const std::string& desired)
{
    return shortcut_label(desired) + " is already used by another app, so the panel has no shortcut yet. Pick another here.";
}

Status write_all(const Fd& fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The framework's reply and page arguments are JSON values; their text is the compact form,
// with its keys in the order written.
nlohmann::ordered_json as_json_value(const PanelShortcut& value)
{
    return nlohmann::ordered_json::parse(panel_shortcut_to_json(value));
}

} // namespace

std::shared_ptr<ShortcutHub> shortcut_hub(const AppHandle& app) { return app.try_state<ShortcutHub>(); }

ShortcutChange apply_panel_shortcut(const PanelShortcut& current, const std::optional<std::string>& desired,
                                    const AppHandle& app)
{
    const bool holds_registration = current.registered && !current.shortcut.empty();
    if (!desired) {
        if (current.registered && !current.shortcut.empty()) (void)app.unregister_shortcut(current.shortcut);
        return {PanelShortcut{}, true};
    }
    if (holds_registration && current.shortcut == *desired) return {registered_value(*desired), true};
    if (holds_registration) {
        if (!app.register_shortcut(*desired)) {
            PanelShortcut kept = registered_value(current.shortcut);
            kept.error = kept_error(*desired, current.shortcut);
            return {std::move(kept), false};
        }
        (void)app.unregister_shortcut(current.shortcut);
        return {registered_value(*desired), true};
    }
    if (!app.register_shortcut(*desired))
        return {PanelShortcut{*desired, shortcut_label(*desired), unregistered_error(*desired), false}, false};
    return {registered_value(*desired), true};
}

std::string panel_shortcut_to_json(const PanelShortcut& value)
{
    nlohmann::ordered_json json;
    json["shortcut"] = value.shortcut;
    json["label"] = value.label;
    json["registered"] = value.registered;
    if (value.error) json["error"] = *value.error;
    return json.dump();
}

KeyStatus panel_key_status(const PanelShortcut& value)
{
    if (value.registered) return KeyStatus::Ready;
    return value.shortcut.empty() ? KeyStatus::Off : KeyStatus::NotRegistered;
}

std::optional<std::string> saved_panel_shortcut(const AppHandle& app)
{
    const std::optional<std::string> fallback = std::string(DEFAULT_PANEL_SHORTCUT);
    Result<fs::path> folder = app.app_data_dir();
    if (!folder) return fallback;
    Result<std::string> content = read_own_file(*folder / PANEL_SHORTCUT_FILE, SAVED_FILE_LIMIT);
    if (!content) return fallback;
    nlohmann::json json = nlohmann::json::parse(*content, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fallback;
    auto saved = json.find("shortcut");
    if (saved == json.end() || !saved->is_string()) return fallback;
    Result<std::optional<std::string>> parsed = parse_panel_shortcut(saved->get<std::string>());
    if (!parsed) return fallback;
    return *parsed;
}

Status save_panel_shortcut(const fs::path& folder, const std::optional<std::string>& desired)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error.value()));
    const fs::path file = folder / PANEL_SHORTCUT_FILE;
    fs::path temporary = file;
    temporary += ".tmp";
    nlohmann::json json = {{"shortcut", desired.value_or("")}};
    {
        // A link planted under the temporary name is not followed.
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
        if (!fd) return fail(os_error_text(errno));
        if (Status wrote = write_all(fd, json.dump()); !wrote) return wrote;
    }
    fs::rename(temporary, file, error);
    if (error) return fail(os_error_text(error.value()));
    return {};
}

void register_panel_shortcut(const AppHandle& app)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(app);
    if (!hub) return;
    ShortcutChange change = apply_panel_shortcut(PanelShortcut{}, saved_panel_shortcut(app), app);
    hub->set_key_status(PushKey::PanelShortcut, panel_key_status(change.next));
    hub->set_panel_shortcut(std::move(change.next));
}

void on_shortcut_event(const AppHandle& app, const ShortcutEvent& event)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(app);
    if (!hub) return;
    if (event.state == ShortcutState::Pressed)
        hub->key_down(PushKey::PanelShortcut);
    else
        hub->key_up(PushKey::PanelShortcut);
}

void tovan_shortcut_set(CommandCall& call)
{
    const std::string& typed = call.args.text("shortcut");
    if (!caller_is_studio(call.app, call.caller)) {
        call.reply.reject(std::string(SET_REFUSAL));
        return;
    }
    Result<std::optional<std::string>> desired = parse_panel_shortcut(typed);
    if (!desired) {
        call.reply.reject(desired.error());
        return;
    }
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(call.app);
    std::shared_ptr<ShortcutChangeLock> lock_state = change_lock(call.app);
    if (!hub || !lock_state) {
        call.reply.reject(std::string(event_loop_stopped_text));
        return;
    }
    std::lock_guard serialised(lock_state->mutex);
    ShortcutChange change = apply_panel_shortcut(hub->panel_shortcut(), *desired, call.app);
    if (change.commit) {
        if (Result<fs::path> folder = call.app.app_data_dir()) {
            if (Status saved = save_panel_shortcut(*folder, *desired); !saved) {
                call.reply.reject(std::string(SAVE_FAILED) + saved.error());
                return;
            }
        }
    }
    hub->set_key_status(PushKey::PanelShortcut, panel_key_status(change.next));
    hub->set_panel_shortcut(change.next);
    call_page_function_with_record(call.app, panel_window_label, "tovanPanelShortcut", as_json_value(change.next));
    call.reply.resolve(as_json_value(change.next));
}

void tovan_shortcut_state(CommandCall& call)
{
    if (!caller_is_studio(call.app, call.caller) && !caller_is_panel(call.app, call.caller)) {
        call.reply.reject(std::string(STATE_REFUSAL));
        return;
    }
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(call.app);
    call.reply.resolve(as_json_value(hub ? hub->panel_shortcut() : PanelShortcut{}));
}

} // namespace tovan
