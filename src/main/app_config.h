#pragma once

// The compiled-in configuration. The shell reads no configuration file: the application's
// name, version and identifier, its one window entry, the policy of the built-in pages, the
// updater settings, the command permissions and the default window icon are constants,
// assembled into the application context once at start-up.

#include "framework/context.h"

#include <string>
#include <string_view>

namespace tovan {

// Sent with the built-in pages only; the framework adds the splash script's hash to its
// script-src. Studio pages are never given a policy by the shell.
inline constexpr std::string_view BUILT_IN_PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The compiled-in version as a semantic version's text. A build whose version does not parse is
// broken, and this then ends the process.
std::string compiled_version();

// The application context for the framework's application builder, with `assets` as its
// built-in pages. Nothing is read from disk. The compiled-in version must parse as a semantic
// version; a build where it does not is broken, and this then ends the process.
AppContext build_app_context(EmbeddedAssetTable assets);

} // namespace tovan
