// The real program updating itself: an installed copy finds a newer release on a loopback HTTPS
// server, downloads it with progress, installs it once the Studio is not busy, restarts into
// it and reports the update it finished. The program is pointed at the server, the test's key
// and the test's certificate authority through the update test hooks of this build.

#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "../framework/linux_updater/update_test_support.h"
#include "base/file.h"
#include "shell/product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::MinisignKeys;
using testing::TestCertificates;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 30s;
constexpr auto update_limit = 120s;

// A version above `version` with the same number of characters: the patch number counted up.
std::string next_version_same_length(std::string version)
{
    for (std::size_t i = version.size(); i-- > 0 && version[i] != '.';) {
        if (version[i] < '9') {
            ++version[i];
            return version;
        }
        version[i] = '0';
    }
    ADD_FAILURE() << "no newer version of the same length after " << PRODUCT_VERSION;
    return version;
}

Status run_cmake_install(const fs::path& prefix)
{
    return testing::run_tool("cmake", {"--install", TOVAN_BINARY_DIR, "--prefix", prefix.string()});
}

class UpdateRoad : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        for (pid_t pid : studio_pids) {
            if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
        }
    }

    // The update snapshot as the Studio's page reads it.
    nlohmann::json update_state()
    {
        Result<nlohmann::json> answer = invoke_command(session.port(), "/", "tovan_update_state", {}, answer_limit);
        if (!answer) return {{"error", answer.error()}};
        return (*answer)["ok"] == true ? (*answer)["value"] : *answer;
    }

    // Reads the snapshot until `wanted` accepts it, for at most `limit`; answers the last one.
    nlohmann::json state_until(const std::function<bool(const nlohmann::json&)>& wanted,
                               std::chrono::milliseconds limit)
    {
        nlohmann::json snapshot;
        wait_for([&] { return wanted(snapshot = update_state()); }, limit, 200ms);
        return snapshot;
    }

    pid_t studio_pid()
    {
        Result<nlohmann::json> log = standin_log(session.port());
        return log ? (*log)["pid"].get<pid_t>() : 0;
    }

    ShellSession session;
    std::optional<Process> shell;
    std::vector<pid_t> studio_pids;
};

TEST_F(UpdateRoad, FindsDownloadsInstallsAndRestartsIntoTheNewerRelease)
{
    const std::string running(PRODUCT_VERSION);
    const std::string newer = next_version_same_length(running);
    // The prefix is shared, as ~/.local is: other programs' files and a user's data live beside
    // the application's folder, and an earlier update that was cut short left a folder there.
    const fs::path prefix = session.folder() / "opt" / "tovan";
    const fs::path installed = prefix / "lib" / "tovan";
    const fs::path staged = session.folder() / "staged";
    const fs::path served = session.folder() / "served";
    fs::create_directories(served);

    Status laid_out = run_cmake_install(prefix);
    ASSERT_TRUE(laid_out) << laid_out.error();
    laid_out = run_cmake_install(staged);
    ASSERT_TRUE(laid_out) << laid_out.error();
    Status patched = testing::patch_version(staged / "lib" / "tovan" / "bin" / "tovan", running, newer);
    ASSERT_TRUE(patched) << patched.error();
    const std::vector<std::pair<std::string, std::string>> others = {
        {"bin/other-program", "another program"},
        {"lib/other/libother.so", "another program's library"},
        {"share/other/data.txt", "another program's data"},
        {"share/notes/today.txt", "a user's notes"},
    };
    for (const auto& [path, content] : others) {
        fs::create_directories((prefix / path).parent_path());
        ASSERT_TRUE(replace_file(prefix / path, content));
    }
    const fs::path leftover = prefix / "lib" / ".tovan.update-Cut5hr";
    fs::create_directories(leftover / "bin");
    ASSERT_TRUE(replace_file(leftover / "bin" / "tovan", "half of an unpacked program"));

    TestCertificates certificates = TestCertificates::make(session.folder());
    MinisignKeys keys = MinisignKeys::make(session.folder(), "release");
    std::unique_ptr<HttpsTestServer> server = HttpsTestServer::start(certificates, served);
    ASSERT_TRUE(server);
    const std::string package_name = "tovan-" + newer + "-linux-x86_64.tar.gz";
    Status released =
        testing::run_tool(std::string(std::getenv("TOVAN_SOURCE_DIR")) + "/scripts/release",
                          {"--tree", staged.string(), "--version", newer, "--key", keys.secret_key.string(), "--url",
                           server->url("/held/" + package_name), "--out", served.string()});
    ASSERT_TRUE(released) << released.error();
    const auto package_size = static_cast<std::int64_t>(fs::file_size(served / package_name));

    // Started by the name the prefix gives it: a link into the application's folder.
    Result<Process> started =
        session.start_program(prefix / "bin" / "tovan", {},
                              {EnvironmentChange::set("TOVAN_TEST_UPDATE_ENDPOINT", server->url("/files/latest.json")),
                               EnvironmentChange::set("TOVAN_TEST_UPDATE_PUBLIC_KEY", keys.settings_pubkey()),
                               EnvironmentChange::set("TOVAN_TEST_UPDATE_CA_FILE", certificates.ca_cert.string()),
                               EnvironmentChange::set("QMP_FLAG_UPDATE_CHECK", "off")});
    ASSERT_TRUE(started) << started.error();
    shell.emplace(std::move(started).value());
    Status ready = wait_for_page(session.port(), "/", start_limit);
    ASSERT_TRUE(ready) << ready.error() << "\nthe shell said:\n" << session.output();
    studio_pids.push_back(studio_pid());
    // The program runs as the file in the application's folder, which is where it finds its own.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shell->pid()) + "/exe"), installed / "bin" / "tovan");

    Result<nlohmann::json> answer = invoke_command(session.port(), "/", "tovan_update_check", {}, answer_limit);
    ASSERT_TRUE(answer) << answer.error();
    nlohmann::json snapshot =
        state_until([](const nlohmann::json& s) { return s.value("state", "") == "available"; }, answer_limit);
    ASSERT_EQ(snapshot["state"], "available") << snapshot.dump() << "\n" << session.output();
    EXPECT_EQ(snapshot["current"], running);
    EXPECT_EQ(snapshot["version"], newer);

    // The server holds back the second half of the package until the test has seen the progress.
    answer = invoke_command(session.port(), "/", "tovan_update_download", {}, answer_limit);
    ASSERT_TRUE(answer) << answer.error();
    snapshot = state_until(
        [](const nlohmann::json& s) { return s.value("state", "") == "downloading" && s.value("downloaded", 0) > 0; },
        answer_limit);
    ASSERT_EQ(snapshot["state"], "downloading") << snapshot.dump() << "\n" << session.output();
    EXPECT_LT(snapshot["downloaded"].get<std::int64_t>(), package_size) << snapshot.dump();
    EXPECT_EQ(snapshot["total"], package_size) << snapshot.dump();
    ASSERT_TRUE(replace_file(served / ".go", "").ok());
    snapshot = state_until([](const nlohmann::json& s) { return s.value("state", "") != "downloading"; }, update_limit);
    ASSERT_EQ(snapshot["state"], "ready") << snapshot.dump() << "\n" << session.output();
    EXPECT_EQ(snapshot["downloaded"], package_size);

    // A busy Studio holds the install back; the installation stays as it was.
    ASSERT_TRUE(standin_set_state(session.port(), {{"busy", true}, {"reason", "recording"}}).ok());
    answer = invoke_command(session.port(), "/", "tovan_update_install", {}, answer_limit);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], false) << answer->dump();
    EXPECT_EQ((*answer)["error"], "busy:recording") << answer->dump();
    EXPECT_EQ(update_state()["state"], "ready");

    ASSERT_TRUE(standin_set_state(session.port(), {{"busy", false}}).ok());
    answer = invoke_command(session.port(), "/", "tovan_update_install", {}, answer_limit);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();

    // The restart replaces the process image in place; the restarted shell starts a Studio of its own.
    const pid_t first_studio = studio_pids.front();
    bool restarted = wait_for(
        [&] {
            pid_t now = studio_pid();
            return now > 0 && now != first_studio;
        },
        update_limit, 200ms);
    studio_pids.push_back(studio_pid());
    ASSERT_TRUE(restarted) << "no second Studio started\n" << session.output();
    ready = wait_for_page(session.port(), "/", start_limit);
    ASSERT_TRUE(ready) << ready.error() << "\nthe shell said:\n" << session.output();
    EXPECT_TRUE(process_alive(shell->pid()));

    snapshot = update_state();
    EXPECT_EQ(snapshot["current"], newer) << snapshot.dump() << "\n" << session.output();
    EXPECT_EQ(snapshot["justUpdated"], newer) << snapshot.dump();
    EXPECT_EQ(snapshot["state"], "none") << snapshot.dump();

    // The installation is the new release in the same place. The new version's start removed
    // what the cut-short update had left; nothing else in the prefix changed.
    Result<std::string> program = read_file(installed / "bin" / "tovan");
    ASSERT_TRUE(program) << program.error();
    EXPECT_NE(program->find(std::string(1, '\0') + newer + std::string(1, '\0')), std::string::npos);
    auto beside = [&] {
        std::vector<fs::path> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(installed.parent_path()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_TRUE(wait_for(
        [&] {
            return beside() == std::vector<fs::path>{"other", "tovan"};
        },
        answer_limit, 100ms))
        << "beside the installation: " << ::testing::PrintToString(beside()) << "\n"
        << session.output();
    for (const auto& [path, content] : others) EXPECT_EQ(read_file(prefix / path).value_or("(gone)"), content) << path;
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "tovan"), fs::path("../lib/tovan/bin/tovan"));
}

} // namespace
} // namespace tovan::e2e
