#include "sidecar/studio.h"

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_field.h"
#include "base/text.h"
#include "base/url.h"
#include "framework/window.h"
#include "shell/callers.h"
#include "shell/window_labels.h"
#include "sidecar/studio_identity.h"

#include <chrono>
#include <string>
#include <utility>

namespace tovan {

namespace {

using namespace std::chrono_literals;

HostContext studio_host(const AppHandle& app)
{
    if (auto state = app.try_state<StudioStart>()) return state->settings.host;
    return HostContext::current();
}

std::string studio_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// A fresh launch token from the Studio, asked for with a proof of the identity key. Any failure
// leaves none; the page then opens without one.
std::optional<std::string> fetch_launch_token(std::uint16_t port, const HostContext& host)
{
    auto data_folder = resolve_data_folder(host);
    if (!data_folder) return std::nullopt;
    auto key = read_studio_key(*data_folder, port);
    if (!key) return std::nullopt;

    auto nonce = make_nonce();
    auto proof = hex_encode(hmac_sha256(*key, "tovan-studio-launch\n" + nonce));
    auto request = http_get_request("/api/identity/launch?nonce=" + nonce + "&proof=" + proof, port);
    if (!request) return std::nullopt;

    // A token reply is a few dozen bytes; one longer than 64 KiB is cut and yields no token.
    constexpr std::size_t reply_cap = 64 * 1024;
    LoopbackRequest exchange{port,   std::move(*request), 2000ms,
                             5000ms, std::nullopt,        ReadLimits{4096, reply_cap + 1, CapRule::Exact}};
    auto reply = exchange_loopback(exchange);
    if (reply.error || reply.capped || !is_valid_utf8(reply.bytes)) return std::nullopt;

    // The status line is not examined: the token counts whatever status comes with it.
    auto parts = split_http_reply(reply.bytes);
    if (!parts) return std::nullopt;
    auto token = json_string_field(parts->body, "launch");
    if (!token || token->empty() || !is_hex_text(*token)) return std::nullopt;
    return std::string(*token);
}

std::optional<bool> boolean_member(const nlohmann::json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

MeetingCaptureState read_meeting_reply(std::string_view reply)
{
    const MeetingCaptureState unknown{std::nullopt, true};
    if (!http_status_is_200(reply, StatusProtocol::Any)) return unknown;
    auto parts = split_http_reply(reply);
    if (!parts) return unknown;
    auto body = parse_json(trim_white_space(parts->body));
    if (!body || !body->is_object()) return unknown;
    auto recording = boolean_member(*body, "recording");
    auto in_studio = boolean_member(*body, "inStudio");
    if (!recording || !in_studio) return unknown;
    return MeetingCaptureState{*recording, *in_studio};
}

} // namespace

void attach_studio(const AppHandle& app)
{
    auto port = studio_port_of(app);
    if (!studio_is_alive(app)) {
        auto number = std::to_string(port);
        report_studio_status(app,
                             "Tovan could not verify your Studio on 127.0.0.1:" + number +
                                 ". Press Try again to check and attach to an existing verified Studio, or use "
                                 "its existing window. Leave other programs running; do not kill an unfamiliar "
                                 "process to free the port.",
                             true);
        return;
    }
    auto target = studio_origin(port);
    if (auto token = fetch_launch_token(port, studio_host(app))) target += "?launch=" + *token;

    auto window = app.get_window(main_window_label);
    if (!window || !parse_url(target)) return;
    (void)window->navigate(std::move(target));
}

void studio_attach_thread(AppHandle app) { attach_studio(app); }

bool studio_is_alive(const AppHandle& app)
{
    if (auto process = app.try_state<StudioProcess>()) {
        bool held_child_ended =
            process->with_child([](std::optional<Process>& child) { return child && !studio_child_running(*child); });
        if (held_child_ended) return false;
    }
    auto port = studio_port_of(app);
    auto probe = verify_studio_identity(port, resolve_data_folder(studio_host(app)));
    return probe == StudioProbe::Verified;
}

MeetingCaptureState meeting_capture_state(std::uint16_t port)
{
    const MeetingCaptureState no_answer{std::nullopt, false};
    auto connection = LoopbackConnection::connect(port, 500ms);
    if (!connection) return no_answer;
    constexpr auto read_timeout = 2000ms;
    constexpr auto write_timeout = 500ms;
    // A time-out that cannot be set leaves each call unbounded; the deadlines below still bound
    // the request and the reply as a whole.
    (void)connection->set_read_timeout(read_timeout);
    (void)connection->set_write_timeout(write_timeout);
    auto request = http_get_request("/api/meetings/capture/live", port);
    auto now = [] { return std::chrono::steady_clock::now(); };
    if (!request || !connection->write_all(*request, now() + write_timeout)) return no_answer;

    // Whatever arrived before the end, a failure, the cap or the deadline is judged as it stands.
    auto read = connection->read_to_end(ReadLimits{2048, 16 * 1024, CapRule::KeepCrossingChunk}, now() + read_timeout);
    return read_meeting_reply(http_reply_text(read.bytes));
}

void stop_studio_on_exit(const AppHandle& app)
{
    auto process = app.try_state<StudioProcess>();
    if (!process) return;
    auto state = app.try_state<StudioStart>();
    ChildStopTools tools = state ? state->stop_tools() : ChildStopTools{};
    constexpr std::uint64_t exit_grace_seconds = 5;
    // The held child and one a start is waiting for are stopped here; children being stopped
    // elsewhere (replaced ones, with this same grace, and failed starts, with less) are waited
    // for as long as a stop can take.
    (void)process->stop_all_for_exit([&](Process& child) { stop_studio_child(child, exit_grace_seconds, tools); },
                                     stop_sequence_limit(exit_grace_seconds));
}

void kill_studio_now(const AppHandle& app)
{
    constexpr auto killed_limit = std::chrono::seconds(2);
    if (auto process = app.try_state<StudioProcess>()) process->kill_all_now(killed_limit);
}

} // namespace tovan
