#pragma once

// The steps of the program's start that come before the application exists: choosing the
// Studio port, recording a desktop action given on the command line, and the single-instance
// hand-over. They need no window system, so a small program can run them alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "main/single_instance.h"
#include "base/host_context.h"

namespace tovan {

// The port rule applied to QMP_FLAG_LOCAL_DESKTOP_SHELL and QMP_DESKTOP_SHELL_PORT. A refusal
// is dropped here and gives the shared port: the Studio start applies the rule again and shows
// the refusal to the user.
std::uint16_t startup_studio_port(const HostContext& host);

struct InstanceStart {
    // The desktop-action file of this user's instance on the port; empty when the folder for it
    // could not be trusted.
    std::filesystem::path action_file;
    // A running instance took over; this start ends with status 0.
    bool handed_over = false;
    // This start listens for later starts; none when it could neither hand over nor listen.
    std::optional<InstanceRequests> requests;
};

// Writes the first valid "--tovan-action=" word of `arguments` (the program path included) to
// the desktop-action file, then hands over to the instance running for this user and port, or
// becomes it. Failures to write the file or to listen are not reported. When the folder for the
// socket and the file cannot be trusted, that is logged and the start neither writes, hands
// over nor listens: it runs on its own.
InstanceStart start_single_instance(const std::vector<std::string>& arguments, const HostContext& host,
                                    std::string_view identifier, std::uint16_t port, Clock& clock);

} // namespace tovan
