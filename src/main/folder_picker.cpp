/*
 * Runs the desktop's folder chooser for a page command. The chooser given at setup is kept in the
 * application's state. It is shown on the main thread through app.invoke, while the command's own
 * thread waits on a one-shot channel until the chooser's callback sends an outcome. The outcome's
 * kind decides the reply. A chosen folder resolves with its path, and a cancel or an empty path
 * resolves with null. A chooser that could not start rejects with its reason, and any other
 * failure rejects with a fixed message.
 */
#include "main/folder_picker.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "platform/platform.h"

namespace tovan {
namespace {

using Kind = FolderPickerOutcome::Kind;

constexpr std::string_view PROMPT = "Open folder in Tovan";
constexpr std::string_view NOT_STARTED = "Could not open folder picker: ";
constexpr std::string_view FAILED = "Could not open the folder picker.";

struct FolderPickerServices {
    std::shared_ptr<FolderPicker> picker;
};

// Shows the chooser on the main thread and waits here for its outcome.
FolderPickerOutcome choose_folder(const AppHandle& app)
{
    std::shared_ptr<FolderPickerServices> services = app.try_state<FolderPickerServices>();
    std::shared_ptr<FolderPicker> picker = services ? services->picker : nullptr;
    // Covers both a missing state entry and a state holding a null picker.
    if (!picker) return {Kind::NotStarted, "this desktop has no folder chooser"};

    auto [sender, receiver] = make_one_shot<FolderPickerOutcome>();
    auto shared_sender = std::make_shared<OneShotSender<FolderPickerOutcome>>(std::move(sender));
    Status shown = app.invoke([picker, shared_sender] {
        picker->choose_folder(
            PROMPT, [shared_sender](FolderPickerOutcome outcome) { shared_sender->send(std::move(outcome)); });
    });
    // Only the chooser keeps the sender from here on: if it goes away without answering, the
    // wait below ends with no outcome.
    shared_sender.reset();
    if (!shown) return {Kind::NotStarted, shown.error()};
    // Blocks the command's thread until the chooser answers or drops its sender.
    std::optional<FolderPickerOutcome> outcome = receiver.receive();
    if (!outcome) return {Kind::Failed, "the chooser closed without an answer"};
    return std::move(*outcome);
}

} // namespace

void setup_folder_picker(const AppHandle& app, std::shared_ptr<FolderPicker> picker)
{
    app.manage<FolderPickerServices>(FolderPickerServices{std::move(picker)});
}

void tovan_pick_folder(CommandCall& call)
{
    FolderPickerOutcome outcome = choose_folder(call.app);
    switch (outcome.kind) {
    case Kind::Chosen:
        // An empty chosen path is answered like a cancel, with null.
        if (outcome.text.empty())
            call.reply.resolve(nullptr);
        else
            call.reply.resolve(outcome.text);
        return;
    case Kind::Cancelled:
        call.reply.resolve(nullptr);
        return;
    case Kind::NotStarted:
        call.reply.reject(std::string(NOT_STARTED) + outcome.text);
        return;
    case Kind::Failed:
        // The outcome's own text is dropped here, so the page always sees the same fixed message.
        call.reply.reject(std::string(FAILED));
        return;
    }
}

} // namespace tovan
