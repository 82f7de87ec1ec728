#pragma once

// The built-in pages: the splash page that the main window opens on while the Studio starts
// ("/index.html", "/splash.js", "/splash.css", "/icon.png" from the folder splash/), compiled
// in at build time. The page shows start-up progress and errors through window.tovanStatus and
// offers "Try again", which reloads it with retry=1 in its query.

#include "framework/assets.h"

namespace tovan {

// The table is generated from splash/ when the program is built; every call answers the same
// constant data.
EmbeddedAssetTable splash_assets();

} // namespace tovan
