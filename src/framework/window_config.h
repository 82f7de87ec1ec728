#pragma once

// The description of one window and its web view, as the application's configuration lists it
// or as code builds it. Sizes and positions are logical points.

#include <optional>
#include <string>
#include <string_view>

#include "framework/geometry.h"

namespace tovan {

enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct WindowConfig {
    std::string label = "main";
    // False keeps the application from opening the window at start; code builds it later.
    bool create = true;
    // A path among the built-in pages ("index.html") or an absolute URL ("http://...",
    // "about:blank").
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<LogicalPosition> position;
    bool center = false;
    // The window and its web view draw no background of their own; the page's shows.
    bool transparent = false;
    bool decorations = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool shadow = true;
    bool visible = true;
    // Take the focus when created.
    bool focus = true;
    bool drag_drop_enabled = true;
    BackgroundThrottling background_throttling = BackgroundThrottling::Suspend;
    // The label of a window whose web engine process this window's web view shares, so that the
    // window adds no process of its own; empty, or a window that does not exist, for a process
    // of its own.
    std::string web_process_of;
};

// The address a web view loads for a configured URL: absolute URLs stay as they are, anything
// else is a path among the built-in pages on the asset origin ("tovan://localhost/index.html").
std::string resolve_window_url(std::string_view url);

} // namespace tovan
