#pragma once

// The panel as the shell's event handlers and launch actions reach it. Both requests may be
// made from any thread; a build or a test without a panel simply has none to show or hide.

#include "framework/app_handle.h"

namespace tovan {

class PanelControl {
public:
    virtual ~PanelControl() = default;

    // Opens the panel without an anchor, or hides it when it is visible.
    virtual void toggle(const AppHandle& app) = 0;
    // Hides the panel window when it exists.
    virtual void hide(const AppHandle& app) = 0;
};

} // namespace tovan
