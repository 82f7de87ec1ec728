#pragma once

// The desktop's folder chooser.
//
// `choose_folder` is called on the main thread and returns at once; the chooser stays open
// while the main loop runs, and `done` is called exactly once, on the main thread, with the
// outcome. Several choosers may be open at the same time.

#include <functional>
#include <string>
#include <string_view>

namespace tovan {

struct FolderPickerOutcome {
    enum class Kind {
        // `text` is the chosen folder's absolute path, ending in "/".
        Chosen,
        // The user closed the chooser without choosing.
        Cancelled,
        // The chooser could not be shown; `text` is the system's reason.
        NotStarted,
        // The chooser was shown but gave no usable answer; `text` says why (for logs only).
        Failed,
    };

    Kind kind = Kind::Cancelled;
    std::string text;
};

class FolderPicker {
public:
    using Done = std::function<void(FolderPickerOutcome)>;

    virtual ~FolderPicker() = default;

    // `prompt` is the chooser's title.
    virtual void choose_folder(std::string_view prompt, Done done) = 0;
};

} // namespace tovan
