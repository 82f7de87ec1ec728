/*
 * Drives the update lifecycle on the shared UpdateHub state, whose status moves from Available
 * through Downloading and Ready to Installing, with Failed on errors. Checks start from the
 * background loop, the menu item or a page command, and a new check waits while the checking flag
 * is set. Page commands also start downloads and, after asking the local Studio whether it is
 * busy, installs on a detached thread. A pending record written before installing is read and
 * deleted at the next start, to report an unfinished install or clear leftovers after a finished
 * one.
 */
#include "update/update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "base/fatal.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "shell/callers.h"
#include "sidecar/studio_identity.h"

namespace tovan {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto first_check_delay = 20s;
constexpr auto check_interval = 6h;
constexpr auto busy_connect_timeout = 500ms;
constexpr auto busy_read_time = 3s;
constexpr auto busy_write_timeout = 500ms;
constexpr std::size_t busy_chunk = 2048;
constexpr std::size_t busy_cap = 16384;
constexpr std::size_t pending_record_cap = 64 * 1024;

constexpr std::string_view could_not_check = "Tovan couldn't check for updates just now. Try again later.";

UpdaterOptions comparator()
{
    // Every Updater made here uses release_is_newer to decide whether a release beats the running
    // version.
    return UpdaterOptions{
        [](std::string_view running, const UpdateRelease& release) { return release_is_newer(running, release); }};
}

bool is_busy_state(UpdateStatus state)
{
    // While the status is one of these, no check starts and a finished check's result is
    // discarded.
    return state == UpdateStatus::Ready || state == UpdateStatus::Installing || state == UpdateStatus::Downloading;
}

UpdaterResult<std::optional<UpdateRelease>> run_check(const AppHandle& app)
{
    UpdaterResult<std::unique_ptr<Updater>> updater = app.updater(comparator());
    if (!updater) return updater.error();
    return (*updater)->check();
}

// Each command replies with the whole snapshot, even when it changed nothing.
void respond(CommandCall& call, UpdateHub& hub) { call.reply.resolve(update_snapshot(hub).to_json()); }

// The hub for a command, after the caller check; none when the call was answered already.
std::shared_ptr<UpdateHub> guarded_hub(CommandCall& call)
{
    // Both a refused caller and a missing hub reject the call here, so a command only has to check
    // for null.
    if (Status allowed = guard_update_caller(call.app, call.caller_page); !allowed) {
        call.reply.reject(allowed.error());
        return nullptr;
    }
    std::shared_ptr<UpdateHub> hub = call.app.try_state<UpdateHub>();
    if (!hub) call.reply.reject("Updates are not set up yet.");
    return hub;
}

std::optional<std::string> busy_reason_from_reply(const std::string& bytes)
{
    // Any reply that is not a 200 with a JSON object holding a boolean "busy" gives "unknown",
    // which blocks the install like a reason. {"busy":true} gives "working",
    // {"busy":true,"reason":"indexing"} gives "indexing", and {"busy":false} gives none.
    const std::optional<std::string> unknown = std::string("unknown");
    std::string text = http_reply_text(bytes);
    if (!http_status_is_200(text, StatusProtocol::Any)) return unknown;
    std::optional<HttpReplyParts> parts = split_http_reply(text);
    if (!parts) return unknown;
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    nlohmann::json body = nlohmann::json::parse(trim_white_space(parts->body), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return unknown;
    auto busy = body.find("busy");
    if (busy == body.end() || !busy->is_boolean()) return unknown;
    if (!busy->get<bool>()) return std::nullopt;
    auto reason = body.find("reason");
    if (reason != body.end() && reason->is_string()) return reason->get<std::string>();
    return std::string("working");
}

// The record counts only as a small regular file of this user.
Result<std::string> read_record(const fs::path& path)
{
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at the path fails the regular-file test
    // instead of being read through.
    if (::lstat(path.c_str(), &status) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return fail("not a file of this user");
    return read_file(path, pending_record_cap);
}

// Components as a path splits into them: repeated and trailing separators do not count.
std::vector<std::string> path_components(const fs::path& path)
{
    // "/a//b/" and "/a/b" both give "/", "a", "b"; the empty element that a trailing separator
    // produces is skipped.
    std::vector<std::string> components;
    for (const fs::path& part : path)
        if (!part.empty()) components.push_back(part.string());
    return components;
}

bool same_folder(const fs::path& a, const fs::path& b)
{
    // The native text is compared first, then the component lists. No symbolic links, "." or ".."
    // are resolved.
    return a.native() == b.native() || path_components(a) == path_components(b);
}

} // namespace

void start_update_check(AppHandle app, bool asked)
{
    std::shared_ptr<UpdateHub> hub = app.try_state<UpdateHub>();
    if (!hub) return;
    // The asked flag is recorded even when no check starts, so a check already running reports its
    // result to note.
    bool start = hub->with_state([asked](UpdateState& state) {
        if (asked) {
            state.asked = true;
            state.later = false;
        }
        if (state.checking || is_busy_state(state.state)) return false;
        state.checking = true;
        return true;
    });
    if (start) (void)app.spawn([app] { check_for_update_task(app); });
}

void check_for_updates(const AppHandle& app) { start_update_check(app, true); }

void check_for_update_task(const AppHandle& app)
{
    std::shared_ptr<UpdateHub> hub = app.try_state<UpdateHub>();
    if (!hub) return;
    UpdaterResult<std::optional<UpdateRelease>> result = run_check(app);
    // All state changes happen in one with_state call; the error is logged afterwards, outside it.
    bool log_error = hub->with_state([&result](UpdateState& state) {
        bool asked = state.asked;
        // checking and asked are cleared first, so even a result discarded for a busy status lets
        // the next check start.
        state.checking = false;
        state.asked = false;
        if (is_busy_state(state.state)) return false;
        if (!result) {
            if (asked) state.note = std::string(could_not_check);
            return true;
        }
        if (!*result) {
            // A Failed status with no release behind it, as read_pending_update leaves for an
            // unfinished install, survives a check that finds nothing new. Any other status
            // returns to None.
            if (!(state.state == UpdateStatus::Failed && !state.release)) {
                state.state = UpdateStatus::None;
                state.version.reset();
                state.notes.reset();
                state.error.reset();
            }
            state.release.reset();
            if (asked) state.note = "You have the newest Tovan, " + state.current + ".";
            return false;
        }
        const UpdateRelease& release = **result;
        // later is reset only when the version differs from the one already shown, so a Later
        // choice holds across repeated checks of the same release.
        if (!state.version || *state.version != release.version) state.later = false;
        state.state = UpdateStatus::Available;
        state.version = release.version;
        state.notes = normalise_release_notes(release.notes, state.current);
        state.error.reset();
        state.note.reset();
        // Progress is reset because the release found may differ from an earlier download.
        state.downloaded = 0;
        state.total.reset();
        state.release = release;
        return false;
    });
    if (log_error) log_line(LogLevel::Error, log_prefix::shell, "update check: " + result.error().description);
}

void update_check_loop(AppHandle app, Clock& clock)
{
    // The first check comes 20 s after the thread starts. Each pass calls start_update_check,
    // which skips while a check runs or an update is under way.
    clock.sleep_for(first_check_delay);
    // The loop lives as long as the application; a handle that outlives it finds no hub.
    while (app.try_state<UpdateHub>()) {
        start_update_check(app, false);
        clock.sleep_for(check_interval);
    }
}

bool update_loop_enabled(const HostContext& host)
{
    std::optional<std::string> value = host.variable("QMP_FLAG_UPDATE_CHECK");
    // A value that is not valid UTF-8 counts as unset, so the loop runs. " OFF " trims and lowers
    // to "off" and turns the loop off.
    if (!value || !is_valid_utf8(*value)) return true;
    std::string word(trim_white_space(*value));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(word == "0" || word == "no" || word == "off" || word == "false");
}

void download_update_task(const AppHandle& app, const UpdateRelease& release)
{
    std::shared_ptr<UpdateHub> hub = app.try_state<UpdateHub>();
    if (!hub) return;
    UpdaterResult<UpdatePackage> package = [&]() -> UpdaterResult<UpdatePackage> {
        UpdaterResult<std::unique_ptr<Updater>> updater = app.updater(comparator());
        if (!updater) return updater.error();
        // Each chunk's length is added to downloaded and total is overwritten, so downloaded must
        // start at 0, as tovan_update_download sets it.
        return (*updater)->download(release, [&hub](size_t length, std::optional<uint64_t> total) {
            hub->with_state([&](UpdateState& state) {
                state.downloaded += length;
                state.total = total;
            });
        });
    }();
    // The release is kept on failure, and tovan_update_download accepts Failed, so the same
    // release can be downloaded again.
    if (!package) {
        log_line(LogLevel::Error, log_prefix::shell, "update download: " + package.error().description);
        std::string text = update_error_text(package.error().kind);
        hub->with_state([&text](UpdateState& state) {
            state.package.reset();
            state.state = UpdateStatus::Failed;
            state.error = text;
        });
        return;
    }
    hub->with_state([&package](UpdateState& state) {
        // The package moves into the state here, and tovan_update_install later moves it out
        // again.
        state.package = std::move(package).value();
        state.state = UpdateStatus::Ready;
    });
}

std::optional<std::string> studio_busy_reason(std::uint16_t port)
{
    Result<std::string> request = http_get_request("/api/update-check/busy", port);
    // A request that cannot be built counts as unknown and blocks the install.
    if (!request) return std::string("unknown");
    LoopbackRequest exchange;
    exchange.port = port;
    exchange.request = *request;
    exchange.connect_timeout = busy_connect_timeout;
    exchange.write_timeout = busy_write_timeout;
    // The whole reply, not each read, is bounded.
    exchange.read_timeout = busy_read_time;
    exchange.limits.chunk_size = busy_chunk;
    exchange.limits.cap = busy_cap;
    LoopbackReply reply = exchange_loopback(exchange);
    // A connect failure, as when nothing listens on the port, counts as not busy. A failed write
    // means something listens but never got the question, so the answer is unknown.
    if (reply.error && reply.error->stage == HttpStage::Connect) return std::nullopt;
    if (reply.error && reply.error->stage == HttpStage::Write) return std::string("unknown");
    // A reply cut by the time limit or a read error is judged on what arrived.
    return busy_reason_from_reply(reply.bytes);
}

void write_pending_update(const fs::path& app_data_dir, const std::string& from, const std::string& to,
                          const std::optional<fs::path>& data_folder)
{
    auto noted = [&]() -> Status {
        if (Status made = make_own_folder(app_data_dir); !made) return made;
        // dataDir is JSON null when no Studio data folder was resolved.
        nlohmann::json record = {{"dataDir", data_folder ? nlohmann::json(data_folder->string()) : nlohmann::json()},
                                 {"from", from},
                                 {"to", to}};
        return replace_private_file(app_data_dir / PENDING_UPDATE_FILE, to_json_text(record) + "\n");
    }();
    // A failure only logs and the install still goes ahead; the next start then finds no record.
    if (!noted)
        log_line(LogLevel::Error, log_prefix::shell, "could not note the update before installing: " + noted.error());
}

void install_update_thread(AppHandle app, UpdateRelease release, UpdatePackage package,
                           std::optional<fs::path> app_data_dir)
{
    std::shared_ptr<UpdateHub> hub = app.try_state<UpdateHub>();
    if (!hub) return;
    UpdaterResult<std::monostate> installed = [&]() -> UpdaterResult<std::monostate> {
        UpdaterResult<std::unique_ptr<Updater>> updater = app.updater(comparator());
        if (!updater) return updater.error();
        return (*updater)->install(release, package);
    }();
    // The pending record is left in place for the next start to read.
    if (installed) {
        if (hub->before_restart) hub->before_restart(app);
        app.restart();
        return;
    }
    log_line(LogLevel::Error, log_prefix::shell, "update install: " + installed.error().description);
    // Without this removal, the next start would read a record whose target differs from the
    // running version and report an unfinished update. Errors from the removal are ignored.
    if (app_data_dir) {
        std::error_code ignored;
        fs::remove(*app_data_dir / PENDING_UPDATE_FILE, ignored);
    }
    std::string text = update_error_text(installed.error().kind);
    hub->with_state([&text](UpdateState& state) {
        state.state = UpdateStatus::Failed;
        state.error = text;
    });
    if (hub->after_failed_install) hub->after_failed_install(app);
}

void export_data_dir_env(const fs::path& folder)
{
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    // A folder that cannot be made absolute is passed on as given.
    set_carried_data_folder(error ? folder : absolute);
}

void read_pending_update(const PendingUpdateInputs& inputs, UpdateState& state)
{
    if (!inputs.app_data_dir) return;
    fs::path path = *inputs.app_data_dir / PENDING_UPDATE_FILE;
    Result<std::string> text = read_record(path);
    std::error_code ignored;
    // The file is removed whether or not it could be read, so one record is acted on at most once.
    fs::remove(path, ignored);
    if (!text) return;
    nlohmann::json record = nlohmann::json::parse(trim_white_space(*text), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;
    auto from = record.find("from");
    auto to = record.find("to");
    if (from == record.end() || !from->is_string() || to == record.end() || !to->is_string()) return;
    std::optional<fs::path> data_dir;
    if (auto found = record.find("dataDir");
        found != record.end() && found->is_string() && !found->get<std::string>().empty())
        data_dir = fs::path(found->get<std::string>());

    // The old folder is carried only when QMP_DATA_DIR is unset, the record names a folder, that
    // folder differs from the one the current rules resolve, and it still exists as a directory.
    if (!inputs.host.variable("QMP_DATA_DIR") && data_dir) {
        std::optional<fs::path> resolved = resolve_data_folder(inputs.host);
        std::error_code error;
        if (!(resolved && same_folder(*resolved, *data_dir)) && fs::is_directory(*data_dir, error))
            inputs.export_data_dir(*data_dir);
    }

    std::string target = to->get<std::string>();
    // Take a record from "1.2" to "1.3". Read by a running "1.2", it means the install did not
    // take; read by a running "1.3", it marks a finished update and clears the leftovers.
    if (target != state.current) {
        state.state = UpdateStatus::Failed;
        state.version = target;
        state.error = "The update to Tovan " + target + " didn't finish, so Tovan " + state.current + " is unchanged.";
    } else {
        state.just_updated = state.current;
        if (inputs.remove_update_leftovers) inputs.remove_update_leftovers();
    }
}

void remove_update_leftovers(const AppHandle& app)
{
    if (Status removed = app.remove_update_leftovers(); !removed)
        log_line(LogLevel::Error, log_prefix::shell, "update clean-up: " + removed.error());
}

void tovan_update_state(CommandCall& call)
{
    if (std::shared_ptr<UpdateHub> hub = guarded_hub(call)) respond(call, *hub);
}

void tovan_update_check(CommandCall& call)
{
    if (std::shared_ptr<UpdateHub> hub = guarded_hub(call)) {
        // The check runs in the background, so the snapshot shows the state at its start, not its
        // result.
        start_update_check(call.app, true);
        respond(call, *hub);
    }
}

void tovan_update_later(CommandCall& call)
{
    std::shared_ptr<UpdateHub> hub = guarded_hub(call);
    if (!hub) return;
    // Besides dismissing, Later turns a Failed status with no release, such as an unfinished
    // install reported at start, back to None.
    hub->with_state([](UpdateState& state) {
        state.later = true;
        state.just_updated.reset();
        state.note.reset();
        if (state.state == UpdateStatus::Failed && !state.release) {
            state.state = UpdateStatus::None;
            state.error.reset();
        }
    });
    respond(call, *hub);
}

void tovan_update_download(CommandCall& call)
{
    std::shared_ptr<UpdateHub> hub = guarded_hub(call);
    if (!hub) return;
    std::optional<UpdateRelease> release = hub->with_state([](UpdateState& state) -> std::optional<UpdateRelease> {
        // Failed is accepted so that a failed download can be retried with the same release.
        bool may_start = state.state == UpdateStatus::Available || state.state == UpdateStatus::Failed;
        if (!may_start || !state.release) return std::nullopt;
        state.state = UpdateStatus::Downloading;
        state.downloaded = 0;
        state.total.reset();
        state.error.reset();
        state.later = false;
        return state.release;
    });
    // The reply goes out at once and shows Downloading; the download runs on the task runtime.
    if (release) (void)call.app.spawn([app = call.app, release = *release] { download_update_task(app, release); });
    respond(call, *hub);
}

void tovan_update_install(CommandCall& call)
{
    std::shared_ptr<UpdateHub> hub = guarded_hub(call);
    if (!hub) return;
    // The snapshot check answers early without asking the Studio. The state is checked again under
    // with_state after the busy query, since it can change in between.
    if (update_snapshot(*hub).state != update_status_name(UpdateStatus::Ready)) {
        respond(call, *hub);
        return;
    }
    // A busy Studio, or one whose answer is unusable, rejects the call with "busy:" and the
    // reason, such as "busy:working". The status stays Ready.
    if (std::optional<std::string> reason = studio_busy_reason(hub->studio_port)) {
        call.reply.reject("busy:" + *reason);
        return;
    }
    struct Taken {
        UpdateRelease release;
        UpdatePackage package;
        std::string current;
    };
    std::optional<Taken> taken = hub->with_state([](UpdateState& state) -> std::optional<Taken> {
        if (state.state != UpdateStatus::Ready || !state.release || !state.package) return std::nullopt;
        // The package moves out and the status becomes Installing in the same step, so a second
        // install call finds no package and only gets the snapshot.
        Taken out{*state.release, std::move(*state.package), state.current};
        state.package.reset();
        state.state = UpdateStatus::Installing;
        return out;
    });
    if (!taken) {
        respond(call, *hub);
        return;
    }
    std::optional<fs::path> app_data_dir;
    // Without an application data folder, no record is written and a failed install has nothing to
    // remove.
    if (Result<fs::path> folder = call.app.app_data_dir(); folder) {
        app_data_dir = *folder;
        write_pending_update(*folder, taken->current, taken->release.version, resolve_data_folder());
    }
    // The thread's body is a std::function, which must be copyable; the package is not.
    auto package = std::make_shared<UpdatePackage>(std::move(taken->package));
    Status started = spawn_detached_thread(
        "update-install", [app = call.app, release = std::move(taken->release), package, app_data_dir]() mutable {
            install_update_thread(app, std::move(release), std::move(*package), std::move(app_data_dir));
        });
    // Failing to start the thread is fatal, because the status is already Installing and the
    // package has been taken.
    if (!started) fatal_error(started.error());
    respond(call, *hub);
}

} // namespace tovan
