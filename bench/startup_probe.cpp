// The shell's start-up: an application on the GTK backend opens its main window on a built-in
// page; when the page-load handler sees the load finish, the line "load-finished" is printed and
// the application exits. bench_startup times it from process start.

#include "bench_app.h"
#include "framework/gtk/gtk_backend.h"

#include <chrono>
#include <cstdio>

int main()
{
    const auto entered = std::chrono::steady_clock::now();
    tovan::Result<std::unique_ptr<tovan::GtkBackend>> backend = tovan::GtkBackend::create();
    if (!backend) {
        std::fprintf(stderr, "startup_probe: %s\n", backend.error().c_str());
        return 1;
    }
    tovan::AppContext context = tovan::bench::bench_context();
    tovan::WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "startup/index.html";
    main_window.title = "Tovan";
    main_window.width = 1440;
    main_window.height = 900;
    context.config.windows.push_back(main_window);
    tovan::AppBuilder builder;
    builder.on_page_load([entered](const tovan::Window& window, const tovan::PageLoadEvent& event) {
        if (event.phase != tovan::PageLoadPhase::Finished) return;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count();
        std::printf("load-finished %.1f ms after main\n", ms);
        std::fflush(stdout);
        window.app().exit(0);
    });
    tovan::Result<tovan::App> app = builder.build(std::move(context), std::move(backend).value());
    if (!app) {
        std::fprintf(stderr, "startup_probe: %s\n", app.error().c_str());
        return 1;
    }
    tovan::Result<int> code = app->run([](const tovan::AppHandle&, const tovan::RunEvent&) {});
    return code ? *code : 1;
}
