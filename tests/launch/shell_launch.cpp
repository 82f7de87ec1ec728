/*
 * Starts the program under test in throwaway folders with its own loopback port, and talks over
 * HTTP to the server on that port that records what the program's pages did. `ShellRun::start`
 * makes a `TemporaryFolder`, lays out the user folders, picks a port, builds the environment and
 * spawns the program with its output appended to `tovan.log` inside the folder. The `standin_*`
 * helpers each send one loopback request and parse the JSON reply. `wait_for` drives the polling
 * helpers (`wait_for_page`, `standin_outcome`), which reread the whole record on every try.
 */
#include "shell_launch.h"

#include "base/file.h"
#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace tovan::launch {

using namespace std::chrono_literals;

// Binds to port 0 so the kernel picks a free loopback port, reads the chosen port back with
// getsockname, then closes the socket so the program can bind it. Another process could take the
// port between the close and the program's bind. Any failed step leaves the answer at 0.
std::uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// `check` always runs at least once, so a check that is already true succeeds even with a zero
// `limit`. The deadline is tested only after a failed check, so the last check can run up to one
// `interval` past `limit`.
bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds limit, std::chrono::milliseconds interval)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Directories that already exist are not an error. The first folder that cannot be made stops the
// loop, and its error is returned.
Status make_shell_folders(const std::filesystem::path& root)
{
    std::error_code error;
    for (const char* name :
         {"home", "data", "xdg-data", "xdg-state", "xdg-config", "xdg-cache", "runtime", "tmp", "workspace"}) {
        std::filesystem::create_directories(root / name, error);
        if (error) return fail("could not make " + (root / name).string() + ": " + error.message());
    }
    // `owner_all` replaces the mode outright, giving 0700; runtime folders under XDG_RUNTIME_DIR
    // are expected to be owner-only.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all, error);
    if (error) return fail("could not make the runtime folder private: " + error.message());
    return {};
}

// Every path points below `root`, so two runs with different roots share no home, config or cache.
// The port becomes text, for example 5000 becomes "5000". Callers append their own changes after
// this list.
std::vector<EnvironmentChange> shell_environment(const std::filesystem::path& root, std::uint16_t port,
                                                 const StudioRuntime& runtime)
{
    return {
        EnvironmentChange::set("HOME", root / "home"),
        EnvironmentChange::set("XDG_DATA_HOME", root / "xdg-data"),
        EnvironmentChange::set("XDG_STATE_HOME", root / "xdg-state"),
        EnvironmentChange::set("XDG_CONFIG_HOME", root / "xdg-config"),
        EnvironmentChange::set("XDG_CACHE_HOME", root / "xdg-cache"),
        EnvironmentChange::set("XDG_RUNTIME_DIR", root / "runtime"),
        EnvironmentChange::set("TMPDIR", root / "tmp"),
        EnvironmentChange::set("QMP_NODE", runtime.node),
        EnvironmentChange::set("QMP_DESKTOP_RUNTIME", runtime.studio_folder),
        EnvironmentChange::set("QMP_DATA_DIR", root / "data"),
        EnvironmentChange::set("QMP_WORKSPACE", root / "workspace"),
        EnvironmentChange::set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"),
        EnvironmentChange::set("QMP_DESKTOP_SHELL_PORT", std::to_string(port)),
        EnvironmentChange::set("NO_AT_BRIDGE", "1"),
    };
}

Result<Process> start_logged(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::vector<EnvironmentChange>& environment, const std::filesystem::path& log)
{
    // O_APPEND lets a second start (see `start_again`) add to the same log instead of overwriting
    // it. O_CLOEXEC keeps this descriptor from leaking into other children, and the file is
    // created with mode 0600.
    Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output) return fail("could not open the program's log " + log.string());
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    // `options.output` points at the local `output`, so `Process::spawn` must be finished with it
    // before this function returns.
    options.output = &output;
    return Process::spawn(options);
}

void stop_process(Process& process, int signal)
{
    // An already ended process is reaped by `try_wait`, so it is neither signalled nor waited for
    // again.
    Result<std::optional<ExitStatus>> status = process.try_wait();
    if (status && *status) return;
    (void)process.kill(signal);
    // A failed wait counts as "not ended" through `value_or(std::nullopt)`, so the process still
    // gets SIGKILL and a second wait of up to 10 s.
    if (!process.wait_until(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt)) {
        (void)process.kill(SIGKILL);
        (void)process.wait_until(std::chrono::steady_clock::now() + 10s);
    }
}

Result<TemporaryFolder> TemporaryFolder::create()
{
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "tovan-run-XXXXXX").string();
    // mkdtemp overwrites the six X's in `pattern` in place and creates the folder with mode 0700,
    // so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return fail("could not make a folder in " + base.string());
    return TemporaryFolder(pattern);
}

// Emptying `other.m_path` makes the moved-from destructor skip `remove_all`, so only the new owner
// deletes the folder.
TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

TemporaryFolder::~TemporaryFolder()
{
    if (m_path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Result<ShellRun> ShellRun::start(const std::filesystem::path& program, const StudioRuntime& runtime,
                                 const std::vector<EnvironmentChange>& extra)
{
    // If a later step fails, the local `folder` is destroyed on return, which removes the partly
    // made tree.
    Result<TemporaryFolder> folder = TemporaryFolder::create();
    if (!folder) return fail(folder.error());
    const std::filesystem::path& root = folder->path();
    if (Status made = make_shell_folders(root); !made) return fail(made.error());
    std::uint16_t port = free_port();
    if (port == 0) return fail("no free loopback port");
    std::vector<EnvironmentChange> environment = shell_environment(root, port, runtime);
    // Extra changes go after the defaults, so they are applied later than the default entries.
    environment.insert(environment.end(), extra.begin(), extra.end());
    Result<Process> process = start_logged(program, {}, environment, root / "tovan.log");
    if (!process) return fail("could not start " + program.string() + ": " + process.error());
    // Members are destroyed in reverse order after the destructor body, so `m_folder` (the log
    // included) is removed only after the process has been stopped.
    return ShellRun(std::move(*folder), port, std::move(*process), program, std::move(environment));
}

Result<Process> ShellRun::start_again(const std::vector<std::string>& arguments) const
{
    // Reuses the stored environment and the same log file, so the second start sees the same
    // folders and port, and its output is appended after the first run's.
    return start_logged(m_program, arguments, m_environment, m_folder.path() / "tovan.log");
}

ShellRun::~ShellRun()
{
    // A moved-from run has no child left to stop.
    if (m_process.pid() > 0) stop_process(m_process, SIGTERM);
}

std::string ShellRun::output() const
{
    // The log lives inside the run's folder, so it can be read only while this run exists.
    Result<std::string> text = read_file(m_folder.path() / "tovan.log");
    return text ? *text : "(no output)";
}

namespace {

// One exchange with the stand-in's test controls; the JSON body of its 200 reply.
template <typename Json = nlohmann::json>
Result<Json> standin_exchange(std::uint16_t port, Result<std::string> request)
{
    // A failure from building the request is passed through unchanged, before any connection is
    // made.
    if (!request) return fail(request.error());
    LoopbackRequest exchange;
    exchange.port = port;
    exchange.request = *request;
    // The log grows with every outcome the pages report.
    exchange.limits.cap = 16 << 20;
    LoopbackReply reply = exchange_loopback(exchange);
    if (!http_status_is_200(reply.bytes, StatusProtocol::Any)) return fail("the stand-in did not answer");
    std::optional<HttpReplyParts> parts = split_http_reply(reply.bytes);
    if (!parts) return fail("the stand-in's reply has no body");
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing. The
    // `Json` parameter lets `standin_log_in_order` parse into `ordered_json` so that key order
    // survives.
    Json body = Json::parse(parts->body, nullptr, false);
    if (body.is_discarded()) return fail("the stand-in's reply is not JSON");
    return body;
}

// The reply must carry an integer "id". A missing id, or one given as a string or float, is an
// error.
Result<std::int64_t> queued_id(const Result<nlohmann::json>& answer)
{
    if (!answer) return fail(answer.error());
    if (!answer->contains("id") || !(*answer)["id"].is_number_integer()) return fail("the stand-in gave no id");
    return (*answer)["id"].get<std::int64_t>();
}

} // namespace

Result<nlohmann::json> standin_log(std::uint16_t port) { return standin_get(port, "/standin/log"); }

Result<nlohmann::ordered_json> standin_log_in_order(std::uint16_t port)
{
    return standin_exchange<nlohmann::ordered_json>(port, http_get_request("/standin/log", port));
}

Result<nlohmann::json> standin_get(std::uint16_t port, std::string_view path)
{
    return standin_exchange(port, http_get_request(path, port));
}

Result<nlohmann::json> standin_post(std::uint16_t port, std::string_view path, const std::string& body)
{
    return standin_exchange(port, http_post_json_request(path, port, body));
}

bool page_ready(const nlohmann::json& log, std::string_view path)
{
    // `listed` answers false when the record is not an object or `key` is not an array, so a
    // half-written record reads as "not ready" instead of throwing.
    auto listed = [&](const char* key, auto matches) {
        if (!log.is_object() || !log.contains(key) || !log[key].is_array()) return false;
        for (const nlohmann::json& entry : log[key]) {
            if (matches(entry)) return true;
        }
        return false;
    };
    // The page must both appear in "pages" as an object whose "path" equals `path` and appear as a
    // bare string in "ready". A page that was served but never reported ready fails.
    return listed("pages",
                  [&](const nlohmann::json& page) { return page.is_object() && page.value("path", "") == path; }) &&
           listed("ready", [&](const nlohmann::json& page) { return page == path; });
}

Status wait_for_page(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit,
                     std::chrono::milliseconds interval)
{
    // Keeps the last record that was read, so the error can show it. If the server never answered,
    // it dumps as "null".
    nlohmann::json log;
    bool ready = wait_for(
        [&] {
            Result<nlohmann::json> answer = standin_log(port);
            if (answer) log = *answer;
            return answer && page_ready(log, path);
        },
        limit, interval);
    if (!ready) return fail("the page " + std::string(path) + " did not report ready; stand-in log: " + log.dump());
    return {};
}

Result<std::int64_t> standin_invoke(std::uint16_t port, std::string_view page, std::string_view command,
                                    const nlohmann::json& args)
{
    const nlohmann::json body = {{"page", page}, {"command", command}, {"args", args}};
    return queued_id(standin_post(port, "/standin/invoke", body.dump()));
}

Result<std::int64_t> standin_invoke_raw(std::uint16_t port, std::string_view body)
{
    return queued_id(standin_post(port, "/standin/invoke", std::string(body)));
}

Result<nlohmann::json> standin_outcome(std::uint16_t port, std::int64_t id, std::chrono::milliseconds limit)
{
    nlohmann::json outcome;
    std::string last_error;
    bool reported = wait_for(
        [&] {
            Result<nlohmann::json> log = standin_log(port);
            if (!log) {
                last_error = log.error();
                return false;
            }
            last_error = "the page did not report it";
            // Each poll reads the whole record and scans "results" for the first object whose "id"
            // equals `id`. `last_error` says whether the last try failed to reach the server or
            // found no such result.
            for (const nlohmann::json& result : (*log)["results"]) {
                if (result.is_object() && result.value("id", nlohmann::json()) == id) {
                    outcome = result;
                    return true;
                }
            }
            return false;
        },
        limit, 200ms);
    if (!reported) return fail("command " + std::to_string(id) + " has no outcome: " + last_error);
    return outcome;
}

Result<nlohmann::json> invoke_command(std::uint16_t port, std::string_view page, std::string_view command,
                                      const nlohmann::json& args, std::chrono::milliseconds limit)
{
    // A failed queue returns its error at once, and nothing is polled.
    Result<std::int64_t> id = standin_invoke(port, page, command, args);
    if (!id) return fail(id.error());
    return standin_outcome(port, *id, limit);
}

} // namespace tovan::launch
