#include "platform/system_tool.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/runtime.h"

namespace tovan {
namespace {

// Frees the posix_spawn objects on every path out.
struct SpawnSetup {
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// A tool must not inherit a blocked or ignored signal that some thread here arranged for itself.
int prepare(SpawnSetup& setup)
{
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (int error = posix_spawnattr_setsigmask(&setup.attributes, &empty))
        return error;
    if (int error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults))
        return error;
    if (int error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        return error;
    // Descriptors opened without close-on-exec elsewhere in the program stay here.
    return posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
}

std::string error_text(int error)
{
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

} // namespace

Result<pid_t> start_detached_tool(const std::string& program, const std::vector<std::string>& arguments)
{
    SpawnSetup setup;
    if (int error = prepare(setup))
        return fail(error_text(error));

    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
        return fail(error_text(error));

    // Without the reaper the child would stay a zombie until this process ends; that is the
    // only cost, so a reaper that cannot start is not an error of the start itself.
    (void)spawn_detached_thread("tool-reaper", [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
    return pid;
}

} // namespace tovan
