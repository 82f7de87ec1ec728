#pragma once

// Building and running the application.
//
//   auto built = AppBuilder()
//                    .notifications()
//                    .global_shortcuts(on_shortcut)
//                    .command_handler(dispatch)
//                    .menu(build_menu)
//                    .on_menu_event(on_menu)
//                    .setup(setup)
//                    .build(std::move(context), std::move(backend));
//   Result<int> code = built->run(on_run_event);
//
// The builder and App belong to the main thread: the thread that builds the application is its
// main thread, and the backend's event loop runs on it.

#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/backend.h"
#include "framework/command.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "framework/shortcut.h"
#include "framework/tray.h"
#include "framework/updater.h"
#include "framework/window.h"

namespace tovan {

using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
// The handler may call `event.prevent_close()` on a close request.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using MenuBuilder = std::function<Result<Menu>(const AppHandle&)>;
// Runs once on the main thread when the event loop has started. An error ends the application:
// App::run answers it.
using SetupHook = std::function<Status(const AppHandle&)>;

class App;

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;

    // The facilities, in the order the application registers them.
    AppBuilder& notifications();
    AppBuilder& global_shortcuts(ShortcutHandler handler);
    AppBuilder& updater(std::shared_ptr<UpdaterFacility> facility);

    AppBuilder& command_handler(CommandHandler handler);
    // Called once while the application is built; an error fails the build.
    AppBuilder& menu(MenuBuilder builder);
    AppBuilder& on_menu_event(MenuEventHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_page_load(PageLoadHandler handler);
    AppBuilder& on_window_event(WindowEventHandler handler);

    // Fails when the context is unusable (no identifier, a malformed permission table) or the
    // application menu cannot be built.
    Result<App> build(AppContext context, std::unique_ptr<Backend> backend);

    struct Parts;

private:
    std::unique_ptr<Parts> m_parts;
};

// The built application. Move-only; main thread only.
class App {
public:
    explicit App(std::shared_ptr<AppCore> core);
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Ends the application if it still runs (without the exit event), then releases the
    // backend, the windows, the handlers and the managed values, and stops the task runtime
    // (running tasks may finish). Handles that outlive the App answer `event_loop_stopped_text`,
    // find no state and get every task they spawn refused.
    ~App();

    AppHandle handle() const;

    // Starts the application (windows marked `create`, the setup hook, the ready event), then
    // runs the backend's event loop until the application exits. Answers the exit code, or the
    // setup hook's error.
    Result<int> run(RunEventHandler handler);

    // The start of `run` without entering the event loop, for backends that are driven step by
    // step (the fake backend's pump).
    Status start(RunEventHandler handler);
    // The exit code once the application has exited.
    std::optional<int> exit_code() const;

private:
    std::shared_ptr<AppCore> m_core;
};

} // namespace tovan
