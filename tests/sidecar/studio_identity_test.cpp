#include "sidecar/studio_identity.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::StandinStudio;
using testing::TempFolder;
using testing::write_file;

const std::string good_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DataFolder, ResolvesFromEnvironmentAndHome)
{
    TempFolder temp;
    auto home = temp.path() / "home";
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
    for (const auto& c : cases) {
        TempFolder temp;
        auto legacy = temp.path() / ".local" / "share" / "quillmarp";
        fs::create_directories(legacy);
        c.prepare(legacy);
        auto expected = c.legacy_used ? legacy : temp.path() / "Library" / "Application Support" / "Quillmarp";
        EXPECT_EQ(resolve_data_folder(HostContext::fixed({{"HOME", temp.path()}}, std::nullopt)), expected)
            << c.name;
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
        {"no port", R"({"product":"tovan-studio","key":")" + good_key + R"("})", false},
        {"other product", R"({"product":"tovan-studio2","port":4321,"key":")" + good_key + R"("})", false},
        {"not UTF-8", "{\"product\":\"tovan-studio\",\"port\":4321,\"note\":\"\xff\",\"key\":\"" + good_key + "\"}",
         false},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        write_file(studio_identity_path(temp.path(), port), c.content);
        auto key = read_studio_key(temp.path(), port);
        if (c.accepted) EXPECT_EQ(key, good_key) << c.name;
        else EXPECT_EQ(key, std::nullopt) << c.name;
    }
}

TEST(IdentityFile, NamedAfterPortWithoutLeadingZeros)
{
    TempFolder temp;
    EXPECT_EQ(studio_identity_path(temp.path(), 80), temp.path() / "studio-identity" / "80.json");
    EXPECT_EQ(read_studio_key(temp.path(), 80), std::nullopt) << "no file";
    write_file(temp.path() / "studio-identity" / "080.json",
               R"({"product":"tovan-studio","port":80,"key":")" + good_key + R"("})");
    EXPECT_EQ(read_studio_key(temp.path(), 80), std::nullopt) << "only 80.json counts";
}

TEST(IdentityProbe, VerifiesStandInAndLosesItWhenItStops)
{
    TempFolder data;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path());
    ASSERT_NE(studio, nullptr);
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::Verified);

    auto status = studio->stop();
    ASSERT_TRUE(status.has_value()) << "the stand-in did not stop when its input ended";
    EXPECT_TRUE(status->success()) << status->to_string();
    EXPECT_EQ(verify_studio_identity(port, data.path()), StudioProbe::NoAnswer);
}

TEST(IdentityProbe, NothingListeningIsNoAnswer)
{
    TempFolder data;
    EXPECT_EQ(verify_studio_identity(testing::free_port(), data.path()), StudioProbe::NoAnswer);
    EXPECT_EQ(verify_studio_identity(testing::free_port(), std::nullopt), StudioProbe::NoAnswer);
}

TEST(IdentityProbe, UncheckableProofIsForeign)
{
    TempFolder data;
    TempFolder elsewhere;
    auto port = testing::free_port();
    auto studio = StandinStudio::start(port, data.path());
    ASSERT_NE(studio, nullptr);
    EXPECT_EQ(verify_studio_identity(port, std::nullopt), StudioProbe::Foreign) << "no data folder";
    EXPECT_EQ(verify_studio_identity(port, elsewhere.path()), StudioProbe::Foreign) << "no studio-identity folder";

    // A file for the port whose key is not the one the server proves.
    write_file(studio_identity_path(elsewhere.path(), port),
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
        {"spaced identity file", {EnvironmentChange::set("STANDIN_MODE", "spaced-identity-file")},
         StudioProbe::Foreign},
        {"HTTP/1.1 with any reason", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.1 200 Fine By Me")},
         StudioProbe::Verified},
        {"HTTP/1.0 without reason", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 200")},
         StudioProbe::Verified},
        {"HTTP/2", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/2 200")}, StudioProbe::Foreign},
        {"status 404", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 404 Not Found")},
         StudioProbe::Foreign},
        {"status 2000", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 2000 OK")}, StudioProbe::Foreign},
    };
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
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms) << "gave up before the 5 s read time-out";
}

} // namespace
} // namespace tovan
