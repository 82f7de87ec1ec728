#include "platform/system_tool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/thread.h"
#include "base/spawn_setup.h"

namespace tovan {
namespace {

// Descriptors opened without close-on-exec elsewhere in the program stay here.
int close_other_descriptors(SpawnSetup& setup)
{
    return posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
}

} // namespace

Result<pid_t> start_detached_tool(const std::string& program, const std::vector<std::string>& arguments)
{
    SpawnSetup setup;
    if (int error = reset_signals(setup.attributes)) return fail(os_error_text(error));
    if (int error = close_other_descriptors(setup)) return fail(os_error_text(error));

    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
        return fail(os_error_text(error));

    // Without the reaper the child would stay a zombie until this process ends; that is the
    // only cost, so a reaper that cannot start is not an error of the start itself.
    (void)spawn_detached_thread("tool-reaper", [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    });
    return pid;
}

} // namespace tovan
