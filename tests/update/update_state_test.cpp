/*
 * Tests the pure helpers of the update state machine without a running application. One test fixes
 * the key order and defaults of a fresh hub's snapshot. The others check how release_is_newer
 * compares a running version with a release, and how normalise_release_notes trims and caps a
 * release body against the running version. The last one maps each UpdaterErrorKind to the
 * sentence the user sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "update/update_state.h"

namespace tovan {
namespace {

// A fresh hub with null hooks serialises all eleven keys in a fixed order: the unknown values are
// null, downloaded is 0 and later is false.
TEST(UpdateSnapshot, AFreshStateAnswersEveryKeyInItsOrderWithNulls)
{
    UpdateHub hub(initial_update_state("0.1.12", "https://tovan.app/download"), 4317, nullptr, nullptr);
    EXPECT_EQ(
        update_snapshot(hub).to_json().dump(),
        R"({"state":"none","current":"0.1.12","version":null,"notes":null,"downloaded":0,"total":null,)"
        R"("error":null,"justUpdated":null,"later":false,"note":null,"downloadPage":"https://tovan.app/download"})");
}

TEST(ReleaseIsNewer, PreReleasesAreOfferedOnlyToPreReleaseUsers)
{
    struct Case {
        const char* running;
        const char* release;
        bool offered;
    } cases[] = {
        {"1.2.0", "1.3.0-beta.1", false}, {"1.3.0-beta.1", "1.3.0-beta.2", true},
        {"1.2.0", "1.2.0", false},        {"1.2.0", "1.2.1", true},
        {"1.2.0", "1.10.0", true},        {"1.3.0-beta.2", "1.3.0", true},
        {"1.3.0", "1.3.0-beta.9", false}, {"1.2.0+a", "1.2.0+b", true},
        {"1.2.0", "1.1.9", false},        {"0.1.12", "v0.1.13", false},
        {"bad", "1.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(release_is_newer(c.running, c.release), c.offered) << c.running << " -> " << c.release;
}

// With 1.2.0 running, a 1.3.0 block followed by a 1.2.0 block keeps only the first, in LF or CRLF
// form. Tab, lone CR, U+0085 and DEL are dropped, and text that is only whitespace gives none. The
// cap is 4000: 5000 a's become 3999 a's plus an ellipsis. 3990 a's, 20 spaces and b are cut to
// 3999 characters, the nine trailing spaces are trimmed, and the ellipsis is added.
TEST(ReleaseNotes, KeepOnlyTheNewerBlocksAndCleanTheText)
{
    std::string long_text(5000, 'a');
    struct Case {
        std::optional<std::string> body;
        std::optional<std::string> notes;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"Tovan 1.3.0\n- faster\n\nTovan 1.2.0\n- older", "Tovan 1.3.0\n- faster"},
        {"Tovan 1.3.0\r\n- faster\r\n\r\nTovan 1.2.0\r\n- older", "Tovan 1.3.0\n- faster"},
        {"Changes:\n- faster", "Changes:\n- faster"},
        {"Tovan 1.3.0\n- faster\n\nTovan 1.2.0\n- older\n\n", "Tovan 1.3.0\n- faster\n\nTovan 1.2.0\n- older"},
        {"Tovan 1.1.0\n- old\n\nTovan 1.2.0\n- same", "Tovan 1.1.0\n- old\n\nTovan 1.2.0\n- same"},
        {"a\tb\rc\nd\u0085e\x7f", "abc\nde"},
        {"  \n\t ", std::nullopt},
        {long_text, std::string(3999, 'a') + "\u2026"},
        {std::string(3990, 'a') + std::string(20, ' ') + "b", std::string(3990, 'a') + "\u2026"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalise_release_notes(c.body, "1.2.0"), c.notes) << c.body.value_or("(none)").substr(0, 60);
}

// The kinds fall into four sentences: signature problems fail the safety check, network and status
// errors fail the download, a failed rollback asks for a reinstall, and every other kind says
// nothing changed.
TEST(UpdateErrorText, EveryKindHasItsSentence)
{
    const std::string safety = "The update didn't pass its safety check, so nothing was installed.";
    const std::string download = "Tovan couldn't download the update. Nothing was installed.";
    const std::string unchanged = "The update didn't finish, so nothing changed.";
    using enum UpdaterErrorKind;
    struct Case {
        UpdaterErrorKind kind;
        std::string text;
    } cases[] = {
        {SignatureInvalid, safety},
        {SignatureNotBase64, safety},
        {SignatureNotUtf8, safety},
        {SignedVersionMismatch, safety},
        {SignedVersionMissing, safety},
        {Http, download},
        {DownloadStatus, download},
        {HttpProtocol, download},
        {RollbackFailed, "The update didn't finish and Tovan couldn't put the old version back. Please install "
                         "Tovan again from tovan.app."},
        {EndpointsMissing, unchanged},
        {Io, unchanged},
        {Manifest, unchanged},
        {VersionParse, unchanged},
        {UnsupportedPlatform, unchanged},
        {Archive, unchanged},
        {Install, unchanged},
        {Framework, unchanged},
    };
    for (const Case& c : cases) EXPECT_EQ(update_error_text(c.kind), c.text) << static_cast<int>(c.kind);
}

} // namespace
} // namespace tovan
