/*
 * Turns the manifest text the updater fetched into an UpdateRelease for one target. It checks, in
 * order, that the text is a JSON object, that it names a semantic version, that it lists
 * platforms, and that it has an object entry for the target carrying both a url and a signature.
 * The first check that fails decides the error. A missing target gives UnsupportedPlatform and a
 * bad version gives VersionParse, so both can be told apart from any other malformed manifest.
 */
#include "framework/linux_updater/update_manifest.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "base/text.h"

namespace tovan {

namespace {

UpdaterError manifest_error(std::string description)
{
    return UpdaterError{UpdaterErrorKind::Manifest, std::move(description)};
}

// A member counts only when it is present and a string, so a number or null under the key reads as
// absent.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

std::string not_a_version_message(std::string_view version)
{
    // The text comes from the server and ends up in the log: no line breaks, no length of its own.
    return "The update manifest's version " + sanitize_text(version, 64) + " is not a semantic version.";
}

UpdaterResult<UpdateRelease> read_update_manifest(const std::string& text, const std::string& target)
{
    // Parsing with exceptions off yields a discarded value instead of throwing on malformed text,
    // and the next check turns that into a manifest error.
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return manifest_error("The update manifest is not a JSON object.");
    std::optional<std::string> version = optional_text(manifest, "version");
    if (!version) return manifest_error("The update manifest names no version.");
    if (!parse_semver(*version)) return UpdaterError{UpdaterErrorKind::VersionParse, not_a_version_message(*version)};
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return manifest_error("The update manifest lists no platforms.");
    auto platform = platforms->find(target);
    // An absent target is reported apart from a malformed entry, so a caller can tell that a
    // platform has no release from a broken manifest.
    if (platform == platforms->end())
        return UpdaterError{UpdaterErrorKind::UnsupportedPlatform,
                            "The update manifest has no release for " + target + "."};
    if (!platform->is_object())
        return manifest_error("The update manifest's entry for " + target + " is not an object.");
    UpdateRelease release;
    release.version = *version;
    release.notes = optional_text(manifest, "notes");
    release.date = optional_text(manifest, "pub_date");
    release.target = target;
    std::optional<std::string> url = optional_text(*platform, "url");
    std::optional<std::string> signature = optional_text(*platform, "signature");
    if (!url || !signature)
        return manifest_error("The update manifest's entry for " + target + " lacks its url or signature.");
    release.download_url = *url;
    release.signature = *signature;
    return release;
}

} // namespace tovan
