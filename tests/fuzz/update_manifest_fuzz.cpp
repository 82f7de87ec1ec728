// The updater's readers of what it is given: the update manifest fetched from an endpoint
// (`read_update_manifest`, for the Linux target) and the updater settings
// (`parse_updater_settings`), on any bytes.
//
// A release read from a manifest holds exactly what a JSON parser finds in it: a version that
// is a semantic version, the target's url and signature, and the notes and date when they are
// strings. The release written back as a manifest by the JSON writer reads as the same release.
// A refused manifest gets the kind and sentence of the first rule it breaks. Settings that are
// read hold the endpoints, public key and flag the JSON holds, and read back the same when
// written again; refused settings get one of the reader's sentences.

#include "framework/linux_updater/linux_updater.h"
#include "framework/linux_updater/update_manifest.h"
#include "framework/updater.h"
#include "base/semver.h"
#include "tests/fuzz/fuzz_check.h"

#include <optional>
#include <string>

namespace {

using tovan::UpdateRelease;
using tovan::UpdaterError;
using tovan::UpdaterErrorKind;
using tovan::fuzz::printable;

// Built once from the Linux target constant, so every read, every expected refusal sentence and
// every written-back manifest uses the same platform key.
const std::string target(tovan::LINUX_UPDATE_TARGET);

// Gives the member only when it is present and a JSON string; a missing key and a non-string value
// such as a number or null both give none.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An absent notes or date prints as "(none)", so in a failure message it looks the same as the
// literal text "(none)"; same_release still tells the two apart.
std::string describe(const UpdateRelease& release)
{
    return "{version " + printable(release.version) + ", notes " + printable(release.notes.value_or("(none)")) +
           ", date " + printable(release.date.value_or("(none)")) + ", url " + printable(release.download_url) +
           ", signature " + printable(release.signature) + ", target " + printable(release.target) + "}";
}

bool same_release(const UpdateRelease& a, const UpdateRelease& b)
{
    return a.version == b.version && a.notes == b.notes && a.date == b.date && a.download_url == b.download_url &&
           a.signature == b.signature && a.target == b.target;
}

// The kind and sentence of the first rule the manifest breaks, or none when it offers a release.
std::optional<UpdaterError> expected_refusal(const nlohmann::json& manifest)
{
    // Most rules share the Manifest kind. Only a bad version (VersionParse) and a missing target
    // entry (UnsupportedPlatform) get other kinds, so when several rules are broken, the order of
    // the checks below decides both the kind and the sentence.
    auto manifest_error = [](std::string text) { return UpdaterError{UpdaterErrorKind::Manifest, std::move(text)}; };
    // A discarded value (bytes that are not JSON) and JSON of another type, such as an array, both
    // give this sentence.
    if (manifest.is_discarded() || !manifest.is_object())
        return manifest_error("The update manifest is not a JSON object.");
    std::optional<std::string> version = text_member(manifest, "version");
    if (!version) return manifest_error("The update manifest names no version.");
    if (!tovan::parse_semver(*version))
        return UpdaterError{UpdaterErrorKind::VersionParse, tovan::not_a_version_message(*version)};
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return manifest_error("The update manifest lists no platforms.");
    // The lookup uses the exact target key. Entries only for other targets give
    // UnsupportedPlatform, while an entry that is present but not an object falls to the next
    // rule.
    auto platform = platforms->find(target);
    if (platform == platforms->end())
        return UpdaterError{UpdaterErrorKind::UnsupportedPlatform,
                            "The update manifest has no release for " + target + "."};
    if (!platform->is_object())
        return manifest_error("The update manifest's entry for " + target + " is not an object.");
    // Only url and signature are required. A manifest that gets past this line with notes or date
    // missing or non-string still offers a release.
    if (!text_member(*platform, "url") || !text_member(*platform, "signature"))
        return manifest_error("The update manifest's entry for " + target + " lacks its url or signature.");
    return std::nullopt;
}

// Writes the date under pub_date, the key the reader takes it from. Notes and date are written
// only when present, so absent values stay absent when read back.
std::string written_manifest(const UpdateRelease& release)
{
    nlohmann::json manifest = {
        {"version", release.version},
        {"platforms", {{release.target, {{"url", release.download_url}, {"signature", release.signature}}}}}};
    if (release.notes) manifest["notes"] = *release.notes;
    if (release.date) manifest["pub_date"] = *release.date;
    return manifest.dump();
}

void check_manifest(const std::string& text)
{
    // Parsing with exceptions off gives a discarded value instead of throwing on bytes that are
    // not JSON; expected_refusal turns that into the not-an-object sentence.
    auto release = tovan::read_update_manifest(text, target);
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    std::optional<UpdaterError> refusal = expected_refusal(manifest);
    auto context = [&] {
        return "manifest " + printable(text) + " gave " +
               (release ? describe(*release)
                        : "kind " + std::to_string(static_cast<int>(release.error().kind)) + " " +
                              printable(release.error().description));
    };
    if (refusal) {
        // Both the kind and the sentence must match the first broken rule. Refusing for a later
        // rule, or giving another sentence for the right rule, fails.
        FUZZ_CHECK(!release.ok(), context() + ", not the refusal " + printable(refusal->description));
        FUZZ_CHECK(release.error().kind == refusal->kind && release.error().description == refusal->description,
                   context() + ", not " + printable(refusal->description));
        return;
    }
    // Here expected_refusal has shown that platforms and the target entry exist as objects, so the
    // non-const operator[] below inserts nothing.
    FUZZ_CHECK(release.ok(), context() + " though it offers a release");
    const nlohmann::json& platform = manifest["platforms"][target];
    FUZZ_CHECK(release->version == manifest["version"] && tovan::parse_semver(release->version).ok(), context());
    FUZZ_CHECK(release->download_url == platform["url"] && release->signature == platform["signature"], context());
    FUZZ_CHECK(release->notes == text_member(manifest, "notes") && release->date == text_member(manifest, "pub_date"),
               context());
    FUZZ_CHECK(release->target == target, context());

    // The round trip catches a reader that drops or alters a field it accepted: the rewritten
    // manifest must be accepted and read back equal in all six fields.
    std::string again_text = written_manifest(*release);
    auto again = tovan::read_update_manifest(again_text, target);
    FUZZ_CHECK(again.ok(), context() + "; written back as " + printable(again_text) +
                               " it is refused: " + again.error().description);
    FUZZ_CHECK(same_release(*release, *again), context() + "; written back it reads as " + describe(*again));
}

// Dumped with ensure_ascii and the replace handler, so an endpoint holding invalid UTF-8 prints as
// an escaped replacement character instead of making dump throw.
std::string describe(const tovan::UpdaterSettings& settings)
{
    nlohmann::json endpoints = settings.endpoints;
    return "{endpoints " + endpoints.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", pubkey " +
           printable(settings.pubkey) + ", requireSignedVersion " +
           (settings.require_signed_version ? "true" : "false") + "}";
}

void check_settings(const std::string& text)
{
    // parse_updater_settings takes parsed JSON, so bytes that do not parse are skipped and assert
    // nothing here.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    auto settings = tovan::parse_updater_settings(json);
    if (!settings) {
        FUZZ_CHECK(tovan::fuzz::is_one_of(settings.error(),
                                          {
                                              "The updater settings are not a JSON object.",
                                              "The updater's endpoints are not a list.",
                                              "An updater endpoint is not a string.",
                                              "The updater's public key is not a string.",
                                              "The updater's requireSignedVersion is not true or false.",
                                          }),
                   "settings " + printable(text) + " refused with " + printable(settings.error()));
        return;
    }
    auto context = [&] { return "settings " + printable(text) + " read as " + describe(*settings); };
    // A missing key defaults as json.value gives it: no endpoints is an empty list, no pubkey an
    // empty string, and no requireSignedVersion is false.
    FUZZ_CHECK(json.is_object(), context());
    FUZZ_CHECK(settings->endpoints == json.value("endpoints", nlohmann::json::array()), context());
    FUZZ_CHECK(settings->pubkey == json.value("pubkey", std::string()), context());
    FUZZ_CHECK(settings->require_signed_version == json.value("requireSignedVersion", false), context());

    // All three keys are written, so the second read does not rely on the defaults.
    nlohmann::json written = {{"endpoints", settings->endpoints},
                              {"pubkey", settings->pubkey},
                              {"requireSignedVersion", settings->require_signed_version}};
    auto again = tovan::parse_updater_settings(written);
    FUZZ_CHECK(again.ok(), context() + "; written back they are refused: " + again.error());
    FUZZ_CHECK(again->endpoints == settings->endpoints && again->pubkey == settings->pubkey &&
                   again->require_signed_version == settings->require_signed_version,
               context() + "; written back they read as " + describe(*again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(tovan::fuzz::as_text(data, size));
    check_manifest(text);
    check_settings(text);
    return 0;
}
