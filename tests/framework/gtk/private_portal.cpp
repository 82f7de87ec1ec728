/*
 * Runs a private desktop portal for the tests and drives it. start creates the folders and the
 * private bus, optionally writes a portal description and spawns the Python fake backend, then
 * starts the frontend and waits until it owns its bus name. Each child gets the test's session bus
 * address and loses DBUS_SYSTEM_BUS_ADDRESS. press, release, change and set_mode are gdbus calls
 * on the fake's test interface, while calls and wait_for_call reread the JSON lines the fake
 * writes to calls.jsonl. The destructor stops the frontend, then the backend, then the bus.
 */
#include "private_portal.h"

#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tovan::portal_testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal";
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr auto START_LIMIT = 20s;
constexpr auto CONTROL_LIMIT = 10s;

// Polls every 20 ms. `done` is checked before the deadline, so it runs at least once and a
// condition that already holds returns true even with a zero limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The log is opened for appending, so output from repeated runs into one file accumulates unless
// the caller removes the file first.
Result<Process> start_logged(const std::string& program, std::vector<std::string> arguments,
                             std::vector<EnvironmentChange> environment, const std::filesystem::path& log)
{
    Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output) return fail("could not open " + log.string());
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.output = &output;
    Result<Process> started = Process::spawn(options);
    if (!started) return fail("could not start " + program + ": " + started.error());
    return started;
}

// A missing exit status, from a timeout or a failed wait, folds to empty through value_or. Either
// case escalates from SIGTERM to SIGKILL, with a second bounded wait.
void stop(std::optional<Process>& process)
{
    if (!process) return;
    (void)process->kill(SIGTERM);
    // Waits up to 5 s for the process to end after SIGTERM.
    if (!process->wait_until(std::chrono::steady_clock::now() + 5s).value_or(std::nullopt)) {
        (void)process->kill(SIGKILL);
        (void)process->wait_until(std::chrono::steady_clock::now() + 5s);
    }
    process.reset();
}

// A GVariant text of a string.
std::string variant_string(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Runs gdbus on the bus, bounded; answers what it printed.
Result<std::string> gdbus(const std::string& address, std::vector<std::string> arguments,
                          const std::filesystem::path& folder)
{
    // The call becomes: gdbus call --address <address> followed by the caller's arguments.
    arguments.insert(arguments.begin(), {"call", "--address", address});
    const std::filesystem::path out = folder / "gdbus.out";
    std::error_code ignored;
    // start_logged appends, so a previous call's output would otherwise be read back with this
    // one's.
    std::filesystem::remove(out, ignored);
    Result<Process> run = start_logged("gdbus", std::move(arguments), {}, out);
    if (!run) return fail(run.error());
    // If gdbus does not end within CONTROL_LIMIT, it is killed and reaped before the failure is
    // returned.
    Result<std::optional<ExitStatus>> ended = run->wait_until(std::chrono::steady_clock::now() + CONTROL_LIMIT);
    if (!ended || !*ended) {
        (void)run->kill(SIGKILL);
        (void)run->wait();
        return fail("gdbus did not finish in time");
    }
    std::string printed = read_file(out).value_or("");
    // A non-zero exit reports the exit status together with whatever gdbus printed.
    if (!(*ended)->success()) return fail("gdbus failed (" + (*ended)->to_string() + "): " + printed);
    return printed;
}

} // namespace

std::optional<std::string> missing_portal_tools()
{
    // Only the first tool that is not executable is named.
    for (const char* tool : {PORTAL_FRONTEND, PYTHON, "/usr/bin/dbus-daemon", "/usr/bin/gdbus"}) {
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    return std::nullopt;
}

Result<PrivatePortal> PrivatePortal::start(const std::filesystem::path& folder, PortalBackend backend,
                                           std::string_view mode)
{
    std::error_code error;
    // The portals folder is created even for PortalBackend::None, where it stays empty and the
    // frontend finds no GlobalShortcuts backend.
    std::filesystem::create_directories(folder / "portals", error);
    if (error) return fail("could not make " + (folder / "portals").string());
    PrivatePortal portal(folder);
    // The bus comes first because both children are started on its address.
    Result<launch::PrivateBus> bus = launch::PrivateBus::start(folder / "bus");
    if (!bus) return fail("the test's session bus did not start: " + bus.error());
    portal.m_bus.emplace(std::move(bus).value());
    const std::vector<EnvironmentChange> on_bus = {
        EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", portal.bus_address()),
        EnvironmentChange::remove("DBUS_SYSTEM_BUS_ADDRESS")};

    // The description names the fake's bus name as a GlobalShortcuts backend for the desktop
    // "test". That matches XDG_CURRENT_DESKTOP below, so the frontend picks it.
    if (backend == PortalBackend::FakeShortcuts) {
        if (Status written = replace_file(folder / "portals" / "test.portal",
                                          "[portal]\nDBusName=org.freedesktop.impl.portal.Test\n"
                                          "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=test\n");
            !written)
            return fail(written.error());
        // The fake gets the path of its call record and the answer mode for BindShortcuts.
        Result<Process> fake =
            start_logged(PYTHON, {TOVAN_FAKE_GLOBAL_SHORTCUTS, (folder / "calls.jsonl").string(), std::string(mode)},
                         on_bus, folder / "fake.log");
        if (!fake) return fail(fake.error());
        portal.m_backend.emplace(std::move(fake).value());
        // The fake must already be on the bus before the frontend starts. It signals this with a
        // line whose "ready" is true in calls.jsonl.
        if (!portal.wait_for_call([](const nlohmann::json& line) { return line.value("ready", false); }, START_LIMIT))
            return fail("the fake GlobalShortcuts backend did not start: " + portal.log());
    }

    std::vector<EnvironmentChange> frontend_environment = on_bus;
    frontend_environment.push_back(EnvironmentChange::set("XDG_DESKTOP_PORTAL_DIR", (folder / "portals").string()));
    frontend_environment.push_back(EnvironmentChange::set("XDG_CURRENT_DESKTOP", "test"));
    Result<Process> frontend =
        start_logged(PORTAL_FRONTEND, {"--verbose"}, frontend_environment, folder / "portal.log");
    if (!frontend) return fail(frontend.error());
    portal.m_frontend.emplace(std::move(frontend).value());
    // The frontend counts as up once NameHasOwner prints true. Each try is a bounded gdbus run, so
    // the wait can exceed START_LIMIT by up to one such run.
    const bool owned = wait_until(
        [&] {
            Result<std::string> answer =
                gdbus(portal.bus_address(),
                      {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.portal.Desktop"},
                      folder);
            return answer && answer->find("true") != std::string::npos;
        },
        START_LIMIT);
    // Returning here destroys `portal`, whose destructor stops whatever did start.
    if (!owned) return fail("xdg-desktop-portal did not take its name: " + portal.log());
    return portal;
}

// A moved std::optional keeps its value engaged, so std::exchange empties the source instead. That
// way its destructor stops nothing.
PrivatePortal::PrivatePortal(PrivatePortal&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_frontend(std::exchange(other.m_frontend, std::nullopt)),
      m_backend(std::exchange(other.m_backend, std::nullopt)), m_bus(std::exchange(other.m_bus, std::nullopt))
{}

// Stops the frontend before the backend it talks to, and both before the bus.
PrivatePortal::~PrivatePortal()
{
    stop(m_frontend);
    stop(m_backend);
    m_bus.reset();
}

// A moved-from portal has no bus and answers an empty string.
std::string PrivatePortal::bus_address() const { return m_bus ? m_bus->address() : std::string(); }

Status PrivatePortal::control(std::string_view method, const std::vector<std::string>& arguments) const
{
    // Each control call is a method of app.tovan.TestShortcuts at the fake's bus name.
    std::vector<std::string> call = {"--dest",        "org.freedesktop.impl.portal.Test",
                                     "--object-path", "/org/freedesktop/portal/desktop",
                                     "--method",      "app.tovan.TestShortcuts." + std::string(method)};
    // Every argument goes as GVariant string text, so press("Ctrl+Alt+KeyZ") passes
    // 'Ctrl+Alt+KeyZ'.
    for (const std::string& argument : arguments) call.push_back(variant_string(argument));
    Result<std::string> answer = gdbus(bus_address(), std::move(call), m_folder);
    if (!answer) return fail(std::string(method) + ": " + answer.error());
    return {};
}

Status PrivatePortal::press(std::string_view id) const { return control("Press", {std::string(id)}); }
Status PrivatePortal::release(std::string_view id) const { return control("Release", {std::string(id)}); }
Status PrivatePortal::change(std::string_view id, std::string_view trigger) const
{
    return control("Change", {std::string(id), std::string(trigger)});
}
Status PrivatePortal::set_mode(std::string_view mode) const { return control("SetMode", {std::string(mode)}); }

std::vector<nlohmann::json> PrivatePortal::calls() const
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(m_folder / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions skips lines that are not JSON, such as a half-written last
        // line. A missing file gives an empty list.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// Matches any line recorded so far, including ones from before this wait, so callers that need a
// new call compare counts instead.
bool PrivatePortal::wait_for_call(const std::function<bool(const nlohmann::json&)>& wanted,
                                  std::chrono::milliseconds limit) const
{
    return wait_until(
        [&] {
            for (const nlohmann::json& line : calls()) {
                if (wanted(line)) return true;
            }
            return false;
        },
        limit);
}

std::string PrivatePortal::log() const
{
    std::string text;
    // gdbus output is not part of this text.
    for (const char* name : {"fake.log", "portal.log"})
        text += std::string("--- ") + name + "\n" + read_file(m_folder / name).value_or("(none)\n");
    return text;
}

} // namespace tovan::portal_testing
