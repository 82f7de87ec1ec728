#include "main/desktop_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace tovan {

namespace {

constexpr std::string_view action_argument_prefix = "--tovan-action=";
// A file written longer ago than this belongs to a start that nobody took over.
constexpr std::chrono::seconds action_file_lifetime{30};
// The file holds one word; anything much larger was not written by a start of the program.
constexpr std::size_t action_file_max_bytes = 4096;

// The modification time of a regular file of this user's; none for anything else, which
// another user may have planted.
std::optional<WallTime> modification_time(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

std::optional<std::string> read_small(int fd)
{
    std::string content;
    char buffer[512];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > action_file_max_bytes) return std::nullopt;
    }
    if (!is_valid_utf8(content)) return std::nullopt;
    return content;
}

bool is_fresh(std::optional<WallTime> written, WallTime now)
{
    if (!written || *written > now) return false;
    return now - *written <= action_file_lifetime;
}

} // namespace

std::string_view desktop_action_word(DesktopAction action)
{
    switch (action) {
    case DesktopAction::NewThread:
        return "new-thread";
    case DesktopAction::Quick:
        return "quick";
    case DesktopAction::Decisions:
        return "decisions";
    }
    return "new-thread";
}

std::optional<DesktopAction> desktop_action_from_word(std::string_view word)
{
    for (auto action : {DesktopAction::NewThread, DesktopAction::Quick, DesktopAction::Decisions}) {
        if (word == desktop_action_word(action)) return action;
    }
    return std::nullopt;
}

std::filesystem::path desktop_action_file_path(const std::filesystem::path& folder, std::string_view identifier,
                                               std::uint16_t port)
{
    return folder / (std::string(identifier) + "." + std::to_string(port) + ".action");
}

std::optional<DesktopAction> find_desktop_action_argument(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        std::string_view text(argument);
        if (!text.starts_with(action_argument_prefix)) continue;
        if (auto action = desktop_action_from_word(trim_white_space(text.substr(action_argument_prefix.size()))))
            return action;
    }
    return std::nullopt;
}

Status write_desktop_action(const std::filesystem::path& path, DesktopAction action)
{
    return replace_private_file(path, desktop_action_word(action));
}

std::optional<DesktopAction> take_desktop_action(const std::filesystem::path& path, WallTime now)
{
    // O_NOFOLLOW: in a shared temporary folder a link at this name was planted by someone else.
    // O_NONBLOCK keeps a planted named pipe from holding the reader.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    std::optional<WallTime> written;
    std::optional<std::string> text;
    if (fd) {
        written = modification_time(fd.get());
        if (written) text = read_small(fd.get());
    }
    fd.reset();
    ::unlink(path.c_str());
    if (!is_fresh(written, now) || !text) return std::nullopt;
    return desktop_action_from_word(trim_white_space(*text));
}

} // namespace tovan
