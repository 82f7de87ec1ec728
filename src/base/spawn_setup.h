#pragma once

// The posix_spawn set-up shared by everything here that starts a child process.

#include <spawn.h>

namespace tovan {

// Frees the posix_spawn objects on every path out of a spawn.
class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Ignored signals and the signal mask survive exec; a child must not start with SIGTERM
// blocked or SIGPIPE ignored just because some thread here arranged that for itself. Answers 0
// or the error number.
int reset_signals(posix_spawnattr_t& attributes);

} // namespace tovan
