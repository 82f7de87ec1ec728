#include "shortcuts/panel_shortcut.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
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

// What the desktop's own list of application shortcuts says this one does.
constexpr std::string_view SHORTCUT_DESCRIPTION = "Open the Tovan panel, or hold to talk";
// The desktop's own words for a key it bound are shown as the label; they stay label-sized.
constexpr std::size_t DESKTOP_WORDS_LIMIT = 40;

PanelShortcut registered_value(const std::string& text)
{
    return PanelShortcut{text, shortcut_label(text), std::nullopt, true};
}

// Why `desired` was not registered, while Tovan keeps `kept` (none: no shortcut is left).
std::string failure_sentence(const ShortcutError& error, const std::string& desired,
                             const std::optional<std::string>& kept)
{
    const std::string wanted = shortcut_label(desired);
    switch (error.kind) {
    case ShortcutFailure::Taken:
        break;
    case ShortcutFailure::Unsupported:
        return wanted + " can't be used: this desktop session doesn't let apps use global keys" +
               (kept ? ", so Tovan kept " + shortcut_label(*kept) + "." : ".");
    case ShortcutFailure::Refused:
        return "The desktop didn't let Tovan use " + wanted +
               (kept ? ", so Tovan kept " + shortcut_label(*kept) + ". Pick another."
                     : ", so the panel has no shortcut yet. Pick another here.");
    case ShortcutFailure::NoAnswer:
        return "The desktop didn't answer when Tovan asked for " + wanted +
               (kept ? ", so Tovan kept " + shortcut_label(*kept) + ". Try again."
                     : ", so the panel has no shortcut yet. Try again here.");
    }
    return wanted + (kept
                         ? " is already used by another app, so Tovan kept " + shortcut_label(*kept) + ". Pick another."
                         : " is already used by another app, so the panel has no shortcut yet. Pick another here.");
}

// The value for the key the desktop bound: its label, the desktop's own words for a key that has
// no shortcut text, or no key at all.
PanelShortcut bound_value(const ShortcutBinding& binding)
{
    if (!binding.unmapped) return registered_value(binding.shortcut);
    if (binding.unmapped->empty())
        return PanelShortcut{
            binding.shortcut, shortcut_label(binding.shortcut),
            "The desktop has no key set for the panel now, so the panel has no shortcut. Pick one here.", false};
    return PanelShortcut{binding.shortcut, sanitize_text(*binding.unmapped, DESKTOP_WORDS_LIMIT), std::nullopt, true};
}

// A key held while its registration goes never reports its release.
void end_held_key(const AppHandle& app)
{
    if (std::shared_ptr<ShortcutHub> hub = shortcut_hub(app)) hub->end_hold(PushKey::PanelShortcut);
}

void release(const AppHandle& app, const std::string& shortcut)
{
    (void)app.unregister_shortcut(shortcut);
    end_held_key(app);
}

// The framework's reply and page arguments are JSON values; their text is the compact form,
// with its keys in the order written.
nlohmann::ordered_json as_json_value(const PanelShortcut& value)
{
    return nlohmann::ordered_json::parse(panel_shortcut_to_json(value));
}

// Every reader sees the same value: the key status, the hub and the panel's page.
void publish(const AppHandle& app, ShortcutHub& hub, const PanelShortcut& value)
{
    hub.set_key_status(PushKey::PanelShortcut, panel_key_status(value));
    hub.set_panel_shortcut(value);
    call_page_function_with_record(app, panel_window_label, "tovanPanelShortcut", as_json_value(value));
}

} // namespace

std::shared_ptr<ShortcutHub> shortcut_hub(const AppHandle& app) { return app.try_state<ShortcutHub>(); }

ShortcutChange apply_panel_shortcut(const PanelShortcut& current, const std::optional<std::string>& desired,
                                    const AppHandle& app)
{
    const bool holds_registration = current.registered && !current.shortcut.empty();
    // A registration whose key the desktop took away is still held, without a key.
    const bool keyless_registration =
        !holds_registration && !current.shortcut.empty() && app.is_shortcut_registered(current.shortcut);
    if (!desired) {
        if (holds_registration || keyless_registration) release(app, current.shortcut);
        return {PanelShortcut{}, true};
    }
    if (holds_registration && current.shortcut == *desired) {
        PanelShortcut same = current;
        same.error.reset();
        return {std::move(same), true};
    }
    // The text the registration was made with, before the desktop bound another key to it: the
    // registration is made afresh, which asks the desktop for that key again.
    const bool asked_again = holds_registration && app.is_shortcut_registered(*desired);
    if (keyless_registration || asked_again) release(app, current.shortcut);
    ShortcutRegistration registered = app.register_shortcut(*desired, SHORTCUT_DESCRIPTION);
    if (!registered) {
        if (!holds_registration || asked_again)
            return {PanelShortcut{*desired, shortcut_label(*desired),
                                  failure_sentence(registered.error(), *desired, std::nullopt), false},
                    false};
        PanelShortcut kept = current;
        kept.error = failure_sentence(registered.error(), *desired, current.shortcut);
        return {std::move(kept), false};
    }
    if (holds_registration && !asked_again) release(app, current.shortcut);
    return {bound_value(*registered), true};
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
    const fs::path path = *folder / PANEL_SHORTCUT_FILE;
    Result<std::string> content = read_own_file(path, SAVED_FILE_LIMIT);
    if (!content) {
        // A first start has no file; any other refusal is said, or the choice would vanish unseen.
        if (path_exists(path) || path_is_symlink(path))
            log_line(LogLevel::Warning, log_prefix::shell, "the saved panel shortcut is not used: " + content.error());
        return fallback;
    }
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
    if (Status made = make_own_folder(folder); !made) return made;
    nlohmann::json json = {{"shortcut", desired.value_or("")}};
    return replace_private_file(folder / PANEL_SHORTCUT_FILE, json.dump());
}

void register_panel_shortcut(const AppHandle& app)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(app);
    std::shared_ptr<ShortcutChangeLock> lock_state = change_lock(app);
    if (!hub || !lock_state) return;
    std::lock_guard serialised(lock_state->mutex);
    std::optional<std::string> desired = saved_panel_shortcut(app);
    // While the desktop has not answered, the shortcut is known but not registered.
    if (desired) publish(app, *hub, PanelShortcut{*desired, shortcut_label(*desired), std::nullopt, false});
    ShortcutChange change = apply_panel_shortcut(hub->panel_shortcut(), desired, app);
    publish(app, *hub, change.next);
}

void on_shortcut_event(const AppHandle& app, const ShortcutEvent& event)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(app);
    if (!hub) return;
    switch (event.state) {
    case ShortcutState::Pressed:
        hub->key_down(PushKey::PanelShortcut);
        return;
    case ShortcutState::Released:
        hub->key_up(PushKey::PanelShortcut);
        return;
    case ShortcutState::Rebound:
        // A change of the page may hold the change lock while it waits for this thread, so the
        // new key is taken over on a task.
        if (event.binding)
            (void)app.spawn([app, previous = event.shortcut, binding = *event.binding] {
                adopt_desktop_binding(app, previous, binding);
            });
        return;
    }
}

void adopt_desktop_binding(const AppHandle& app, const std::string& previous, const ShortcutBinding& binding)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(app);
    std::shared_ptr<ShortcutChangeLock> lock_state = change_lock(app);
    if (!hub || !lock_state) return;
    std::lock_guard serialised(lock_state->mutex);
    // A change made meanwhile has moved on from the registration this was about.
    if (hub->panel_shortcut().shortcut != previous) return;
    PanelShortcut next = bound_value(binding);
    if (!next.registered) hub->end_hold(PushKey::PanelShortcut);
    publish(app, *hub, next);
}

void tovan_shortcut_set(CommandCall& call)
{
    const std::string& typed = call.args.text("shortcut");
    if (!caller_is_studio(call.app, call.caller_page)) {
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
    Status saved;
    if (change.commit) {
        if (Result<fs::path> folder = call.app.app_data_dir()) saved = save_panel_shortcut(*folder, *desired);
    }
    // The key that works is what every reader sees, saved or not; only the file keeps the old
    // choice.
    publish(call.app, *hub, change.next);
    if (!saved) {
        call.reply.reject(std::string(SAVE_FAILED) + saved.error());
        return;
    }
    call.reply.resolve(as_json_value(change.next));
}

void tovan_shortcut_state(CommandCall& call)
{
    if (!caller_is_studio(call.app, call.caller_page) && !caller_is_panel(call.app, call.caller_page)) {
        call.reply.reject(std::string(STATE_REFUSAL));
        return;
    }
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(call.app);
    call.reply.resolve(as_json_value(hub ? hub->panel_shortcut() : PanelShortcut{}));
}

} // namespace tovan
