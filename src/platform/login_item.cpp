/*
 * Turns starting the program at login on and off by writing or removing one per-user file: either
 * a property list under Library/LaunchAgents or a desktop entry under the autostart folder. toggle
 * decides the direction from whether that file exists. switch_on checks the program path and
 * refuses to overwrite a file it did not write. switch_off deletes only a file that carries
 * LOGIN_MARKER. Files are opened without following links and judged by type, owner, size and
 * marker. The free functions build the path and the file's text, escaping the program path for XML
 * or for a desktop entry's Exec line.
 */
#include "platform/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Messages returned to the caller; IS_LINK is appended to a path.
constexpr std::string_view NO_HOME = "no home folder";
constexpr std::string_view IS_LINK = " is a link; links are never followed.";
constexpr std::string_view NOT_PLAIN_TEXT = "the program's path isn't plain text";
constexpr std::string_view CONTROL_CHARACTER = "the program's path has a control character";
constexpr std::string_view TRANSLOCATED = "move Tovan to Applications first";
constexpr std::string_view TEMPORARY_PLACE = "Tovan is running from a temporary place";
constexpr std::string_view NOT_OURS = "the login entry isn't one Tovan wrote, so it was left alone";

// Longer files are not ones the program wrote.
constexpr std::size_t ENTRY_SIZE_LIMIT = 64 * 1024;

// A variable counts only when it is set, non-empty and absolute; a relative value is treated as
// unset.
std::optional<std::string> absolute_variable(const HostContext& host, const std::string& name)
{
    std::optional<std::string> value = host.non_empty(name);
    if (!value || !value->starts_with('/')) return std::nullopt;
    return value;
}

// C0 controls (0x00–0x1F), DEL, and C1 controls (0x7F–0x9F).
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The program path to write, or why there is none that may start at login.
Result<std::string> program_to_start(const LoginItemInputs& inputs)
{
    // With no way to learn the program path, ENOENT's text is reported.
    if (!inputs.program_path) return fail(os_error_text(ENOENT));
    Result<std::string> program = inputs.program_path();
    if (!program) return program;
    if (!is_valid_utf8(*program)) return fail(std::string(NOT_PLAIN_TEXT));
    // An absolute APPIMAGE value replaces the running program's path; a relative one is ignored.
    if (std::optional<std::string> image = inputs.host.non_empty("APPIMAGE"); image && image->starts_with('/'))
        program = *image;
    // Every code point is checked, so no control character, such as a newline that would end the
    // Exec line, reaches the file.
    for (char32_t c : decode_utf8(*program)) {
        if (is_control(c)) return fail(std::string(CONTROL_CHARACTER));
    }
    if (program->find("/AppTranslocation/") != std::string::npos) return fail(std::string(TRANSLOCATED));
    // Paths that will not last are refused: any "/.mount_" part, anything under /tmp/, or anything
    // under TMPDIR. TMPDIR=/var/tmp gets a slash added, so /var/tmp/x matches but /var/tmpfiles/x
    // does not.
    bool temporary = program->find("/.mount_") != std::string::npos || program->starts_with("/tmp/");
    if (std::optional<std::string> user_temporary = absolute_variable(inputs.host, "TMPDIR")) {
        std::string folder = *user_temporary;
        if (!folder.ends_with('/')) folder += '/';
        temporary = temporary || program->starts_with(folder);
    }
    if (temporary) return fail(std::string(TEMPORARY_PLACE));
    return program;
}

enum class Entry { Missing, Ours, NotOurs };

// Looks at the file without following a link: only a regular file of this user, of a sensible
// size, that holds the marker is the program's own.
Result<Entry> examine_entry(const fs::path& path)
{
    // O_NOFOLLOW makes a link fail with ELOOP, reported as a link; O_NONBLOCK keeps a FIFO at the
    // path from blocking the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        if (error == ENOENT) return Entry::Missing;
        if (error == ELOOP) return fail(path.string() + std::string(IS_LINK));
        return fail(os_error_text(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    // A file that is not regular, belongs to someone else, or exceeds 64 KiB is NotOurs without
    // being read.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_size > static_cast<off_t>(ENTRY_SIZE_LIMIT))
        return Entry::NotOurs;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error_text(errno));
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, since the file may have grown after fstat.
        if (content.size() > ENTRY_SIZE_LIMIT) return Entry::NotOurs;
    }
    return content.find(LOGIN_MARKER) != std::string::npos ? Entry::Ours : Entry::NotOurs;
}

class FileLoginItem final : public LoginItem {
public:
    FileLoginItem(LoginItemKind kind, LoginItemInputs inputs) : m_kind(kind), m_inputs(std::move(inputs)) {}

    // Any file at the path counts as enabled, whoever wrote it.
    bool enabled(const LoginItemOwner& owner) override
    {
        std::optional<fs::path> path = login_item_path(m_kind, m_inputs.host, owner.identifier);
        return path && path_exists(*path);
    }

    Status toggle(const LoginItemOwner& owner) override
    {
        // A foreign file reads as on, so toggling goes to switch_off, which refuses with NOT_OURS
        // rather than deleting it.
        bool was_on = enabled(owner);
        std::optional<fs::path> path = login_item_path(m_kind, m_inputs.host, owner.identifier);
        if (!path) return fail(std::string(NO_HOME));
        if (path_is_symlink(*path)) return fail(path->string() + std::string(IS_LINK));
        return was_on ? switch_off(*path) : switch_on(*path, owner);
    }

private:
    std::string content(const LoginItemOwner& owner, std::string_view program) const
    {
        return m_kind == LoginItemKind::LaunchAgent ? launch_agent_content(owner.identifier, program)
                                                    : autostart_content(owner.name, program);
    }

    Status switch_on(const fs::path& path, const LoginItemOwner& owner)
    {
        // The program path is checked first, so a temporary or malformed path fails before the
        // disk is touched.
        Result<std::string> program = program_to_start(m_inputs);
        if (!program) return fail(program.error());
        std::string text = content(owner, *program);
        Result<Entry> existing = examine_entry(path);
        if (!existing) return fail(existing.error());
        // Missing or Ours go ahead; the program's own earlier entry is overwritten with the fresh
        // text.
        if (*existing == Entry::NotOurs) return fail(std::string(NOT_OURS));
        std::error_code error;
        // Creates folders such as the autostart folder on first use; folders that already exist
        // are no error.
        fs::create_directories(path.parent_path(), error);
        if (error) return fail(os_error_text(error.value()));
        if (Status written = replace_private_file(path, text); !written) return written;
        return {};
    }

    Status switch_off(const fs::path& path)
    {
        Result<Entry> existing = examine_entry(path);
        if (!existing) return fail(existing.error());
        if (*existing == Entry::Missing) return {};
        if (*existing == Entry::NotOurs) return fail(std::string(NOT_OURS));
        // ENOENT here means the file vanished after it was examined, so the item is off all the
        // same.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
        return {};
    }

    LoginItemKind m_kind;
    LoginItemInputs m_inputs;
};

} // namespace

// A path ending in " (deleted)" is kept as it is if a program file stands under that exact name;
// otherwise the suffix is cut, and the bare path is used if a program file stands there. Example:
// "/opt/t/tovan (deleted)" becomes "/opt/t/tovan" once a new file stands there.
Result<std::string> installed_program_path(std::string_view reported,
                                           const std::function<bool(const std::string&)>& is_program_file)
{
    constexpr std::string_view replaced = " (deleted)";
    std::string path(reported);
    if (!path.ends_with(replaced) || is_program_file(path)) return path;
    path.resize(path.size() - replaced.size());
    if (is_program_file(path)) return path;
    return fail("the program's file " + path + " was removed while Tovan ran, and no program stands there now");
}

// Example: identifier "com.example.app", HOME=/home/u, no XDG_CONFIG_HOME:
// /home/u/.config/autostart/com.example.app.login.desktop, or
// /home/u/Library/LaunchAgents/com.example.app.login.plist for a LaunchAgent.
std::optional<fs::path> login_item_path(LoginItemKind kind, const HostContext& host, std::string_view identifier)
{
    std::string file = std::string(identifier) + ".login";
    std::optional<std::string> home = host.non_empty("HOME");
    if (kind == LoginItemKind::LaunchAgent) {
        if (!home) return std::nullopt;
        return fs::path(*home) / "Library" / "LaunchAgents" / (file + ".plist");
    }
    std::optional<fs::path> config;
    if (std::optional<std::string> folder = absolute_variable(host, "XDG_CONFIG_HOME"))
        config = *folder;
    else if (home)
        config = fs::path(*home) / ".config";
    if (!config) return std::nullopt;
    return *config / "autostart" / (file + ".desktop");
}

std::string xml_escape(std::string_view text)
{
    std::string out(text);
    // The search resumes past the inserted text, so the "&" of a new entity is not matched again.
    auto replace_all = [&out](std::string_view from, std::string_view to) {
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    };
    // Ampersands go first; otherwise the entities added after them would be escaped a second time.
    replace_all("&", "&amp;");
    replace_all("<", "&lt;");
    replace_all(">", "&gt;");
    replace_all("\"", "&quot;");
    replace_all("'", "&apos;");
    return out;
}

std::string desktop_exec_argument(std::string_view argument)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (quote) quoted += '"';
    // The string-value rule comes on top: every backslash is written doubled.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string launch_agent_content(std::string_view identifier, std::string_view program)
{
    // The marker is the second program argument; it is also what examine_entry looks for.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key>\n"
           "  <string>" +
           xml_escape(identifier) +
           ".login</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>\n"
           "    <string>" +
           xml_escape(program) +
           "</string>\n"
           "    <string>" +
           std::string(LOGIN_MARKER) +
           "</string>\n"
           "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "</dict>\n"
           "</plist>\n";
}

std::string autostart_content(std::string_view name, std::string_view program)
{
    // The Exec line is the quoted program followed by LOGIN_MARKER, which examine_entry looks for.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(name) +
           "\n"
           "Exec=" +
           desktop_exec_argument(program) + " " + std::string(LOGIN_MARKER) +
           "\n"
           "Terminal=false\n";
}

std::shared_ptr<LoginItem> make_login_item(LoginItemKind kind, LoginItemInputs inputs)
{
    return std::make_shared<FileLoginItem>(kind, std::move(inputs));
}

} // namespace tovan
