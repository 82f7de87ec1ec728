#pragma once

// The shell's update state: the hub that every update step shares, the snapshot that every update
// command answers, the sentences for failures, the version rule handed to the updater facility
// and the clean-up of release notes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.h"
#include "framework/updater.h"

namespace tovan {

enum class UpdateStatus { None, Available, Downloading, Ready, Installing, Failed };

// "none", "available", "downloading", "ready", "installing", "failed".
std::string_view update_status_name(UpdateStatus status);

struct UpdateState {
    UpdateStatus state = UpdateStatus::None;
    std::string current;
    std::string download_page;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> error;
    std::optional<std::string> just_updated;
    std::optional<std::string> note;
    std::optional<uint64_t> total;
    uint64_t downloaded = 0;
    bool later = false;
    std::optional<UpdateRelease> release;
    std::optional<UpdatePackage> package;
    bool checking = false;
    bool asked = false;
};

// What every update command answers.
struct UpdateSnapshot {
    std::string state;
    std::string current;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
    std::optional<std::string> error;
    std::optional<std::string> just_updated;
    bool later = false;
    std::optional<std::string> note;
    std::string download_page;

    // {"state","current","version","notes","downloaded","total","error","justUpdated","later",
    //  "note","downloadPage"} in this order; absent values are null.
    nlohmann::ordered_json to_json() const;
};

// Managed state, registered once by the setup step. The state mutex is held only to read or
// assign fields: never across a network call, a file operation, a hook or a page script.
class UpdateHub {
public:
    using BeforeRestart = std::function<void(const AppHandle&)>;
    using AfterFailedInstall = std::function<void(AppHandle)>;

    UpdateHub(UpdateState initial, std::uint16_t port, BeforeRestart before, AfterFailedInstall after)
        : before_restart(std::move(before)), after_failed_install(std::move(after)), studio_port(port),
          m_state(std::move(initial))
    {}

    // Runs after a successful install, before the restart (stops the Studio child).
    const BeforeRestart before_restart;
    // Runs after a failed install (starts the Studio again).
    const AfterFailedInstall after_failed_install;
    // The Studio port, fixed at construction and read without the lock.
    const std::uint16_t studio_port;

    // Runs `change` with the state under the lock and answers what it answers.
    template <typename F>
    auto with_state(F change)
    {
        std::lock_guard lock(m_mutex);
        return change(m_state);
    }

private:
    std::mutex m_mutex;
    UpdateState m_state;
};

// The initial state: "none", the running version and the download page.
UpdateState initial_update_state(std::string current_version, std::string download_page);

UpdateSnapshot update_snapshot(UpdateHub& hub);

// The user's sentence for an updater failure.
std::string update_error_text(UpdaterErrorKind kind);

// Offer V to a user of R when V sorts after R and is not a pre-release offered to a user of a
// plain release. Versions that do not parse are never offered.
bool release_is_newer(std::string_view running_version, std::string_view release_version);
// The facility's comparator form of the same rule.
bool release_is_newer(std::string_view running_version, const UpdateRelease& release);

// Release notes for the page: blocks of earlier versions dropped, control characters removed,
// white space trimmed, at most 4000 characters. None for an absent or empty body.
std::optional<std::string> normalise_release_notes(const std::optional<std::string>& body,
                                                   std::string_view running_version);

} // namespace tovan
