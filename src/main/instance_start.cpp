/*
 * Runs the start steps that come before the application exists: the Studio port choice, and the
 * single-instance claim. The claim first writes any command-line desktop action into the instance
 * folder, then hands over to a running instance or starts listening itself.
 */
#include "main/instance_start.h"

#include "base/log.h"
#include "main/desktop_action.h"
#include "sidecar/start_rules.h"
#include "sidecar/studio_identity.h"

namespace tovan {

std::uint16_t startup_studio_port(const HostContext& host)
{
    // An empty choice, a refusal included, falls back to SHARED_STUDIO_PORT.
    return choose_studio_port(StudioPortInputs::from(host)).value_or(SHARED_STUDIO_PORT);
}

InstanceStart start_single_instance(const std::vector<std::string>& arguments, const HostContext& host,
                                    std::string_view identifier, std::uint16_t port, Clock& clock)
{
    InstanceStart start;
    auto folder = instance_folder(temporary_folder(host), identifier);
    // The default InstanceStart: empty action file, not handed over, no requests.
    if (!folder) {
        log_line(LogLevel::Warning, log_prefix::shell, "single-instance hand-over is off: " + folder.error());
        return start;
    }
    start.action_file = desktop_action_file_path(*folder, identifier, port);
    // Written before the claim, so the file holds the action by the time a running instance is
    // told of this start.
    if (auto action = find_desktop_action_argument(arguments)) (void)write_desktop_action(start.action_file, *action);

    auto socket_path = instance_socket_path(*folder, identifier, clean_user_name(host), port);
    InstanceClaim claim = claim_single_instance(socket_path, clock);
    start.handed_over = claim.handed_over;
    start.requests = std::move(claim.requests);
    return start;
}

} // namespace tovan
