/*
 * Runs the restart probe as a child program and checks what it prints: one "arg=" line per
 * argument, a count of descriptors it inherited, and the path it runs from. The first test passes
 * an argument with a space and an empty one to show both survive a fresh start. The second starts
 * a copy in a temporary folder with TOVAN_RESTART_REPLACE set and expects that copy's own path
 * back.
 */
#include "gtk_test_support.h"

#include <filesystem>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

TEST(Restart, FreshStartHasTheSameArgumentsAndNoInheritedDescriptors)
{
    TOVAN_REQUIRE_DISPLAY();
    Result<ProgramRun> run = run_program({TOVAN_RESTART_PROBE, "--tovan-action=quick", "two words", ""}, 30s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->output;
    EXPECT_EQ(run->output, std::string("arg=") + TOVAN_RESTART_PROBE +
                               "\narg=--tovan-action=quick\narg=two words\narg=\n"
                               "inherited-open=0\nprogram=" +
                               TOVAN_RESTART_PROBE + "\n");
}

TEST(Restart, AProgramFileReplacedByAnUpdateIsTheOneStarted)
{
    TOVAN_REQUIRE_DISPLAY();
    // The process id keeps concurrent runs from sharing one folder.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovan-restart-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / "probe";
    std::filesystem::copy_file(TOVAN_RESTART_PROBE, program, std::filesystem::copy_options::overwrite_existing);
    Result<ProgramRun> run = run_program({program.string()}, 30s, {{"TOVAN_RESTART_REPLACE", "1"}});
    // Removed before any assertion, because a failed ASSERT returns at once and would leave the
    // folder behind.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->output;
    // Not the old, deleted file: that would read "... (deleted)".
    EXPECT_NE(run->output.find("\nprogram=" + program.string() + "\n"), std::string::npos) << run->output;
}

} // namespace
} // namespace tovan::test
