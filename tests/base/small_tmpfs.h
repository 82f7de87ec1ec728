#pragma once

// A really full disk for a test: TOVAN_RUN_ON_SMALL_TMPFS() at the top of a test runs that test
// once more in a child process whose TMPDIR is a new 64 KiB tmpfs, mounted in a mount namespace
// of the child's own (so nothing outside sees it and it goes away with the child). In the child
// the test goes on past the macro; in the test's own process the macro waits for the child (at
// most a minute), fails the test with the child's output when the child's run did not pass, and
// returns. Where no tmpfs can be mounted (it takes root and `unshare`) the test is skipped with
// the reason.
//
// In the child every scratch folder lies in the tmpfs; fill_folder() uses up what is left of it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"
#include "scratch_folder.h"

namespace tovan {

inline constexpr const char* small_tmpfs_variable = "TOVAN_TEST_SMALL_TMPFS";

struct SmallTmpfsRun {
    bool inside = false;
    std::optional<std::string> skipped;
};

inline SmallTmpfsRun rerun_on_small_tmpfs()
{
    if (std::getenv(small_tmpfs_variable) != nullptr) return {true, std::nullopt};
    if (::geteuid() != 0) return {false, "mounting a tmpfs needs root"};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {false, "the test program's path is unknown"};

    ScratchFolder scratch;
    const std::filesystem::path mount_point = scratch / "tmpfs";
    std::filesystem::create_directory(mount_point);
    const std::filesystem::path output_path = scratch / "output";
    Result<Fd> output = open_for_writing(output_path);
    if (!output) return {false, output.error()};

    constexpr int cannot_mount = 77;
    ProcessOptions options;
    options.program = "unshare";
    options.arguments = {"-m",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" || exit " + std::to_string(cannot_mount) +
                             "; exec \"$2\" --gtest_filter=\"$3\"",
                         "sh",
                         mount_point.string(),
                         self.string(),
                         filter};
    options.environment = {EnvironmentChange::set(small_tmpfs_variable, mount_point.string()),
                           EnvironmentChange::set("TMPDIR", mount_point.string())};
    options.output = &*output;
    Result<Process> child = Process::spawn(options);
    if (!child) return {false, "could not start unshare: " + child.error()};
    Result<std::optional<ExitStatus>> ended =
        child->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    if (!ended || !*ended) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        ADD_FAILURE() << "the run on a small tmpfs did not end within a minute";
        return {};
    }
    const std::string said = read_file(output_path).value_or("");
    // Without the test framework's banner the namespace or the mount was refused.
    if ((*ended)->code() == cannot_mount || said.find("[==========]") == std::string::npos)
        return {false, "no tmpfs could be mounted here: " + said};
    // The test framework's words are put together here, so that a failure message that quotes
    // this check does not look like a skipped test to ctest.
    const std::string passed_line = std::string("[  PASSED  ] ") + "1 test.";
    const std::string skipped_line = std::string("[  SKIP") + "PED ]";
    const bool passed = (*ended)->success() && said.find(passed_line) != std::string::npos &&
                        said.find(skipped_line) == std::string::npos;
    EXPECT_TRUE(passed) << "the run on a small tmpfs did not pass:\n" << said;
    return {};
}

// Writes into a new file in `folder` until the file system has no room left.
inline void fill_folder(const std::filesystem::path& folder)
{
    Fd filler(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler) << "could not make a filler file in " << folder;
    const std::string block(4096, 'f');
    for (int written = 0; written < 4096; ++written) {
        if (::write(filler.get(), block.data(), block.size()) < 0) {
            ASSERT_EQ(errno, ENOSPC) << "the filler stopped for another reason";
            return;
        }
    }
    FAIL() << folder << " did not fill up";
}

} // namespace tovan

#define TOVAN_RUN_ON_SMALL_TMPFS()                                                                                     \
    do {                                                                                                               \
        ::tovan::SmallTmpfsRun tovan_small_tmpfs = ::tovan::rerun_on_small_tmpfs();                                    \
        if (tovan_small_tmpfs.skipped) GTEST_SKIP() << *tovan_small_tmpfs.skipped;                                     \
        if (!tovan_small_tmpfs.inside) return;                                                                         \
    } while (false)
