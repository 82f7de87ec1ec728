/*
 * Looks for a Node.js runtime and the Studio's entry script, and turns failed searches into one
 * sentence for the user. find_node_runtime takes the ordered paths from node_candidates, runs each
 * one that is a regular file through the search's version runner, and reads the answer with
 * parse_node_version. It stops at the first runtime that is new enough. Too-old runtimes are
 * remembered so the failure sentence can name one. check_dev_entry and find_studio_entry only look
 * at the file system; neither runs anything.
 */
#include "sidecar/runtime_search.h"

#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/product.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

namespace tovan {

namespace fs = std::filesystem;

namespace {

// A decimal number of 32 bits with an optional leading plus sign; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text)
{
    // Only one "+" is removed, so "++5" fails the digit check that follows. That check also
    // rejects "" and leading blanks.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value above 4294967295 gives result_out_of_range. Any leftover text, as in "15-rc", leaves
    // end short of the last character. Both give nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct OlderRuntime {
    fs::path path;
    NodeVersion version;
};

std::string node_needed_prefix()
{
    return "Tovan needs Node.js " + std::to_string(NODE_REQUIRED_MAJOR) + "." + std::to_string(NODE_REQUIRED_MINOR) +
           " or newer";
}

std::string install_hint()
{
    return " Install the current LTS from " + std::string(NODE_DOWNLOAD_PAGE) + " and open Tovan again.";
}

std::string runtime_not_found_sentence(const std::optional<OlderRuntime>& older)
{
    // With an older runtime the sentence reads like "Tovan needs Node.js 22.15 or newer, and
    // /usr/bin/node is 20.11. Install …".
    if (!older) return node_needed_prefix() + " and could not find it." + install_hint();
    return node_needed_prefix() + ", and " + older->path.string() + " is " + std::to_string(older->version.major) +
           "." + std::to_string(older->version.minor) + "." + install_hint();
}

// The last component of a path the way a path library names it: empty and "." components are
// ignored, and a path that ends in ".." has none.
std::string_view last_component(std::string_view path)
{
    // Example: "/a//b/main.js/." gives "main.js". "/a/main.js/.." gives "". "/a/../main.js" still
    // gives "main.js", because ".." counts only as the last component.
    std::string_view last;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto component = path.substr(0, slash);
        if (!component.empty() && component != ".") last = component;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return last == ".." ? std::string_view() : last;
}

} // namespace

std::optional<std::string> run_node_version(const fs::path& program, std::chrono::milliseconds time_limit)
{
    // No version text is anywhere near this long.
    constexpr std::size_t output_cap = 64 * 1024;
    ProcessOptions options;
    // The candidate is a file that was found, never a name to look up in PATH.
    options.program = program.native().find('/') == std::string::npos ? "./" + program.native() : program.native();
    options.arguments = {"--version"};
    Result<CapturedRun> run = run_captured(std::move(options), time_limit, output_cap);
    // A start failure, a time-out or a non-success exit status all give nullopt. Standard output
    // is returned undecoded, whatever its contents.
    if (!run || !run->status.success()) return std::nullopt;
    return std::move(run->output);
}

bool NodeVersion::is_new_enough() const
{
    // Example: 22.15 and 23.0 pass, 22.14 does not.
    return major > NODE_REQUIRED_MAJOR || (major == NODE_REQUIRED_MAJOR && minor >= NODE_REQUIRED_MINOR);
}

std::optional<NodeVersion> parse_node_version(std::string_view output)
{
    // Example: " v22.15.1\n" is trimmed and loses its "v", giving "22.15.1". The major is "22" and
    // the minor is "15" from "15.1". "v23" gives 23.0, but "22." fails because its minor text is
    // empty.
    auto text = trim_white_space(output);
    while (text.starts_with('v')) text.remove_prefix(1);
    auto first_dot = text.find('.');
    auto major = parse_u32(text.substr(0, first_dot));
    std::optional<std::uint32_t> minor = 0;
    if (first_dot != std::string_view::npos) {
        auto rest = text.substr(first_dot + 1);
        minor = parse_u32(rest.substr(0, rest.find('.')));
    }
    if (!major || !minor) return std::nullopt;
    return NodeVersion{*major, *minor};
}

std::vector<fs::path> node_candidates(const std::optional<fs::path>& executable_folder, const NodeSearch& search)
{
    std::vector<fs::path> candidates;
    // Duplicates are not removed. A folder in PATH that is also a system folder is run twice.
    if (auto given = search.host.non_empty("QMP_NODE")) candidates.emplace_back(*given);
    if (executable_folder) candidates.push_back(*executable_folder / "tovan-node");
    if (auto path = search.host.variable("PATH")) {
        std::string_view entries = *path;
        while (true) {
            // Example: "/usr/bin::/bin:" yields "/usr/bin/node" and "/bin/node". The empty middle
            // entry and the empty entry after the trailing colon add nothing.
            auto colon = entries.find(':');
            auto entry = entries.substr(0, colon);
            // An empty entry would otherwise mean the current folder; it is skipped on purpose.
            if (!entry.empty()) candidates.push_back(fs::path(entry) / "node");
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : search.system_folders) candidates.push_back(folder / "node");
    return candidates;
}

Result<fs::path> find_node_runtime(const std::optional<fs::path>& executable_folder, const NodeSearch& search)
{
    std::optional<OlderRuntime> older;
    for (const auto& candidate : node_candidates(executable_folder, search)) {
        if (!path_is_regular_file(candidate)) continue;
        auto output = search.run_version(candidate, search.version_time_limit);
        // A candidate whose runner fails and one whose output has no readable version are both
        // skipped silently. Only a runtime that is too old is recorded.
        if (!output) continue;
        auto version = parse_node_version(decode_utf8_lossy(*output));
        if (!version) continue;
        if (version->is_new_enough()) return candidate;
        // Each too-old runtime replaces the previous one, so the sentence names the last one in
        // candidate order.
        older = OlderRuntime{candidate, *version};
    }
    return fail(runtime_not_found_sentence(older));
}

Result<fs::path> check_dev_entry(std::string_view value)
{
    if (!value.starts_with('/')) {
        return fail("QMP_DESKTOP_DEV_ENTRY must be an absolute path. Nothing was started.");
    }
    auto name = last_component(value);
    if (name != "main.js" && name != "cli.js") {
        return fail("QMP_DESKTOP_DEV_ENTRY must be the unpacked main.js or cli.js. Nothing was started.");
    }
    std::error_code error;
    // symlink_status does not follow links, so a link to a real main.js is seen as a link and
    // refused below.
    auto status = fs::symlink_status(fs::path(value), error);
    // An error while reading the status is reported the same way as a missing file.
    if (error || status.type() == fs::file_type::not_found) {
        return fail("QMP_DESKTOP_DEV_ENTRY was not found. Nothing was started.");
    }
    if (status.type() == fs::file_type::symlink) {
        return fail("QMP_DESKTOP_DEV_ENTRY must be a regular file, not a link. Nothing was started.");
    }
    if (status.type() != fs::file_type::regular) {
        return fail("QMP_DESKTOP_DEV_ENTRY must be a file. Nothing was started.");
    }
    return fs::path(value);
}

Result<fs::path> find_studio_entry(const std::optional<fs::path>& runtime_folder,
                                   const std::optional<fs::path>& resource_folder)
{
    std::vector<fs::path> candidates;
    if (runtime_folder) candidates.push_back(*runtime_folder / "tovan-protected.mjs");
    if (resource_folder) candidates.push_back(*resource_folder / "tovan" / "tovan-protected.mjs");
    for (const auto& entry : candidates) {
        // The manifest must sit in the same folder as the script. A runtime folder without it
        // falls through to the resource folder.
        if (path_is_regular_file(entry) && path_is_regular_file(entry.parent_path() / "tovan-manifest.json"))
            return entry;
    }
    // Also reached when neither folder is given.
    return fail("This copy of Tovan is missing its Studio files. Reinstall Tovan from " +
                std::string(PRODUCT_DOWNLOAD_PAGE));
}

} // namespace tovan
