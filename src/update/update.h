#pragma once

// The update flow on the hub's state: the background check loop and the check task, the five
// update commands of the Studio page, the download task, the install with the Studio's busy check
// and the restart, and the pending-update record that the next start reads.
//
// Threads: the commands and the install step run on the main thread; the check and download tasks
// on the application's task runtime; the check loop and the install on plain detached threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/host_context.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "update/update_state.h"

namespace tovan {

// Starts a check on the task runtime unless one runs or the state is ready, installing or
// downloading. `asked`: the user asked (a result sentence goes to `note`, and "later" is reset).
void start_update_check(AppHandle app, bool asked);

// The check that the menu-bar item's "Check for updates" runs.
void check_for_updates(const AppHandle& app);

// Applies one check's result to the hub.
void check_for_update_task(const AppHandle& app);

// Thread body: waits 20 s, then checks every 6 hours, for ever.
void update_check_loop(AppHandle app, Clock& clock);

// Whether QMP_FLAG_UPDATE_CHECK lets the background loop run (unset, or anything but "0", "no",
// "off" and "false" after trimming and lower-casing).
bool update_loop_enabled(const HostContext& host);

// Applies one download's result to the hub.
void download_update_task(const AppHandle& app, const UpdateRelease& release);

// Asks the Studio on 127.0.0.1:port whether it is busy. None: not busy (or nothing listens);
// otherwise the reason, "working" when it gives none and "unknown" when its answer is unusable.
std::optional<std::string> studio_busy_reason(std::uint16_t port);

// "update-pending.json" in the application data folder.
inline constexpr std::string_view PENDING_UPDATE_FILE = "update-pending.json";

// Writes the record through a temporary file and a rename; a failure is logged, never fatal.
void write_pending_update(const std::filesystem::path& app_data_dir, const std::string& from, const std::string& to,
                          const std::optional<std::filesystem::path>& data_folder);

// Thread body: installs the package, then restarts, or reports the failure.
void install_update_thread(AppHandle app, UpdateRelease release, UpdatePackage package,
                           std::optional<std::filesystem::path> app_data_dir);

// Keeps the Studio data folder that the version before the update used, for this process and the
// Studio it starts (never through the process environment).
void export_data_dir_env(const std::filesystem::path& folder);

struct PendingUpdateInputs {
    // The application data folder; none skips the record.
    std::optional<std::filesystem::path> app_data_dir;
    // The environment as the Studio data folder rules read it.
    HostContext host = HostContext::current();
    std::function<void(const std::filesystem::path&)> export_data_dir = export_data_dir_env;
    // Called when the record says the update to the running version finished, so that what it
    // left beside the installation can go; none does nothing.
    std::function<void()> remove_update_leftovers;
};

// Removes what the finished update left beside the installation; a failure is logged. Blocking;
// not on the main thread.
void remove_update_leftovers(const AppHandle& app);

// Reads and deletes the record, and applies it to the state under construction.
void read_pending_update(const PendingUpdateInputs& inputs, UpdateState& state);

// The command bodies; none takes arguments.
void tovan_update_state(CommandCall& call);
void tovan_update_check(CommandCall& call);
void tovan_update_later(CommandCall& call);
void tovan_update_download(CommandCall& call);
void tovan_update_install(CommandCall& call);

} // namespace tovan
