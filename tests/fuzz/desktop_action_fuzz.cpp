// The readers of desktop actions, on any bytes: the word, the program's arguments (the input
// split at NUL bytes) and the action file a start leaves for the running instance.
//
// A word names an action only when it is exactly that action's word. An argument list gives
// the action of its first argument that is "--tovan-action=" and an action word with white
// space around it. A fresh action file of this user's gives the action its trimmed text names,
// if it is valid UTF-8 and at most 4096 bytes, and is gone afterwards whatever it held. An
// action written and taken again comes back as it was.

#include "main/desktop_action.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tovan::DesktopAction;
using tovan::fuzz::printable;

constexpr std::array<DesktopAction, 3> actions = {DesktopAction::NewThread, DesktopAction::Quick,
                                                  DesktopAction::Decisions};
constexpr std::string_view prefix = "--tovan-action=";
constexpr std::size_t file_max_bytes = 4096;

const std::filesystem::path& action_file()
{
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "tovan-fuzz-action-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::filesystem::path(folder) / "tovan.4317.action";
    }();
    return path;
}

std::optional<DesktopAction> action_named(std::string_view word)
{
    for (DesktopAction action : actions) {
        if (tovan::desktop_action_word(action) == word) return action;
    }
    return std::nullopt;
}

void check_word(std::string_view word)
{
    auto action = tovan::desktop_action_from_word(word);
    FUZZ_CHECK(action == action_named(word), "word " + printable(word));
    if (action) FUZZ_CHECK(tovan::desktop_action_word(*action) == word, "word " + printable(word));
}

void check_arguments(std::string_view input)
{
    std::vector<std::string> arguments;
    for (std::string_view part : tovan::fuzz::split(input, '\0')) arguments.emplace_back(part);
    std::optional<DesktopAction> expected;
    for (const std::string& argument : arguments) {
        if (!argument.starts_with(prefix)) continue;
        expected = action_named(tovan::trim_white_space(std::string_view(argument).substr(prefix.size())));
        if (expected) break;
    }
    FUZZ_CHECK(tovan::find_desktop_action_argument(arguments) == expected, "arguments " + printable(input));
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // A fresh file each time: rewriting one in place makes some file systems flush it on close.
    std::filesystem::remove(path);
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write " + path.string());
    FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), file) == content.size(), path.string());
    FUZZ_CHECK(std::fclose(file) == 0, path.string());
}

void check_file(std::string_view content)
{
    const auto& path = action_file();
    write_file(path, content);
    auto taken = tovan::take_desktop_action(path, std::chrono::system_clock::now());
    std::optional<DesktopAction> expected;
    if (tovan::is_valid_utf8(content) && content.size() <= file_max_bytes)
        expected = action_named(tovan::trim_white_space(content));
    FUZZ_CHECK(taken == expected, "file holding " + printable(content));
    struct stat info {};
    FUZZ_CHECK(::lstat(path.c_str(), &info) != 0, "the action file is still there after holding " + printable(content));
}

// An action written by a start is taken as it was written, and only once. Writing flushes the
// file to disk, so this runs once rather than for every input.
void check_written_actions()
{
    const auto& path = action_file();
    for (DesktopAction written : actions) {
        FUZZ_CHECK(tovan::write_desktop_action(path, written).ok(), "cannot write the action file");
        FUZZ_CHECK(tovan::take_desktop_action(path, std::chrono::system_clock::now()) == written, "written action");
        FUZZ_CHECK(!tovan::take_desktop_action(path, std::chrono::system_clock::now()), "action taken twice");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool written_actions_checked = (check_written_actions(), true);
    (void)written_actions_checked;
    std::string_view input = tovan::fuzz::as_text(data, size);
    check_word(input);
    check_arguments(input);
    check_file(input);
    return 0;
}
