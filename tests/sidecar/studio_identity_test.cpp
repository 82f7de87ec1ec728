/*
 * Tests the Studio identity module. resolve_data_folder picks the data folder from QMP_DATA_DIR,
 * the working folder and HOME, with a check for a legacy folder. read_studio_key accepts only a
 * compact, exact identity file that is private, regular, small and owned by the effective user,
 * and it logs a refusal once and again only after the outcome changes. verify_studio_identity
 * probes a live StandinStudio and answers Verified, Foreign or NoAnswer. Files are written through
 * write_identity so they start owner-only, and each case uses its own TempFolder.
 */
#include "sidecar/studio_identity.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::StandinStudio;
using testing::TempFolder;
using testing::write_file;

// Sixty-four lower-case hex digits, the key form read_studio_key accepts; one upper-case letter or
// a 63-character key is refused below.
const std::string good_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An identity file as the Studio writes it: readable by its owner only.
void write_identity(const fs::path& path, std::string_view content)
{
    write_file(path, content);
    // Narrowed to owner read and write after writing; a file left at its default mode could be
    // refused as readable by others.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string identity_text(std::uint16_t port, const std::string& extra = "")
{
    // Gives compact JSON with no spaces, the port as a bare number and the key last. The extra
    // text lands just before the closing brace, so it must begin with a comma.
    return R"({"product":"tovan-studio","port":)" + std::to_string(port) + R"(,"key":")" + good_key + R"(")" + extra +
           "}";
}

TEST(DataFolder, ResolvesFromEnvironmentAndHome)
{
    TempFolder temp;
    auto home = temp.path() / "home";
    // Under a HOME without legacy files the folder resolves to Library/Application
    // Support/Quillmarp.
    auto application_support = home / "Library" / "Application Support" / "Quillmarp";
    auto legacy = home / ".local" / "share" / "quillmarp";
    std::optional<fs::path> working = fs::path("/work/here");
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<fs::path> working_folder;
        std::optional<fs::path> expected;
    } cases[] = {
        {"absolute data dir", {{"QMP_DATA_DIR", "/data/studio"}, {"HOME", home}}, working, fs::path("/data/studio")},
        {"relative data dir", {{"QMP_DATA_DIR", "rel/dir"}}, working, fs::path("/work/here/rel/dir")},
        {"relative without working folder", {{"QMP_DATA_DIR", "rel"}, {"HOME", home}}, std::nullopt, std::nullopt},
        {"empty data dir as unset", {{"QMP_DATA_DIR", ""}, {"HOME", home}}, working, application_support},
        {"no home", {}, working, std::nullopt},
        {"home without legacy files", {{"HOME", home}}, std::nullopt, application_support},
    };
    // An absolute QMP_DATA_DIR is used as is. A relative one is joined to the working folder
    // ("rel/dir" under /work/here gives /work/here/rel/dir), and without a working folder it
    // yields nullopt even when HOME is set. An empty value counts as unset and falls back to HOME,
    // and no HOME gives nullopt. The HOME fallback needs no working folder.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_data_folder(HostContext::fixed(c.variables, c.working_folder)), c.expected) << c.name;
    }
}

TEST(DataFolder, LegacyFolderCountsOnlyWithItsRegularFiles)
{
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& legacy);
        bool legacy_used;
    } cases[] = {
        {"empty legacy folder", [](const fs::path& legacy) { fs::create_directories(legacy); }, false},
        {"state.json as a folder", [](const fs::path& legacy) { fs::create_directories(legacy / "state.json"); },
         false},
        {"state.json", [](const fs::path& legacy) { write_file(legacy / "state.json", "{}"); }, true},
        {"settings.json", [](const fs::path& legacy) { write_file(legacy / "settings.json", "{}"); }, true},
        {"link to a file",
         [](const fs::path& legacy) {
             write_file(legacy.parent_path() / "elsewhere.json", "{}");
             fs::create_symlink(legacy.parent_path() / "elsewhere.json", legacy / "settings.json");
         },
         true},
    };
    // The legacy folder is chosen only when state.json or settings.json is a regular file or a
    // link to one. An empty folder, or state.json as a folder, falls to Application Support.
    for (const auto& c : cases) {
        TempFolder temp;
        auto legacy = temp.path() / ".local" / "share" / "quillmarp";
        // Created before prepare so each case only adds its files. The link target elsewhere.json
        // sits beside the legacy folder, not inside it.
        fs::create_directories(legacy);
        c.prepare(legacy);
        auto expected = c.legacy_used ? legacy : temp.path() / "Library" / "Application Support" / "Quillmarp";
        EXPECT_EQ(resolve_data_folder(HostContext::fixed({{"HOME", temp.path()}}, std::nullopt)), expected) << c.name;
    }
}

TEST(IdentityFile, KeyOnlyFromCompactValidFile)
{
    constexpr std::uint16_t port = 4321;
    const std::string upper_key = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
    } cases[] = {
        {"compact", R"({"product":"tovan-studio","port":4321,"key":")" + good_key + R"("})", true},
        {"other keys and order",
         R"({"key":")" + good_key + R"(","pid":77,"port":4321,"product":"tovan-studio","v":{"a":1}})", true},
        {"leading zeros", R"({"product":"tovan-studio","port":04321,"key":")" + good_key + R"("})", true},
        {"space after colon", R"({"product": "tovan-studio", "port": 4321, "key": ")" + good_key + R"("})", false},
        {"upper-case key", R"({"product":"tovan-studio","port":4321,"key":")" + upper_key + R"("})", false},
        {"short key", R"({"product":"tovan-studio","port":4321,"key":")" + good_key.substr(1) + R"("})", false},
        {"other port", R"({"product":"tovan-studio","port":4322,"key":")" + good_key + R"("})", false},
        {"port overflows", R"({"product":"tovan-studio","port":18446744073709555937,"key":")" + good_key + R"("})",
         false},
        {"quoted port", R"({"product":"tovan-studio","port":"4321","key":")" + good_key + R"("})", false},
        {"fraction of the port", R"({"product":"tovan-studio","port":4321.5,"key":")" + good_key + R"("})", false},
        {"port with exponent", R"({"product":"tovan-studio","port":4321e0,"key":")" + good_key + R"("})", false},
        {"port last", R"({"product":"tovan-studio","key":")" + good_key + R"(","port":4321})", true},
        {"no port", R"({"product":"tovan-studio","key":")" + good_key + R"("})", false},
        {"other product", R"({"product":"tovan-studio2","port":4321,"key":")" + good_key + R"("})", false},
        {"not UTF-8", "{\"product\":\"tovan-studio\",\"port\":4321,\"note\":\"\xff\",\"key\":\"" + good_key + "\"}",
         false},
    };
    // Accepted: exact compact JSON, any field order, extra fields, and a port with leading zeros.
    // Refused: spaces after colons, upper-case or short keys, a port that is another number,
    // overflows, is quoted, fractional, has an exponent or is missing, another product, and
    // invalid UTF-8 anywhere.
    for (const auto& c : cases) {
        TempFolder temp;
        write_identity(studio_identity_path(temp.path(), port), c.content);
        auto key = read_studio_key(temp.path(), port);
        if (c.accepted)
            EXPECT_EQ(key, good_key) << c.name;
        else
            EXPECT_EQ(key, std::nullopt) << c.name;
    }
}

TEST(IdentityFile, NamedAfterPortWithoutLeadingZeros)
{
    TempFolder temp;
    // The file name is the decimal port without padding, so a file named 080.json is never read
    // for port 80.
    EXPECT_EQ(studio_identity_path(temp.path(), 80), temp.path() / "studio-identity" / "80.json");
    EXPECT_EQ(read_studio_key(temp.path(), 80), std::nullopt) << "no file";
    write_identity(temp.path() / "studio-identity" / "080.json",
                   R"({"product":"tovan-studio","port":80,"key":")" + good_key + R"("})");
    EXPECT_EQ(read_studio_key(temp.path(), 80), std::nullopt) << "only 80.json counts";
}

// A key that another user could have read, or a file that another user could have planted,
// proves nothing: the file counts as absent, and why is logged with the file's name.
TEST(IdentityFile, ReadOnlyWhenPrivateRegularAndSmall)
{
    constexpr std::uint16_t port = 4321;
    // Only root can chown a file to another uid, so the case that needs it is skipped for other
    // users.
    const bool root = ::geteuid() == 0; // only root can give a file to another user
    const auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> prepare;
        bool needs_root;
        // The reason logged after the file's quoted name; empty when the key is read.
        std::string reason;
    } cases[] = {
        {"owner only", [&](const fs::path& f) { write_identity(f, identity_text(port)); }, false, ""},
        {"readable by others",
         [&](const fs::path& f) {
             write_identity(f, identity_text(port));
             // Adding group and other read gives mode 0644, which the refusal message reports in
             // octal.
             fs::permissions(f, private_mode | fs::perms::group_read | fs::perms::others_read);
         },
         false, " has permission bits for group or others (mode 0644)"},
        {"writable by the group",
         [&](const fs::path& f) {
             write_identity(f, identity_text(port));
             fs::permissions(f, private_mode | fs::perms::group_write);
         },
         false, " has permission bits for group or others (mode 0620)"},
        {"link to a private file",
         [&](const fs::path& f) {
             write_identity(f.parent_path() / "planted.json", identity_text(port));
             fs::create_symlink(f.parent_path() / "planted.json", f);
         },
         false, " is a symbolic link"},
        {"oversized",
         [&](const fs::path& f) {
             // The 64 × 1024 bytes of padding plus the rest of the JSON push the file past the
             // 65536-byte limit.
             write_identity(f, identity_text(port, R"(,"pad":")" + std::string(64 * 1024, 'p') + "\""));
         },
         false, " is larger than 65536 bytes"},
        {"another user's file",
         [&](const fs::path& f) {
             write_identity(f, identity_text(port));
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         true, " is owned by uid 65534, not " + std::to_string(::geteuid())},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto file = studio_identity_path(temp.path(), port);
        c.prepare(file);
        ::testing::internal::CaptureStderr();
        auto key = read_studio_key(temp.path(), port);
        std::string logged = ::testing::internal::GetCapturedStderr();
        if (c.reason.empty()) {
            EXPECT_EQ(key, good_key);
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(key, std::nullopt);
            EXPECT_EQ(logged,
                      "Tovan: the Studio identity file is not used: \"" + file.string() + "\"" + c.reason + "\n");
        }
    }
}

TEST(IdentityFile, RefusalIsLoggedOnceUntilItChanges)
{
    constexpr std::uint16_t port = 4321;
    TempFolder temp;
    auto file = studio_identity_path(temp.path(), port);
    write_identity(file, identity_text(port));
    // Owner read and write plus other read is mode 0604, the mode the refusal text expects.
    const auto shared_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
    fs::permissions(file, shared_mode);
    const std::string refusal = "Tovan: the Studio identity file is not used: \"" + file.string() +
                                "\" has permission bits for group or others (mode 0604)\n";

    struct Step {
        fs::perms mode;
        bool key_read;
        std::string logged;
    } steps[] = {
        {shared_mode, false, refusal},
        {shared_mode, false, ""},
        {fs::perms::owner_read | fs::perms::owner_write, true, ""},
        {shared_mode, false, refusal},
    };
    // Step 0 logs the refusal. Step 1 repeats it silently. Step 2 reads the now-private file
    // without a log. Step 3 logs the refusal again because a successful read came between.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        fs::permissions(file, steps[i].mode);
        ::testing::internal::CaptureStderr();
        auto key = read_studio_key(temp.path(), port);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), steps[i].logged);
        EXPECT_EQ(key.has_value(), steps[i].key_read);
    }
}

TEST(IdentityProbe, KeyThatOthersCanReadProvesNothing)
{
    TempFolder data;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path());
    ASSERT_NE(studio, nullptr);
    auto file = studio_identity_path(data.path(), port);
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Verified);

    // The add option keeps the owner bits and adds group and other read. The probe then turns
    // Foreign and logs the file name, and restoring the private mode makes it Verified again, so
    // no refusal is cached.
    fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Foreign);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(file.string()), std::string::npos);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Verified);
}

TEST(IdentityProbe, VerifiesStandInAndLosesItWhenItStops)
{
    TempFolder data;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path());
    ASSERT_NE(studio, nullptr);
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Verified);

    auto status = studio->stop();
    // stop gives a status only if the StandinStudio exits after its input ends, and that status
    // must show success.
    ASSERT_TRUE(status.has_value()) << "the stand-in did not stop when its input ended";
    EXPECT_TRUE(status->success()) << status->to_string();
    // Once the server has stopped, nothing listens, and the probe answers NoAnswer rather than
    // Foreign.
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::NoAnswer);
}

TEST(IdentityProbe, NothingListeningIsNoAnswer)
{
    TempFolder data;
    EXPECT_EQ(verify_studio_identity(testing::free_port(), data.path()), StudioProbe::NoAnswer);
    // With no listener the answer is NoAnswer whether or not a data folder is given.
    EXPECT_EQ(verify_studio_identity(testing::free_port(), std::nullopt), StudioProbe::NoAnswer);
}

TEST(IdentityProbe, UncheckableProofIsForeign)
{
    TempFolder data;
    TempFolder elsewhere;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path());
    ASSERT_NE(studio, nullptr);
    // A live server whose proof cannot be checked, for lack of a data folder or of the
    // studio-identity folder under it, is Foreign.
    EXPECT_EQ(verify_studio_identity(port, std::nullopt), StudioProbe::Foreign) << "no data folder";
    EXPECT_EQ(verify_studio_identity(port, elsewhere.path()), StudioProbe::Foreign) << "no studio-identity folder";

    // A file for the port whose key is not the one the server proves.
    write_identity(studio_identity_path(elsewhere.path(), port),
                   R"({"product":"tovan-studio","port":)" + std::to_string(port) + R"(,"key":")" + good_key + R"("})");
    EXPECT_EQ(verify_studio_identity(port, elsewhere.path()), StudioProbe::Foreign) << "another key";
}

TEST(IdentityProbe, ReplyRules)
{
    struct Case {
        const char* name;
        std::vector<EnvironmentChange> switches;
        StudioProbe expected;
    } cases[] = {
        {"wrong proof", {EnvironmentChange::set("STANDIN_MODE", "wrong-proof")}, StudioProbe::Foreign},
        {"upper-case proof", {EnvironmentChange::set("STANDIN_MODE", "upper-proof")}, StudioProbe::Foreign},
        {"spaced identity file",
         {EnvironmentChange::set("STANDIN_MODE", "spaced-identity-file")},
         StudioProbe::Foreign},
        {"HTTP/1.1 with any reason",
         {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.1 200 Fine By Me")},
         StudioProbe::Verified},
        {"HTTP/1.0 without reason",
         {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 200")},
         StudioProbe::Verified},
        {"HTTP/2", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/2 200")}, StudioProbe::Foreign},
        {"status 404", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 404 Not Found")}, StudioProbe::Foreign},
        {"status 2000", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 2000 OK")}, StudioProbe::Foreign},
    };
    // The proof is compared case-sensitively, and a spaced identity file is refused. The status
    // line must be HTTP/1.0 or HTTP/1.1 with 200, with any reason or none. HTTP/2, 404 and 2000
    // are Foreign.
    for (const auto& c : cases) {
        TempFolder data;
        auto port = testing::free_port();
        auto studio = StandinStudio::start(port, data.path(), c.switches);
        ASSERT_NE(studio, nullptr) << c.name;
        EXPECT_EQ(verify_studio_identity(port, data.path()), c.expected) << c.name;
    }
}

TEST(IdentityProbe, ServerThatNeverAnswersIsForeignAfterReadTimeout)
{
    using namespace std::chrono_literals;
    TempFolder data;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path(), {EnvironmentChange::set("STANDIN_MODE", "never-answer")});
    ASSERT_NE(studio, nullptr);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Foreign);
    // The 4900 ms lower bound leaves slack below 5 s and shows the probe waited for the read
    // time-out instead of giving up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms) << "gave up before the 5 s read time-out";
}

} // namespace
} // namespace tovan
