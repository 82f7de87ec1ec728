/*
 * Holds the logic behind the shell's update state: status names, the JSON snapshot that update
 * commands return, the user's sentence for each updater error, the rule for which releases count
 * as newer, and release-note cleaning. update_snapshot copies every field in one
 * UpdateHub::with_state call, so a snapshot never mixes two states. Release notes go through fixed
 * steps in order: CRLF to LF, block selection by version heading, control-character removal,
 * trimming, then a length cap.
 */
#include "update/update_state.h"

#include "base/semver.h"
#include "base/text.h"
#include "shell/product.h"

namespace tovan {

namespace {

// Counted in Unicode scalars, not bytes; a longer text is cut to 3999 scalars plus an ellipsis, so
// the result is never longer than this.
constexpr std::size_t notes_limit = 4000;

// Gives the snapshot its rule that an absent optional becomes JSON null and a present one becomes
// its value.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Precedence with build metadata as the last tie-break.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b)
{
    if (auto order = compare_precedence(a, b); order != 0) return order;
    // Versions with equal precedence, such as 1.2.0+a and 1.2.0+b, are still ordered by their
    // build fields, so one can count as newer than the other.
    return a.build <=> b.build;
}

// Splits at every "\n\n"; an empty piece counts.
std::vector<std::string_view> split_blocks(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        // For "a\n\n\n\nb" the pieces are "a", "" and "b"; a trailing "\n\n" leaves a final empty
        // piece, and text without a separator comes back as one piece.
        std::size_t at = text.find("\n\n");
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 2);
    }
}

// The version of a block whose first line is "Tovan <version>".
std::optional<SemVer> block_version(std::string_view block)
{
    std::string_view first = trim_white_space(block.substr(0, block.find('\n')));
    std::string prefix = std::string(PRODUCT_NAME) + " ";
    if (!first.starts_with(prefix)) return std::nullopt;
    Result<SemVer> version = parse_semver(trim_white_space(first.substr(prefix.size())));
    if (!version) return std::nullopt;
    return *version;
}

// Keeps only the blocks whose heading version sorts after the running version, rejoined with
// "\n\n". It returns the unchanged text when the running version does not parse, when any block
// (an empty one included) lacks a version heading, or when no block is newer. Example: running
// 1.2.0 with blocks for 1.3.0, 1.2.1 and 1.2.0 keeps the first two.
std::string newer_blocks_or_whole(const std::string& text, std::string_view running_version)
{
    Result<SemVer> running = parse_semver(running_version);
    if (!running) return text;
    std::string kept;
    for (std::string_view block : split_blocks(text)) {
        std::optional<SemVer> version = block_version(block);
        if (!version) return text;
        if (compare_versions(*version, *running) > 0) kept += (kept.empty() ? "" : "\n\n") + std::string(block);
    }
    return kept.empty() ? text : kept;
}

std::string without_controls(std::string_view text)
{
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = at;
        char32_t c = decode_utf8_at(text, at);
        // Drops C0 controls except newline, so tabs and lone carriage returns go too, plus DEL and
        // the C1 range 0x80 to 0x9F; each kept scalar's original bytes are copied unchanged.
        bool control = (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
        if (!control) kept.append(text.substr(start, at - start));
    }
    return kept;
}

} // namespace

std::string_view update_status_name(UpdateStatus status)
{
    switch (status) {
    case UpdateStatus::None:
        return "none";
    case UpdateStatus::Available:
        return "available";
    case UpdateStatus::Downloading:
        return "downloading";
    case UpdateStatus::Ready:
        return "ready";
    case UpdateStatus::Installing:
        return "installing";
    case UpdateStatus::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed enumerators, which still maps to "none".
    return "none";
}

nlohmann::ordered_json UpdateSnapshot::to_json() const
{
    // ordered_json keeps insertion order, so the order of these assignments is the key order the
    // header documents.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = state;
    json["current"] = current;
    json["version"] = or_null(version);
    json["notes"] = or_null(notes);
    json["downloaded"] = downloaded;
    json["total"] = or_null(total);
    json["error"] = or_null(error);
    json["justUpdated"] = or_null(just_updated);
    json["later"] = later;
    json["note"] = or_null(note);
    json["downloadPage"] = download_page;
    return json;
}

UpdateState initial_update_state(std::string current_version, std::string download_page)
{
    UpdateState state;
    state.current = std::move(current_version);
    state.download_page = std::move(download_page);
    return state;
}

UpdateSnapshot update_snapshot(UpdateHub& hub)
{
    // The status enum becomes its string name here; all other fields are copied as they are.
    return hub.with_state([](const UpdateState& state) {
        return UpdateSnapshot{std::string(update_status_name(state.state)),
                              state.current,
                              state.version,
                              state.notes,
                              state.downloaded,
                              state.total,
                              state.error,
                              state.just_updated,
                              state.later,
                              state.note,
                              state.download_page};
    });
}

std::string update_error_text(UpdaterErrorKind kind)
{
    using enum UpdaterErrorKind;
    switch (kind) {
    case SignatureInvalid:
    case SignatureNotBase64:
    case SignatureNotUtf8:
    case SignedVersionMismatch:
    case SignedVersionMissing:
        return "The update didn't pass its safety check, so nothing was installed.";
    case Http:
    case DownloadStatus:
    case HttpProtocol:
        return "Tovan couldn't download the update. Nothing was installed.";
    case RollbackFailed:
        return "The update didn't finish and Tovan couldn't put the old version back. Please install Tovan again from " +
               std::string(PRODUCT_WEB_SITE) + ".";
    default:
        return "The update didn't finish, so nothing changed.";
    }
}

bool release_is_newer(std::string_view running_version, std::string_view release_version)
{
    Result<SemVer> running = parse_semver(running_version);
    Result<SemVer> release = parse_semver(release_version);
    if (!running || !release) return false;
    if (compare_versions(*release, *running) <= 0) return false;
    // Example: running 1.4.0 is not offered 1.5.0-beta.1, running 1.5.0-alpha.1 is, and a
    // pre-release user is offered a plain 1.5.0.
    return release->pre_release.empty() || !running->pre_release.empty();
}

bool release_is_newer(std::string_view running_version, const UpdateRelease& release)
{
    return release_is_newer(running_version, release.version);
}

std::optional<std::string> normalise_release_notes(const std::optional<std::string>& body,
                                                   std::string_view running_version)
{
    if (!body) return std::nullopt;
    std::string text;
    text.reserve(body->size());
    for (std::size_t at = 0; at < body->size(); ++at) {
        // Drops a carriage return only when a newline follows, so blank lines written as CRLF
        // pairs still split blocks; a lone carriage return is left for without_controls to remove.
        if ((*body)[at] == '\r' && at + 1 < body->size() && (*body)[at + 1] == '\n') continue;
        text.push_back((*body)[at]);
    }
    std::string cleaned = without_controls(newer_blocks_or_whole(text, running_version));
    std::string trimmed(trim_white_space(cleaned));
    // Notes that are empty after cleaning are reported as absent, the same as a missing body.
    if (trimmed.empty()) return std::nullopt;
    std::u32string scalars = decode_utf8(trimmed);
    // Example: 5000 scalars become the first 3999, trailing white space trimmed, plus U+2026; the
    // trim can make the result shorter than 4000.
    if (scalars.size() <= notes_limit) return trimmed;
    std::string cut = encode_utf8(std::u32string_view(scalars).substr(0, notes_limit - 1));
    return std::string(trim_white_space_end(cut)) + "\u2026";
}

} // namespace tovan
