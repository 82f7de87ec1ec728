#pragma once

// The application's appearance as the desktop reports it, for diagnostics. Changing the
// appearance is the framework's window theme operation; this only describes the outcome.
//
// Main thread only: the desktop's appearance settings belong to its event loop.

#include <optional>
#include <string>

#include "base/result.h"

namespace tovan {

struct AppAppearance {
    // The appearance the application itself asked for; none when it follows the desktop.
    std::optional<std::string> requested;
    // The appearance the application is drawn with; none when the desktop does not say.
    std::optional<std::string> drawn;
};

class Appearance {
public:
    virtual ~Appearance() = default;

    // Fails with a short phrase ("no display") when there is no desktop to ask.
    virtual Result<AppAppearance> current() = 0;
};

} // namespace tovan
