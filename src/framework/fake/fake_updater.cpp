/*
 * Implements a test updater facility whose build() hands out updaters that answer from a shared
 * Script instead of doing real work. Each updater holds a shared_ptr to the facility, so the
 * facility outlives every updater built from it. Every check, download and install first counts
 * itself and enters a Running guard under the facility's mutex, then sleeps the scripted pause
 * with the mutex released. Downloads block on m_released while m_held is set, until
 * release_downloads wakes them. The test reads counters, overlap figures and installed bytes back
 * through the locked accessors.
 */
#include "framework/fake/fake_updater.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/host_context.h"

namespace tovan {

namespace {
// A held download gives up after this long, so a test that forgets to release it still ends.
constexpr auto hold_limit = std::chrono::seconds(20);
} // namespace

// Counts a step as running while it lives, then sleeps for the script's pause.
class FakeUpdaterFacility::Running {
public:
    // Called with the facility's mutex held.
    Running(FakeUpdaterFacility& facility, Step step) : m_facility(facility), m_step(static_cast<int>(step))
    {
        // m_running and m_most_at_once are indexed by the enum value of the Step: Check 0,
        // Download 1, Install 2, one slot each in the three-element arrays.
        int& running = m_facility.m_running[m_step];
        ++running;
        m_facility.m_most_at_once[m_step] = std::max(m_facility.m_most_at_once[m_step], running);
        // This is checked whenever a download or an install begins, so the flag is set if the two
        // ever overlap, whichever started first; nothing clears it.
        if (m_facility.m_running[static_cast<int>(Step::Download)] > 0 &&
            m_facility.m_running[static_cast<int>(Step::Install)] > 0)
            m_facility.m_download_met_install = true;
        // The pause is read at start under the lock, so a set_script during the sleep does not
        // change this step's wait.
        m_pause = m_facility.m_script.pause;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running()
    {
        // The destructor takes the mutex itself, so a Running must be destroyed while the mutex is
        // not held, or it would deadlock on the non-recursive std::mutex.
        std::lock_guard lock(m_facility.m_mutex);
        --m_facility.m_running[m_step];
    }
    // Called without the mutex.
    void pause() const
    {
        if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
    }

private:
    FakeUpdaterFacility& m_facility;
    const int m_step;
    std::chrono::milliseconds m_pause{0};
};

class FakeUpdaterFacility::ScriptedUpdater final : public Updater {
public:
    ScriptedUpdater(std::shared_ptr<FakeUpdaterFacility> facility, std::string running_version, UpdaterOptions options)
        : m_facility(std::move(facility)), m_running_version(std::move(running_version)), m_options(std::move(options))
    {}

    UpdaterResult<std::optional<UpdateRelease>> check() override
    {
        UpdaterResult<std::optional<UpdateRelease>> found = std::optional<UpdateRelease>();
        // The optional lets the guard be built inside the locked block yet live until return, so
        // the step counts as running through the pause and the comparison.
        std::optional<Running> running;
        {
            std::lock_guard lock(m_facility->m_mutex);
            ++m_facility->m_checks;
            running.emplace(*m_facility, Step::Check);
            found = m_facility->m_script.check;
        }
        running->pause();
        // An error, an empty find or a missing is_newer comparator is returned as the script gives
        // it.
        if (!found || !*found || !m_options.is_newer) return found;
        // A release that is_newer does not judge newer than the version passed to build() is
        // reported as nothing found.
        if (!m_options.is_newer(m_running_version, **found)) return std::optional<UpdateRelease>();
        return found;
    }

    UpdaterResult<UpdatePackage> download(const UpdateRelease&, const DownloadProgress& progress) override
    {
        Script script;
        std::optional<Running> running;
        {
            std::unique_lock lock(m_facility->m_mutex);
            ++m_facility->m_downloads;
            running.emplace(*m_facility, Step::Download);
            // The counter and the Running guard are updated before the wait, so a held download
            // already counts as running. The wait ends after hold_limit even if still held, and
            // the download then proceeds as if released.
            m_facility->m_released.wait_for(lock, hold_limit, [this] { return !m_facility->m_held; });
            // The script is copied after the wait, so a set_script made while the download was
            // held takes effect.
            script = m_facility->m_script;
        }
        running->pause();
        Result<UpdatePackage> package = UpdatePackage::create(temporary_files_folder(HostContext::current()));
        if (!package) return UpdaterError{UpdaterErrorKind::Io, package.error()};
        for (const std::vector<uint8_t>& chunk : script.chunks) {
            // Progress is reported before each chunk is appended, with that chunk's size and the
            // scripted total, which is empty unless sends() announced one.
            progress(chunk.size(), script.total);
            if (Status added = package->append(chunk); !added) return UpdaterError{UpdaterErrorKind::Io, added.error()};
        }
        // The scripted error comes only after every chunk was reported and written, so a test sees
        // full progress before the failure.
        if (script.download_error) return *script.download_error;
        if (Status finished = package->finish(); !finished) return UpdaterError{UpdaterErrorKind::Io, finished.error()};
        return std::move(package).value();
    }

    UpdaterResult<std::monostate> install(const UpdateRelease&, const UpdatePackage& package) override
    {
        std::optional<Running> running;
        {
            std::lock_guard lock(m_facility->m_mutex);
            ++m_facility->m_installs;
            running.emplace(*m_facility, Step::Install);
        }
        running->pause();
        {
            std::lock_guard lock(m_facility->m_mutex);
            // This is read after the pause, so a script set during the pause applies.
            if (m_facility->m_script.install_error) return *m_facility->m_script.install_error;
        }
        std::vector<uint8_t> bytes(static_cast<std::size_t>(package.size()));
        Result<UpdatePackage::Reader> reader = package.reader();
        if (!reader) return UpdaterError{UpdaterErrorKind::Io, reader.error()};
        std::size_t at = 0;
        while (at < bytes.size()) {
            Result<std::size_t> got = reader->read(std::span(bytes).subspan(at));
            if (!got) return UpdaterError{UpdaterErrorKind::Io, got.error()};
            // A zero-byte read stops early and leaves the rest of the buffer zeroed; finish() then
            // judges whether the package was whole.
            if (*got == 0) break;
            at += *got;
        }
        if (Status whole = reader->finish(); !whole) return UpdaterError{UpdaterErrorKind::Install, whole.error()};
        // The Running guard was declared earlier, so it is destroyed after this lock is released
        // and its destructor can take the mutex.
        std::lock_guard lock(m_facility->m_mutex);
        m_facility->m_installed.push_back(std::move(bytes));
        return std::monostate{};
    }

private:
    std::shared_ptr<FakeUpdaterFacility> m_facility;
    std::string m_running_version;
    UpdaterOptions m_options;
};

void FakeUpdaterFacility::set_script(Script script)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

void FakeUpdaterFacility::hold_downloads()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void FakeUpdaterFacility::release_downloads()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // The notify comes after the lock is released, so woken downloads do not block at once on the
    // mutex; every held download is woken.
    m_released.notify_all();
}

int FakeUpdaterFacility::checks() const
{
    std::lock_guard lock(m_mutex);
    return m_checks;
}

int FakeUpdaterFacility::downloads() const
{
    std::lock_guard lock(m_mutex);
    return m_downloads;
}

int FakeUpdaterFacility::installs() const
{
    std::lock_guard lock(m_mutex);
    return m_installs;
}

int FakeUpdaterFacility::most_at_once(Step step) const
{
    std::lock_guard lock(m_mutex);
    return m_most_at_once[static_cast<int>(step)];
}

int FakeUpdaterFacility::running(Step step) const
{
    std::lock_guard lock(m_mutex);
    return m_running[static_cast<int>(step)];
}

bool FakeUpdaterFacility::download_met_install() const
{
    std::lock_guard lock(m_mutex);
    return m_download_met_install;
}

std::vector<std::vector<uint8_t>> FakeUpdaterFacility::installed_packages() const
{
    std::lock_guard lock(m_mutex);
    return m_installed;
}

std::optional<std::string> FakeUpdaterFacility::last_running_version() const
{
    std::lock_guard lock(m_mutex);
    return m_running_version;
}

UpdaterResult<std::unique_ptr<Updater>> FakeUpdaterFacility::build(const UpdaterSettings&,
                                                                   std::string_view running_version,
                                                                   const UpdaterOptions& options)
{
    {
        std::lock_guard lock(m_mutex);
        // The version is recorded before the build error is checked, so a failed build still shows
        // which version it was asked with.
        m_running_version = std::string(running_version);
        if (m_script.build_error) return *m_script.build_error;
    }
    // shared_from_this requires the facility to be owned by a shared_ptr.
    return std::unique_ptr<Updater>(
        std::make_unique<ScriptedUpdater>(shared_from_this(), std::string(running_version), options));
}

Status FakeUpdaterFacility::remove_update_leftovers()
{
    std::lock_guard lock(m_mutex);
    ++m_leftover_removals;
    return {};
}

int FakeUpdaterFacility::leftover_removals() const
{
    std::lock_guard lock(m_mutex);
    return m_leftover_removals;
}

} // namespace tovan
