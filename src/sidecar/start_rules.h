#pragma once

// The rules and sentences of the Studio start that need no running application: which port the
// shell uses, and the texts that tell the user why a start failed. Pure functions, apart from
// read_studio_log_tail, which reads the Studio log; all may run on any thread.

#include "base/process.h"
#include "base/result.h"
#include "base/host_context.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovan {

// The two variables that choose the port. Unset or not valid UTF-8 counts as absent. A port
// text that is not blank stands in for a missing flag "1".
struct StudioPortInputs {
    std::optional<std::string> flag;      // QMP_FLAG_LOCAL_DESKTOP_SHELL
    std::optional<std::string> port_text; // QMP_DESKTOP_SHELL_PORT

    static StudioPortInputs from(const HostContext& host = HostContext::current());
    // Local mode: a desktop shell that runs its own Studio on its own port.
    bool local_mode() const { return flag == "1"; }
};

// The shared port 4317 unless the flag is exactly "1"; then the port text, trimmed, must be a
// port from 1 to 65535 other than 4317. A refusal is the sentence for the user.
Result<std::uint16_t> choose_studio_port(const std::optional<std::string>& flag,
                                         const std::optional<std::string>& port_text);
inline Result<std::uint16_t> choose_studio_port(const StudioPortInputs& inputs)
{
    return choose_studio_port(inputs.flag, inputs.port_text);
}

// Another program answers on the port: verified when it proved itself as this user's Studio.
std::string port_conflict_message(std::uint16_t port, bool verified);

// The Studio started but did not prove itself within the 90 s of the start.
std::string not_ready_in_time_message(std::uint16_t port);

// The Studio child ended before it proved itself.
std::string stopped_while_starting_message(const ExitStatus& status);

// " Log: <path>." for a known log path.
std::optional<std::string> studio_log_hint(const std::optional<std::filesystem::path>& log_path);

// The last 12 lines of the log's last 64 KiB (a line cut by that window is left out). None
// without a log path; the empty text when the log cannot be read.
std::optional<std::string> read_studio_log_tail(const std::optional<std::filesystem::path>& log_path);

// A failure of the started child as shown to the user: the sentence, the log hint, and after a
// blank line the last lines of the log when there are any.
std::string with_log_details(const std::string& sentence, const std::optional<std::filesystem::path>& log_path);

} // namespace tovan
