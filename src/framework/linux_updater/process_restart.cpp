/*
 * Restarts the running program in place. It reads the program's arguments and file from /proc,
 * then replaces the process image with execv after flushing buffered output and marking inherited
 * descriptors close-on-exec.
 */
#include "framework/linux_updater/process_restart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace tovan {

namespace {

// Marks every descriptor above the standard three close-on-exec, so the fresh start inherits no
// socket or pipe of this one. Marking instead of closing keeps this process intact if the exec
// fails.
void close_descriptors_on_exec()
{
#ifdef SYS_close_range
    // close_range with CLOSE_RANGE_CLOEXEC marks descriptors 3 and above in one call. If that call
    // fails, the loop below marks them one by one, up to the open-file limit and at most 65536.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < limit && fd < 65536; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

Result<std::vector<std::string>> current_process_arguments()
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("The program's arguments cannot be read.");
    std::string bytes;
    char buffer[4096];
    // Reads until end of file or an error. Arguments are NUL-separated: "prog\0-v\0" gives "prog"
    // and "-v".
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        std::string::size_type end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty()) return fail("The program's arguments cannot be read.");
    return arguments;
}

Result<std::filesystem::path> current_program_file()
{
    std::error_code error;
    std::string target = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return fail("The program file cannot be found: " + error.message() + ".");
    constexpr std::string_view replaced = " (deleted)";
    // Linux appends " (deleted)" to this link once the program file has been removed or replaced,
    // as happens when an update installs over it.
    if (target.ends_with(replaced)) target.resize(target.size() - replaced.size());
    return std::filesystem::path(target);
}

Result<std::filesystem::path> startup_program_file()
{
    // The static local keeps the first call's result for the life of the process, so calling this
    // early records the path before an update replaces the file.
    static const Result<std::filesystem::path> at_start = current_program_file();
    return at_start;
}

Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    close_descriptors_on_exec();
    // execv returns only on failure, leaving errno for the message; the descriptors marked above
    // then stay open in this process.
    execv(program.c_str(), argv.data());
    return fail("The program could not be started again: " + std::string(std::strerror(errno)) + ".");
}

} // namespace tovan
