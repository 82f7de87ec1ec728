/*
 * Shows the main window and tells its page through a global whether the window is hidden; failed
 * window requests are dropped.
 */
#include "shell/main_window.h"

#include <string>

#include "framework/window.h"
#include "shell/window_labels.h"

namespace tovan {

void show_main_window(const AppHandle& app)
{
    if (auto main = app.get_window(main_window_label)) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
    }
    // Runs even without a main window, when it does nothing.
    report_main_hidden(app, false);
}

void report_main_hidden(const AppHandle& app, bool hidden)
{
    if (auto main = app.get_window(main_window_label))
        (void)main->eval(std::string("window.tovanDesktopHidden=") + (hidden ? "true" : "false"));
}

} // namespace tovan
