/*
 * Builds the Linux updater: check reads the manifest from the first endpoint that answers,
 * download streams the package into an UpdatePackage and verifies its minisign signature, and
 * install replaces the folder the running program belongs to. The facility applies the test
 * overrides of endpoint and public key, parses the key once and hands each LinuxUpdater its own
 * copy of the options, which share the HTTPS client through its shared_ptr.
 */
#include "framework/linux_updater/linux_updater.h"

#include <utility>
#include <vector>

#include "base/host_context.h"
#include "base/linux/curl_downloader.h"
#include "framework/linux_updater/folder_install.h"
#include "framework/linux_updater/minisign.h"
#include "framework/linux_updater/process_restart.h"
#include "framework/linux_updater/update_manifest.h"

namespace tovan {

namespace {

// The installation the running program belongs to.
Result<std::filesystem::path> running_installation(const LinuxUpdaterOptions& options)
{
    // A program given in the options wins over the file this process started from.
    Result<std::filesystem::path> program =
        options.program ? Result<std::filesystem::path>(*options.program) : startup_program_file();
    if (!program) return fail(program.error());
    return installation_folder_of(*program);
}

class LinuxUpdater final : public Updater {
public:
    LinuxUpdater(LinuxUpdaterOptions options, UpdaterSettings settings, MinisignPublicKey key,
                 std::string running_version, UpdaterOptions comparator)
        : m_options(std::move(options)), m_settings(std::move(settings)), m_key(key),
          m_running_version(std::move(running_version)), m_comparator(std::move(comparator))
    {}

    // Endpoints are tried in order; a failed fetch is remembered and the next one tried, so when
    // all fail the last failure is returned, and with no endpoints the EndpointsMissing error. A
    // manifest that arrives but cannot be read ends the check at once.
    UpdaterResult<std::optional<UpdateRelease>> check() override
    {
        UpdaterError last{UpdaterErrorKind::EndpointsMissing, "The updater has no endpoints."};
        for (const std::string& endpoint : m_settings.endpoints) {
            // Made fresh for each endpoint, so a part of a body from a failed endpoint never joins
            // the next one's text.
            std::string text;
            FetchOptions fetch{m_options.manifest_limits, m_options.ca_file};
            UpdaterResult<std::monostate> fetched = https_get(
                *m_options.client, endpoint, fetch, [&text](std::span<const uint8_t> chunk, std::optional<uint64_t>) {
                    text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                    return true;
                });
            if (!fetched) {
                last = fetched.error();
                continue;
            }
            UpdaterResult<UpdateRelease> release = read_update_manifest(text, m_options.target);
            if (!release) return release.error();
            // Without an is_newer comparator any readable release is offered; with one, a release
            // it does not find newer is an empty result, not an error.
            if (m_comparator.is_newer && !m_comparator.is_newer(m_running_version, *release))
                return std::optional<UpdateRelease>();
            return std::optional<UpdateRelease>(std::move(release).value());
        }
        return last;
    }

    UpdaterResult<UpdatePackage> download(const UpdateRelease& release, const DownloadProgress& progress) override
    {
        // Without a folder in the options, the host's temporary files folder is used.
        std::filesystem::path folder =
            m_options.package_folder ? *m_options.package_folder : temporary_files_folder(HostContext::current());
        Result<UpdatePackage> package = UpdatePackage::create(folder);
        if (!package) return UpdaterError{UpdaterErrorKind::Io, package.error()};
        // Each piece is hashed and written here while the client receives the next one.
        std::optional<std::string> not_kept;
        FetchOptions fetch{m_options.package_limits, m_options.ca_file};
        UpdaterResult<std::monostate> fetched =
            https_get(*m_options.client, release.download_url, fetch,
                      [&](std::span<const uint8_t> chunk, std::optional<uint64_t> total) {
                          // A failed write records its own text and answers false, which stops the
                          // transfer.
                          if (Status added = package->append(chunk); !added) {
                              not_kept = added.error();
                              return false;
                          }
                          if (progress) progress(chunk.size(), total);
                          return true;
                      });
        // Checked before the fetch result, since a refused write reaches https_get as a refusal by
        // the sink; this way the Io error with the write's text is returned instead of the Http
        // one.
        if (not_kept) return UpdaterError{UpdaterErrorKind::Io, *not_kept};
        if (!fetched) return fetched.error();
        // Finished only after the whole body arrived, and before the signature is checked over it.
        if (Status finished = package->finish(); !finished) return UpdaterError{UpdaterErrorKind::Io, finished.error()};
        // The signature is checked with the key parsed at build, along with the release's version
        // and the settings' require_signed_version flag; only a verified package is handed back.
        UpdaterResult<std::monostate> verified = verify_minisign(
            m_key, release.signature, *package, SignedVersionRule{release.version, m_settings.require_signed_version});
        if (!verified) return verified.error();
        return std::move(package).value();
    }

    UpdaterResult<std::monostate> install(const UpdateRelease& release, const UpdatePackage& package) override
    {
        // A running program whose folder cannot be found fails as the Install kind, before
        // anything is unpacked.
        Result<std::filesystem::path> folder = running_installation(m_options);
        if (!folder) return UpdaterError{UpdaterErrorKind::Install, folder.error()};
        // The default steps are used, so the real exchange and program checks run.
        return install_package_folder(*folder, package, release.version);
    }

private:
    LinuxUpdaterOptions m_options;
    UpdaterSettings m_settings;
    MinisignPublicKey m_key;
    std::string m_running_version;
    UpdaterOptions m_comparator;
};

class LinuxUpdaterFacility final : public UpdaterFacility {
public:
    explicit LinuxUpdaterFacility(LinuxUpdaterOptions options) : m_options(std::move(options)) {}

    UpdaterResult<std::unique_ptr<Updater>> build(const UpdaterSettings& given, std::string_view running_version,
                                                  const UpdaterOptions& options) override
    {
        // A copy, so the test overrides below never change the caller's settings.
        UpdaterSettings settings = given;
        if (m_options.endpoint) settings.endpoints = {*m_options.endpoint};
        if (m_options.public_key) settings.pubkey = *m_options.public_key;
        // Checked after the overrides, so a test endpoint makes settings without endpoints usable.
        if (settings.endpoints.empty())
            return UpdaterError{UpdaterErrorKind::EndpointsMissing, "The updater has no endpoints."};
        Result<MinisignPublicKey> key = parse_minisign_public_key(settings.pubkey);
        // A public key that cannot be parsed fails the build as the Framework kind.
        if (!key) return UpdaterError{UpdaterErrorKind::Framework, key.error()};
        return std::unique_ptr<Updater>(
            std::make_unique<LinuxUpdater>(m_options, settings, *key, std::string(running_version), options));
    }

    Status remove_update_leftovers() override
    {
        // Leftovers are looked for beside the same installation folder that install replaces.
        Result<std::filesystem::path> folder = running_installation(m_options);
        if (!folder) return fail(folder.error());
        return tovan::remove_update_leftovers(*folder);
    }

private:
    LinuxUpdaterOptions m_options;
};

} // namespace

std::shared_ptr<UpdaterFacility> make_linux_updater_facility(LinuxUpdaterOptions options)
{
    // One client is made here and shared by every updater this facility builds.
    if (!options.client) options.client = make_curl_downloader();
    (void)startup_program_file();
    return std::make_shared<LinuxUpdaterFacility>(std::move(options));
}

} // namespace tovan
