#pragma once

// The shell's main window on the splash page, built in the test's own process on the GTK
// backend with the program's context and menu, so that a test can talk to the page in the
// real engine.

#include "../framework/gtk/gtk_test_support.h"
#include "shown_window.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"

#include <optional>
#include <string>
#include <vector>

namespace tovan::e2e {

class SplashApp {
public:
    // Builds the application and its main window at `size` (the configured size without one),
    // and waits until the page has loaded.
    Status open(std::optional<PhysicalSize> size = std::nullopt);
    ~SplashApp();

    // Runs `body` as an async function in the page (see test::call_in_page).
    Result<nlohmann::json> run(const std::string& body, const std::map<std::string, std::string>& arguments = {});
    // Calls window.tovanStatus exactly as the shell does, through the window's script API.
    Status report(const std::string& message, bool is_error);
    // The addresses of the finished loads of the main window, oldest first.
    const std::vector<std::string>& loads() const { return m_loads; }
    bool wait_for_loads(std::size_t count);
    // Where the desktop shows the main window.
    std::optional<ShownWindow> shown_window() const;
    std::optional<Window> main_window() const;

private:
    std::optional<App> m_app;
    GtkBackend* m_backend = nullptr;
    std::string m_title;
    std::vector<std::string> m_loads;
};

} // namespace tovan::e2e
