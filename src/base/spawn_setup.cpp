/*
 * Wraps the posix_spawn file-action and attribute objects so that destruction frees them, and sets
 * attributes so that a child starts with an empty signal mask and default signal actions.
 */
#include "base/spawn_setup.h"

#include <signal.h>

namespace tovan {

SpawnSetup::SpawnSetup()
{
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
}

SpawnSetup::~SpawnSetup()
{
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

int reset_signals(posix_spawnattr_t& attributes)
{
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SIGKILL and SIGSTOP are left out because their action cannot be changed.
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) sigaddset(&defaults, number);
    if (int error = posix_spawnattr_setsigmask(&attributes, &empty)) return error;
    if (int error = posix_spawnattr_setsigdefault(&attributes, &defaults)) return error;
    return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace tovan
