#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

namespace tovan::e2e {

using namespace std::chrono_literals;

std::ostream& operator<<(std::ostream& out, const Rgb& rgb)
{
    return out << "rgb(" << rgb.red << ", " << rgb.green << ", " << rgb.blue << ")";
}

Result<Screenshot> Screenshot::of_window(unsigned long xid)
{
    char pattern[] = "/tmp/tovan-shot-XXXXXX.png";
    int fd = ::mkstemps(pattern, 4);
    if (fd < 0) return fail("could not make a file for the screenshot");
    ::close(fd);
    std::string file = pattern;
    Result<test::ProgramRun> shot = test::run_program({"import", "-window", std::to_string(xid), file}, 20s);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = shot && shot->exit_status == 0 ? gdk_pixbuf_new_from_file(file.c_str(), &error) : nullptr;
    ::unlink(file.c_str());
    if (!shot) return fail(shot.error());
    if (shot->exit_status != 0) return fail("import failed with status " + std::to_string(shot->exit_status));
    if (!pixbuf) {
        std::string message = error->message;
        g_error_free(error);
        return fail(message);
    }
    return Screenshot(pixbuf);
}

Screenshot::Screenshot(Screenshot&& other) noexcept : m_pixbuf(std::exchange(other.m_pixbuf, nullptr)) {}

Screenshot& Screenshot::operator=(Screenshot&& other) noexcept
{
    if (this != &other) {
        if (m_pixbuf) g_object_unref(m_pixbuf);
        m_pixbuf = std::exchange(other.m_pixbuf, nullptr);
    }
    return *this;
}

Screenshot::~Screenshot()
{
    if (m_pixbuf) g_object_unref(m_pixbuf);
}

int Screenshot::width() const { return gdk_pixbuf_get_width(m_pixbuf); }
int Screenshot::height() const { return gdk_pixbuf_get_height(m_pixbuf); }

Rgb Screenshot::at(int x, int y) const
{
    const guchar* pixel = gdk_pixbuf_read_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                          x * gdk_pixbuf_get_n_channels(m_pixbuf);
    return {pixel[0], pixel[1], pixel[2]};
}

bool Screenshot::contains(Rgb colour) const
{
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
            if (at(x, y) == colour) return true;
        }
    }
    return false;
}

bool Screenshot::same_pixels(const Screenshot& other, int tolerance) const
{
    if (width() != other.width() || height() != other.height()) return false;
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
            Rgb mine = at(x, y);
            Rgb theirs = other.at(x, y);
            if (std::abs(mine.red - theirs.red) > tolerance || std::abs(mine.green - theirs.green) > tolerance ||
                std::abs(mine.blue - theirs.blue) > tolerance) {
                return false;
            }
        }
    }
    return true;
}

bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds limit, std::chrono::milliseconds interval)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

Status xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result<test::ProgramRun> run = test::run_program(argv, 10s);
    std::string what = arguments.empty() ? "xdotool" : "xdotool " + arguments.front();
    if (!run) return fail(what + ": " + run.error());
    if (run->exit_status != 0) return fail(what + " failed with status " + std::to_string(run->exit_status));
    return {};
}

std::optional<unsigned long> window_titled(pid_t pid, std::string_view title)
{
    std::string pattern = "^";
    for (char c : title) {
        if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    Result<test::ProgramRun> search = test::run_program(
        {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", pattern}, 10s);
    if (!search || search->exit_status != 0) return std::nullopt;
    std::istringstream lines(search->output);
    unsigned long xid = 0;
    if (lines >> xid) return xid;
    return std::nullopt;
}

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
    EXPECT_NE(port, 0) << "no free loopback port";
    return port;
}

namespace {

// One exchange with the stand-in's test controls; the JSON body of its 200 reply.
Result<nlohmann::json> standin_exchange(std::uint16_t port, Result<std::string> request)
{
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
    nlohmann::json body = nlohmann::json::parse(parts->body, nullptr, false);
    if (body.is_discarded()) return fail("the stand-in's reply is not JSON");
    return body;
}

} // namespace

Result<nlohmann::json> standin_log(std::uint16_t port)
{
    return standin_exchange(port, http_get_request("/standin/log", port));
}

Result<std::int64_t> standin_invoke(std::uint16_t port, std::string_view page, std::string_view command,
                                    const nlohmann::json& args)
{
    const nlohmann::json body = {{"page", page}, {"command", command}, {"args", args}};
    Result<nlohmann::json> answer =
        standin_exchange(port, http_post_json_request("/standin/invoke", port, body.dump()));
    if (!answer) return fail(answer.error());
    if (!answer->contains("id") || !(*answer)["id"].is_number_integer()) return fail("the stand-in gave no id");
    return (*answer)["id"].get<std::int64_t>();
}

Result<std::int64_t> standin_invoke_raw(std::uint16_t port, std::string_view body)
{
    Result<nlohmann::json> answer =
        standin_exchange(port, http_post_json_request("/standin/invoke", port, std::string(body)));
    if (!answer) return fail(answer.error());
    if (!answer->contains("id") || !(*answer)["id"].is_number_integer()) return fail("the stand-in gave no id");
    return (*answer)["id"].get<std::int64_t>();
}

Status standin_navigate(std::uint16_t port, std::string_view page, std::string_view to)
{
    const nlohmann::json body = {{"page", page}, {"to", to}};
    Result<nlohmann::json> answer =
        standin_exchange(port, http_post_json_request("/standin/navigate", port, body.dump()));
    if (!answer) return fail(answer.error());
    return {};
}

Status standin_hostile(std::uint16_t port, std::string_view page, std::string_view query)
{
    const nlohmann::json body = {{"page", page}, {"query", query}};
    Result<nlohmann::json> answer =
        standin_exchange(port, http_post_json_request("/standin/hostile", port, body.dump()));
    if (!answer) return fail(answer.error());
    return {};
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

Status standin_set_state(std::uint16_t port, const nlohmann::json& changes)
{
    Result<nlohmann::json> answer =
        standin_exchange(port, http_post_json_request("/standin/state", port, changes.dump()));
    if (!answer) return fail(answer.error());
    return {};
}

Status wait_for_page(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit)
{
    nlohmann::json log;
    auto listed = [&](const char* key, auto matches) {
        for (const nlohmann::json& entry : log[key]) {
            if (matches(entry)) return true;
        }
        return false;
    };
    bool ready = wait_for(
        [&] {
            Result<nlohmann::json> answer = standin_log(port);
            if (answer) log = *answer;
            return answer && listed("pages", [&](const nlohmann::json& page) { return page["path"] == path; }) &&
                   listed("ready", [&](const nlohmann::json& page) { return page == path; });
        },
        limit, 200ms);
    if (!ready) return fail("the page " + std::string(path) + " did not report ready; stand-in log: " + log.dump());
    return {};
}

Result<nlohmann::json> invoke_command(std::uint16_t port, std::string_view page, std::string_view command,
                                      const nlohmann::json& args, std::chrono::milliseconds limit)
{
    Result<std::int64_t> id = standin_invoke(port, page, command, args);
    if (!id) return fail(id.error());
    return standin_outcome(port, *id, limit);
}

Result<nlohmann::json> standin_invoke(std::uint16_t port, const std::string& page, const std::string& command,
                                      const nlohmann::json& args, std::chrono::milliseconds limit)
{
    nlohmann::json body = {{"page", page}, {"command", command}, {"args", args}};
    Result<std::string> request = http_post_json_request("/standin/invoke", port, body.dump());
    if (!request) return fail(request.error());
    LoopbackRequest exchange;
    exchange.port = port;
    exchange.request = *request;
    LoopbackReply reply = exchange_loopback(exchange);
    std::optional<HttpReplyParts> parts = split_http_reply(reply.bytes);
    if (!http_status_is_200(reply.bytes, StatusProtocol::Any) || !parts) return fail("the stand-in refused the command");
    nlohmann::json queued = nlohmann::json::parse(parts->body, nullptr, false);
    if (!queued.is_object() || !queued.contains("id")) return fail("the stand-in gave no id");
    std::optional<nlohmann::json> outcome;
    wait_for(
        [&] {
            Result<nlohmann::json> log = standin_log(port);
            if (!log) return false;
            for (const nlohmann::json& result : (*log)["results"]) {
                if (result.value("id", nlohmann::json()) == queued["id"]) outcome = result;
            }
            return outcome.has_value();
        },
        limit);
    if (!outcome) return fail("no outcome of " + command + " on " + page + " in time");
    return *outcome;
}

namespace {

std::string required_env(const char* name)
{
    const char* value = std::getenv(name);
    EXPECT_TRUE(value && *value) << name << " is not set; run the test through ctest";
    return value ? value : "";
}

// Sanitizer builds of the program run WebKit and GTK, which the sanitizers cannot see into.
std::vector<EnvironmentChange> sanitizer_options()
{
    std::string folder = required_env("TOVAN_SOURCE_DIR") + "/tests/e2e/";
    std::vector<EnvironmentChange> changes;
    if (const char* lsan = std::getenv("ASAN_OPTIONS"); lsan != nullptr) {
        changes.push_back(EnvironmentChange::set("LSAN_OPTIONS", "suppressions=" + folder + "lsan.supp"));
        changes.push_back(EnvironmentChange::set(
            "UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" + folder + "ubsan.supp"));
    }
    if (const char* tsan = std::getenv("TSAN_OPTIONS"); tsan != nullptr) {
        // The program goes on after a report and exits as it would; the session fails its test
        // on each report it finds in the output (see unexpected_thread_reports).
        changes.push_back(EnvironmentChange::set("TSAN_OPTIONS", std::string(tsan) + ":halt_on_error=0:exitcode=0"
                                                                     + ":suppressions=" + folder + "tsan.supp"));
    }
    return changes;
}

} // namespace

std::vector<std::string> unexpected_thread_reports(std::string_view output)
{
    constexpr std::string_view begins = "WARNING: ThreadSanitizer: ";
    constexpr std::string_view summary = "SUMMARY: ThreadSanitizer: ";
    std::vector<std::string> reports;
    for (std::size_t at = output.find(begins); at != std::string_view::npos; at = output.find(begins, at + 1)) {
        std::size_t end = output.find(summary, at);
        end = end == std::string_view::npos ? output.size() : output.find('\n', end);
        std::string_view report = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // JavaScriptCore suspends threads for its collector with a signal whose handler, in the
        // uninstrumented library, leaves errno changed; no suppression applies to this kind.
        bool collector_signal = report.find("signal handler spoils errno") != std::string_view::npos
                                && report.find(std::string(summary) + "signal handler spoils errno (")
                                       != std::string_view::npos
                                && report.find("libjavascriptcoregtk-4.1.so") != std::string_view::npos;
        if (!collector_signal) reports.emplace_back(report);
    }
    return reports;
}

namespace {

} // namespace

ShellSession::~ShellSession()
{
    for (const std::string& report : unexpected_thread_reports(output()))
        ADD_FAILURE() << "the shell reported:\n" << report;
}

ShellSession::ShellSession() : m_port(free_port())
{
    for (const char* name : {"home", "data", "xdg-data", "xdg-state", "xdg-config", "xdg-cache", "runtime", "tmp",
                             "workspace"}) {
        std::filesystem::create_directories(m_scratch / name);
    }
    std::filesystem::permissions(m_scratch / "runtime", std::filesystem::perms::owner_all);
}

Result<Process> ShellSession::start(const std::vector<std::string>& arguments,
                                    const std::vector<EnvironmentChange>& extra) const
{
    return start_program(TOVAN_PROGRAM, arguments, extra);
}

Result<Process> ShellSession::start_program(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<EnvironmentChange>& extra) const
{
    const std::filesystem::path& root = m_scratch.path();
    std::vector<EnvironmentChange> environment = {
        EnvironmentChange::set("HOME", root / "home"),
        EnvironmentChange::set("XDG_DATA_HOME", root / "xdg-data"),
        EnvironmentChange::set("XDG_STATE_HOME", root / "xdg-state"),
        EnvironmentChange::set("XDG_CONFIG_HOME", root / "xdg-config"),
        EnvironmentChange::set("XDG_CACHE_HOME", root / "xdg-cache"),
        EnvironmentChange::set("XDG_RUNTIME_DIR", root / "runtime"),
        EnvironmentChange::set("TMPDIR", root / "tmp"),
        EnvironmentChange::set("QMP_NODE", required_env("TOVAN_NODE")),
        EnvironmentChange::set("QMP_DESKTOP_RUNTIME", required_env("TOVAN_SOURCE_DIR") + "/tests/studio"),
        EnvironmentChange::set("QMP_DATA_DIR", root / "data"),
        EnvironmentChange::set("QMP_WORKSPACE", root / "workspace"),
        EnvironmentChange::set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"),
        EnvironmentChange::set("QMP_DESKTOP_SHELL_PORT", std::to_string(m_port)),
        EnvironmentChange::set("NO_AT_BRIDGE", "1"),
    };
    for (EnvironmentChange& change : sanitizer_options())
        environment.push_back(std::move(change));
    environment.insert(environment.end(), extra.begin(), extra.end());

    Fd output(::open((root / "tovan.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output) return fail("could not open the program's log");
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = std::move(environment);
    options.output = &output;
    return Process::spawn(options);
}

Result<std::string> ShellSession::held_node() const
{
    std::filesystem::path program = m_scratch / "held-node";
    std::string script = "#!/bin/sh\n"
                         "if [ \"$1\" = --version ]; then\n"
                         "  i=0\n"
                         "  while [ ! -e '" + (m_scratch / "node-released").string() + "' ] && [ $i -lt 90 ]; do\n"
                         "    sleep 0.1; i=$((i + 1))\n"
                         "  done\n"
                         "fi\n"
                         "exec '" + required_env("TOVAN_NODE") + "' \"$@\"\n";
    if (Status written = replace_file(program, script); !written) return fail(written.error());
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program.string();
}

void ShellSession::release_node() const { (void)replace_file(m_scratch / "node-released", ""); }

std::optional<unsigned long> ShellSession::visible_window(pid_t pid) const
{
    Result<test::ProgramRun> search =
        test::run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, 10s);
    if (!search || search->exit_status != 0) return std::nullopt;
    std::istringstream lines(search->output);
    unsigned long xid = 0;
    if (lines >> xid) return xid;
    return std::nullopt;
}

std::string ShellSession::output() const
{
    Result<std::string> text = read_file(m_scratch / "tovan.log");
    return text ? *text : "(no output)";
}

std::optional<ExitStatus> wait_for_exit(Process& process, std::chrono::milliseconds limit)
{
    Result<std::optional<ExitStatus>> status = process.wait_until(std::chrono::steady_clock::now() + limit);
    return status ? *status : std::nullopt;
}

void kill_and_reap(Process& process)
{
    Result<std::optional<ExitStatus>> status = process.try_wait();
    if (status && *status) return;
    (void)process.kill(SIGKILL);
    (void)process.wait_until(std::chrono::steady_clock::now() + 10s);
}

// A zombie has ended already; only its parent has not reaped it yet.
bool process_alive(pid_t pid)
{
    Result<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::size_t name_end = stat->rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat->size() || (*stat)[name_end + 2] != 'Z';
}

std::vector<pid_t> studio_processes(std::uint16_t port)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        Result<std::string> command = read_file(entry.path() / "cmdline");
        if (!command) continue;
        std::vector<std::string> words;
        std::size_t at = 0;
        while (at < command->size()) {
            std::size_t end = command->find('\0', at);
            if (end == std::string::npos) end = command->size();
            words.push_back(command->substr(at, end - at));
            at = end + 1;
        }
        bool standin = false;
        bool on_port = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
            standin = standin || words[i].ends_with("tovan-protected.mjs");
            on_port = on_port || (words[i] == "--port" && i + 1 < words.size() && words[i + 1] == std::to_string(port));
        }
        pid_t pid = std::stoi(name);
        if (standin && on_port && process_alive(pid)) found.push_back(pid);
    }
    return found;
}

} // namespace tovan::e2e
