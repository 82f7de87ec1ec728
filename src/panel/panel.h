#pragma once

// The panel as the shell's event handlers and launch actions reach it. Both requests may be
// made from any thread; a build or a test without a panel simply has none to show or hide.

#include <optional>

#include "framework/app_handle.h"
#include "framework/geometry.h"

namespace tovan {

class PanelControl {
public:
    virtual ~PanelControl() = default;

    // Opens the panel, below or above `anchor` (the menu-bar icon's rectangle) or, without one,
    // at the top right of the pointer's monitor; or hides it when it is visible.
    virtual void toggle(const AppHandle& app, std::optional<Rect> anchor) = 0;
    // Hides the panel window when it exists.
    virtual void hide(const AppHandle& app) = 0;
    // The panel's page has gone with its engine process: hides the panel and drops its window
    // on a later turn of the main loop, so that the next show builds it afresh (in the main
    // window's new process). Main thread.
    virtual void discard(const AppHandle& app) = 0;
};

} // namespace tovan
