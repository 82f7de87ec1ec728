#pragma once

// A scripted updater facility for tests: a test says what the next check, download and install
// answer, and reads back what was asked. Downloads can be held at their start until the test
// lets them go, so that a test can act while one runs. Every member may be called from any
// thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater.h"

namespace tovan {

class FakeUpdaterFacility final : public UpdaterFacility, public std::enable_shared_from_this<FakeUpdaterFacility> {
public:
    struct Script {
        // What check() finds before the comparator is asked; an error fails the check.
        UpdaterResult<std::optional<UpdateRelease>> check = std::optional<UpdateRelease>();
        // The chunks a download reports, with the total reported alongside each.
        std::vector<std::vector<uint8_t>> chunks;
        std::optional<uint64_t> total;
        // Set: the download fails with it after the chunks.
        std::optional<UpdaterError> download_error;
        // Set: the install fails with it.
        std::optional<UpdaterError> install_error;
        // Set: building an updater fails with it.
        std::optional<UpdaterError> build_error;
        // Every check, download and install takes this long (real time), so that a stress test
        // sees them overlap with whatever else runs.
        std::chrono::milliseconds pause{0};

        Script& finds(UpdateRelease release)
        {
            check = std::optional<UpdateRelease>(std::move(release));
            return *this;
        }
        Script& check_fails(UpdaterError error)
        {
            check = std::move(error);
            return *this;
        }
        Script& sends(std::vector<std::vector<uint8_t>> pieces, std::optional<uint64_t> announced = std::nullopt)
        {
            chunks = std::move(pieces);
            total = announced;
            return *this;
        }
        Script& download_fails(UpdaterError error)
        {
            download_error = std::move(error);
            return *this;
        }
        Script& install_fails(UpdaterError error)
        {
            install_error = std::move(error);
            return *this;
        }
    };

    void set_script(Script script);
    // While held, a download waits at its start (for at most the given bound) until released.
    void hold_downloads();
    void release_downloads();

    int checks() const;
    int downloads() const;
    int installs() const;
    std::vector<std::vector<uint8_t>> installed_packages() const;
    std::optional<std::string> last_running_version() const;
    // How often the application asked to remove what updates left behind.
    int leftover_removals() const;

    enum class Step { Check, Download, Install };
    // The most steps of that kind that ran at the same time so far, and how many run now.
    int most_at_once(Step step) const;
    int running(Step step) const;
    // A download and an install ran at the same time.
    bool download_met_install() const;

    UpdaterResult<std::unique_ptr<Updater>> build(const UpdaterSettings& settings, std::string_view running_version,
                                                  const UpdaterOptions& options) override;
    Status remove_update_leftovers() override;

private:
    class ScriptedUpdater;
    class Running;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    Script m_script;
    bool m_held = false;
    int m_checks = 0;
    int m_downloads = 0;
    int m_installs = 0;
    int m_running[3] = {};
    int m_most_at_once[3] = {};
    bool m_download_met_install = false;
    std::vector<std::vector<uint8_t>> m_installed;
    std::optional<std::string> m_running_version;
    int m_leftover_removals = 0;
};

} // namespace tovan
