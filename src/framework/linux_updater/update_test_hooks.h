#pragma once

// Redirecting the updater to a local server, for the end-to-end tests and a person trying updates
// against a local server. Only builds configured with TOVAN_UPDATE_TEST_HOOKS (the debug and
// sanitizer presets) read these variables; in a release build they do nothing, so no variable can
// turn a release's verification off or send it to another server.
//
//   TOVAN_TEST_UPDATE_ENDPOINT    the manifest's https URL, in place of the product's
//   TOVAN_TEST_UPDATE_PUBLIC_KEY  the minisign public-key file as base64 text, in place of the product's
//   TOVAN_TEST_UPDATE_CA_FILE     a PEM certificate authority trusted in place of the system's store

#include <filesystem>
#include <optional>
#include <string>

namespace tovan {

struct UpdateTestHooks {
    std::optional<std::string> endpoint;
    std::optional<std::string> public_key;
    std::optional<std::filesystem::path> ca_file;
};

// The hooks this process was started with; always empty unless the build carries them. Read it
// on the main thread before other threads start.
UpdateTestHooks read_update_test_hooks();

} // namespace tovan
