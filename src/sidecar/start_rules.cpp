/*
 * Chooses the loopback port the Studio listens on and builds the sentences shown when a Studio
 * start fails. The port comes from two environment variables, read through StudioPortInputs::from
 * and decided by choose_studio_port. A local shell must name its own port; everything else uses
 * the shared port. The message builders put the port or exit status into fixed text.
 * with_log_details appends the log path and the log's last 12 lines, which it reads again on every
 * call.
 */
#include "sidecar/start_rules.h"

#include "base/fd.h"
#include "base/text.h"
#include "sidecar/studio_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovan {

namespace {

std::optional<std::string> utf8_variable(const HostContext& host, const char* name)
{
    auto value = host.variable(name);
    // A value that is not valid UTF-8 counts as unset.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_local_port(std::string_view text)
{
    constexpr std::size_t max_digits = 5;
    // Five digits are at most 99999, so the running value cannot overflow 32 bits. Leading zeros
    // are allowed: "08080" gives 8080.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Example: "0", "70000" and the shared Studio port are all refused.
    if (value < 1 || value > 65535 || value == SHARED_STUDIO_PORT) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Reads from `offset` to the end; the empty text on any failure. The descriptor is
// close-on-exec like every other the shell opens, so a child started meanwhile by another thread
// does not inherit it.
std::string read_from(const std::filesystem::path& path, std::uintmax_t offset)
{
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A failure here gives the same empty result as an empty file.
    if (!file) return {};
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return {};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto count = ::read(file.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than cutting the text short.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return {};
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// A line feed ends a line and a carriage return just before it is dropped; text after the last
// line feed is a line of its own.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Example: "a\r\n\nb" gives "a", "" and "b". A final line feed adds no empty line, and ""
        // gives no lines.
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

StudioPortInputs StudioPortInputs::from(const HostContext& host)
{
    StudioPortInputs inputs{utf8_variable(host, "QMP_FLAG_LOCAL_DESKTOP_SHELL"),
                            utf8_variable(host, "QMP_DESKTOP_SHELL_PORT")};
    // A non-blank port without the flag implies the flag "1". A flag that is set, even to "0", is
    // kept, and a blank port implies nothing.
    if (!inputs.flag && inputs.port_text && !trim_white_space(*inputs.port_text).empty()) inputs.flag = "1";
    return inputs;
}

Result<std::uint16_t> choose_studio_port(const std::optional<std::string>& flag,
                                         const std::optional<std::string>& port_text)
{
    // Only exactly "1" selects a local shell. An absent flag, "true" or " 1" gives the shared
    // port, and the port text is then ignored.
    if (flag != "1") return SHARED_STUDIO_PORT;
    auto text = port_text ? trim_white_space(*port_text) : std::string_view();
    if (text.empty()) {
        return fail("A local desktop shell needs QMP_DESKTOP_SHELL_PORT set to a free port other than 4317. "
                    "Nothing was started.");
    }
    if (auto port = parse_local_port(text)) return *port;
    return fail("A local desktop shell needs a port from 1 to 65535 other than 4317, so it does not take the "
                "shared Studio. Nothing was started.");
}

std::string port_conflict_message(std::uint16_t port, bool verified)
{
    auto number = std::to_string(port);
    std::string middle =
        verified ? "Your existing Tovan Studio is already running. Use its existing window, or press Try again to "
                   "verify and attach to it."
                 : "Tovan could not verify the program on this port as your Studio. If you already opened Studio, "
                   "use its existing window. Press Try again to check its identity and attach only if verified.";
    return "Port " + number + " is already in use on 127.0.0.1. " + middle +
           " If this is a Studio you recognize, you can open http://127.0.0.1:" + number +
           "/ in your browser. Leave other programs running; do not kill an unfamiliar process to free the port. "
           "Tovan has not stopped the program using this port.";
}

std::string not_ready_in_time_message(std::uint16_t port)
{
    return "The Tovan Studio did not answer on 127.0.0.1:" + std::to_string(port) + " within 90 seconds.";
}

std::string stopped_while_starting_message(const ExitStatus& status)
{
    // A success status means the Studio exited normally before it answered.
    std::string detail =
        status.success() ? "It closed before it was ready." : "It closed (" + status.to_string() + ").";
    return "The Tovan Studio stopped while starting. " + detail + " Press Try again.";
}

std::optional<std::string> studio_log_hint(const std::optional<std::filesystem::path>& log_path)
{
    if (!log_path) return std::nullopt;
    return " Log: " + log_path->string() + ".";
}

std::optional<std::string> read_studio_log_tail(const std::optional<std::filesystem::path>& log_path)
{
    if (!log_path) return std::nullopt;
    constexpr std::uintmax_t window = 65536;
    constexpr std::size_t line_count = 12;
    std::error_code error;
    auto size = std::filesystem::file_size(*log_path, error);
    // A size that cannot be read counts as 0, so the whole file is still read from the start.
    if (error) size = 0;
    auto bytes = read_from(*log_path, size >= window ? size - window : 0);
    std::string_view text = bytes;
    // When the file is larger than the window, the read starts inside a line, so that partial line
    // is dropped. At exactly 65536 bytes the read starts at offset 0 and nothing is cut. A window
    // with no line feed is kept whole.
    if (size > window) {
        auto first_end = text.find('\n');
        if (first_end != std::string_view::npos) text.remove_prefix(first_end + 1);
    }
    auto decoded = decode_utf8_lossy(text);
    auto lines = split_lines(decoded);
    auto first = lines.size() > line_count ? lines.size() - line_count : 0;
    std::string tail;
    for (auto i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail += lines[i];
    }
    // An unreadable or empty log still answers an empty text rather than nullopt.
    return tail;
}

std::string with_log_details(const std::string& sentence, const std::optional<std::filesystem::path>& log_path)
{
    auto message = sentence;
    if (auto hint = studio_log_hint(log_path)) message += *hint;
    auto tail = read_studio_log_tail(log_path);
    // An empty tail adds nothing, so the message then ends with the log hint.
    if (tail && !tail->empty()) message += "\n\n" + *tail;
    return message;
}

} // namespace tovan
