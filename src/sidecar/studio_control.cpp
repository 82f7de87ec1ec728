/*
 * Forwards each StudioControl member to the matching free function of the Studio start, attach,
 * status and stop code; studio_control returns a new forwarding object on every call, and no state
 * is kept between calls.
 */
#include "sidecar/studio.h"

#include <utility>

namespace tovan {
namespace {

class SystemStudioControl final : public StudioControl {
public:
    void register_process(const AppHandle& app) override { app.manage<StudioProcess>(); }
    void start(AppHandle app) override { start_studio(std::move(app)); }
    void stop_on_exit(const AppHandle& app) override { stop_studio_on_exit(app); }
    void replay_status(const AppHandle& app) override { replay_studio_status(app); }
    void show_error(const AppHandle& app, std::string_view message) override
    {
        report_studio_status(app, message, true);
    }
    void attach(const AppHandle& app) override { attach_studio(app); }
    MeetingCaptureState meeting_state(std::uint16_t port) override { return meeting_capture_state(port); }
    bool close_needs_page(std::uint16_t port) override
    {
        MeetingCaptureState state = meeting_capture_state(port);
        // The has_value check is needed because an unreadable reply comes back with recording
        // unknown but in_studio true, which must not keep the close. A reply with recording false
        // and inStudio true still returns true.
        return state.recording.has_value() && state.in_studio;
    }
};

} // namespace

std::shared_ptr<StudioControl> studio_control() { return std::make_shared<SystemStudioControl>(); }

} // namespace tovan
