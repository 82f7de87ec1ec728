// A helper program for the sidecar tests, with two uses:
//
//   sidecar_test_helper record-kill <record file> <argument>...
//       Stands in for the system tool "kill": writes the descriptors it was started with (one
//       line "<number> <target>" each) and then its arguments (one line "arg <argument>" each)
//       into the record file, then runs the real "kill" with the arguments.
//
//   sidecar_test_helper start-studio
//       A shell that starts the Studio through the real start code, on an application built on
//       the fake backend with the process's own environment, waits until the main window is
//       attached, prints "studio <pid>" and then waits to be killed.

#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "sidecar/studio.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tovan;

std::string link_target(const std::string& path)
{
    char buffer[4096];
    auto length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return "?";
    return std::string(buffer, static_cast<std::size_t>(length));
}

int record_kill(int argc, char** argv)
{
    if (argc < 3) return 64;
    std::vector<std::string> lines;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 70;
    int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        lines.push_back(name + " " + link_target("/proc/self/fd/" + name));
    }
    ::closedir(folder);
    for (int i = 3; i < argc; ++i) lines.push_back(std::string("arg ") + argv[i]);

    {
        std::ofstream record(argv[2], std::ios::trunc);
        for (const auto& line : lines) record << line << '\n';
        if (!record) return 70;
    }
    std::vector<char*> arguments{const_cast<char*>("kill")};
    for (int i = 3; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execvp("kill", arguments.data());
    return 127;
}

int start_studio_and_wait()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "1.2.3";
    context.config.identifier = "org.tovan.sidecar-helper";
    context.package_info.name = "Tovan";
    context.package_info.version = "1.2.3";
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend* fake = backend.get();
    auto built = AppBuilder().build(std::move(context), std::move(backend));
    if (!built) return 70;
    if (!built->start([](const AppHandle&, const RunEvent&) {})) return 70;
    AppHandle app = built->handle();
    WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    if (!WindowBuilder(app, main_window).build()) return 70;
    app.manage<StudioProcess>();
    auto first_page_loads = fake->window("main").navigations.size();

    start_studio(app);
    bool attached = fake->pump_until([&] { return fake->window("main").navigations.size() > first_page_loads; },
                                     std::chrono::seconds(60));
    if (!attached) return 1;
    auto pid = app.try_state<StudioProcess>()->with_child(
        [](std::optional<Process>& child) { return child ? child->pid() : -1; });
    std::printf("studio %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "record-kill") == 0) return record_kill(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "start-studio") == 0) return start_studio_and_wait();
    std::fprintf(stderr, "usage: sidecar_test_helper record-kill <record file> <argument>... | start-studio\n");
    return 64;
}
