#pragma once

// Finding what the Studio start needs: a Node.js runtime that is new enough and the Studio's
// entry script. Every failure is one sentence for the user, shown on the splash page. The
// searches block (the runtime search runs each candidate with "--version", for up to 10 s each),
// so they run on the Studio start thread, never on the main thread.

#include "base/result.h"
#include "base/host_context.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

inline constexpr std::uint32_t NODE_REQUIRED_MAJOR = 22;
inline constexpr std::uint32_t NODE_REQUIRED_MINOR = 15;

struct NodeVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;

    bool is_new_enough() const;
    bool operator==(const NodeVersion&) const = default;
};

// Reads the output of "node --version": white space trimmed, leading "v" characters removed,
// the major before the first ".", the minor up to the second "." (0 without any "."). Both must
// be decimal numbers of 32 bits, a leading "+" allowed. Anything else gives nullopt.
std::optional<NodeVersion> parse_node_version(std::string_view output);

// How long a candidate may take to answer "--version". A broken wrapper script or a program
// waiting on something would otherwise hold the Studio start for ever.
inline constexpr std::chrono::milliseconds NODE_VERSION_TIME_LIMIT = std::chrono::seconds(10);

// Runs a candidate with the single argument "--version", standard input and error connected to
// nothing, and answers its standard output when it started and exited with success within the
// time limit. A candidate still running at the limit is killed with SIGKILL and reaped.
using VersionRunner = std::function<std::optional<std::string>(const std::filesystem::path& program,
                                                               std::chrono::milliseconds time_limit)>;
std::optional<std::string> run_node_version(const std::filesystem::path& program,
                                            std::chrono::milliseconds time_limit = NODE_VERSION_TIME_LIMIT);

struct NodeSearch {
    HostContext host = HostContext::current();
    // The fixed folders searched after PATH, each joined with "node".
    std::vector<std::filesystem::path> system_folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    // A candidate that has not answered "--version" within this time is skipped.
    std::chrono::milliseconds version_time_limit = NODE_VERSION_TIME_LIMIT;
    VersionRunner run_version = run_node_version;
};

// The places a runtime is looked for, in order: QMP_NODE as given, "tovan-node" beside the
// running executable, "node" in each non-empty PATH entry, then "node" in each system folder.
std::vector<std::filesystem::path> node_candidates(const std::optional<std::filesystem::path>& executable_folder,
                                                   const NodeSearch& search);

// The first candidate that is a regular file and reports version 22.15 or newer, or the
// sentence that says what was found instead. A candidate that fails or hangs is skipped.
Result<std::filesystem::path> find_node_runtime(const std::optional<std::filesystem::path>& executable_folder,
                                                const NodeSearch& search = {});

// Checks the development entry given by QMP_DESKTOP_DEV_ENTRY: an absolute path to a regular
// file (not a link) named main.js or cli.js. Answers the path as given, or a refusal.
Result<std::filesystem::path> check_dev_entry(std::string_view value);

// The Studio's entry script "tovan-protected.mjs", looked for in the runtime folder
// (QMP_DESKTOP_RUNTIME) and then in "tovan" of the application's resources; it counts only
// with a "tovan-manifest.json" beside it.
Result<std::filesystem::path> find_studio_entry(const std::optional<std::filesystem::path>& runtime_folder,
                                                const std::optional<std::filesystem::path>& resource_folder);

} // namespace tovan
