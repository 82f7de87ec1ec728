// Restarts itself once through the GTK backend, then reports how the fresh start looks: its
// arguments, whether a descriptor of the first start survived, and which program file runs.

#include "framework/gtk/gtk_backend.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

int first_start()
{
    setenv("TOVAN_RESTART_ROUND", "2", 1);
    // A descriptor without close-on-exec, as a library might leave one.
    int inherited = dup(STDERR_FILENO);
    setenv("TOVAN_RESTART_FD", std::to_string(inherited).c_str(), 1);
    if (std::getenv("TOVAN_RESTART_REPLACE")) {
        // An update puts a new file where the program was.
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        std::filesystem::path fresh = self.string() + ".new";
        std::filesystem::copy_file(self, fresh, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(fresh, self);
    }
    auto backend = tovan::GtkBackend::create();
    if (!backend) {
        std::printf("no backend: %s\n", backend.error().c_str());
        return 1;
    }
    (*backend)->restart_process();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* round = std::getenv("TOVAN_RESTART_ROUND");
    if (!round) return first_start();
    for (int i = 0; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
    int inherited = std::atoi(std::getenv("TOVAN_RESTART_FD"));
    std::printf("inherited-open=%d\n", fcntl(inherited, F_GETFD) != -1 ? 1 : 0);
    std::printf("program=%s\n", std::filesystem::read_symlink("/proc/self/exe").c_str());
    return 0;
}
