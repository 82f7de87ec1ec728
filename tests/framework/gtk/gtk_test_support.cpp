/*
 * These helpers support the GTK backend's tests. They start GTK once, turn the default main
 * context under deadlines, run helper programs through GSubprocess, point the process at a chosen
 * session bus, and run JavaScript in a WebKit view. run_program and call_in_page follow one
 * pattern: a heap-allocated shared_ptr goes to the async callback, the callback sets a finished
 * flag, and pump_until waits for that flag. poll_until is built on pump_for, which is built on
 * pump_until. use_session_bus has to come before anything else in the process reaches the session
 * bus.
 */
#include "gtk_test_support.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
// Xlib names a type Status with a macro.
#undef Status
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

namespace tovan::test {

bool gtk_ready()
{
    // The static local runs gtk_init_check once, and every later call returns that first answer
    // without trying again.
    static const bool ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

// gtk_ready comes first so that a default display exists before its type is tested.
bool on_x11() { return gtk_ready() && GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

Result<ProgramRun> press_keys(const std::string& keys)
{
    std::map<std::string, std::string> environment;
    // The seat display is used only when GTK is not on X11, and only when the variable is set and
    // not empty.
    if (const char* seat = std::getenv("TOVAN_TEST_SEAT_DISPLAY"); seat && *seat && !on_x11())
        environment["DISPLAY"] = seat;
    return run_program({"xdotool", "key", keys}, std::chrono::seconds(10), environment);
}

namespace {

// The bus's own identifier, which tells two buses apart whatever their addresses.
Result<std::string> bus_id(GDBusConnection* bus)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::string message = error->message;
        g_error_free(error);
        return fail("The bus did not tell its identifier: " + message);
    }
    const char* id = nullptr;
    // "&s" borrows the string inside reply, so it is copied into answer before the reply is
    // unreffed.
    g_variant_get(reply, "(&s)", &id);
    std::string answer = id;
    g_variant_unref(reply);
    return answer;
}

} // namespace

Status use_session_bus(const std::string& address)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    GError* error = nullptr;
    // This is a private connection used only to read the identifier of the bus at address. That
    // identifier is then compared with the one seen through the process-wide session bus.
    GDBusConnection* own =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!own) {
        std::string message = error->message;
        g_error_free(error);
        return fail("Cannot reach the bus " + address + ": " + message);
    }
    Result<std::string> wanted = bus_id(own);
    g_object_unref(own);
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        std::string message = error->message;
        g_error_free(error);
        return fail("Cannot reach the session bus: " + message);
    }
    Result<std::string> used = bus_id(session);
    // The test ends its bus before the process ends, which must not end the process: GIO's
    // session bus raises SIGTERM when its peer goes. The reference is kept so that GIO keeps
    // this connection, with that setting, for the rest of the process.
    g_dbus_connection_set_exit_on_close(session, FALSE);
    // kept holds one reference across calls. If the same connection comes back, the extra
    // reference from g_bus_get_sync is dropped. If a different connection comes back, it replaces
    // the old one.
    static GDBusConnection* kept = nullptr;
    if (kept != session) {
        if (kept) g_object_unref(kept);
        kept = session;
    } else {
        g_object_unref(session);
    }
    // Errors are reported only here, so exit-on-close is already turned off even when an
    // identifier could not be read.
    if (!wanted) return fail(wanted.error());
    if (!used) return fail(used.error());
    if (*wanted != *used)
        return fail("This process was connected to another session bus before the test's own; run each test in a "
                    "process of its own (ctest does).");
    return {};
}

Status OwnSessionBus::start()
{
    Result<launch::PrivateBus> started = launch::PrivateBus::start(m_folder.path());
    if (!started) return fail(started.error());
    m_bus.emplace(std::move(started).value());
    // The private bus is started and stored first, so m_bus is set even when switching to it
    // fails.
    return use_session_bus(m_bus->address());
}

bool session_name_owned(const std::string& name)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // No error is collected here: any failure leaves reply null, and the answer is then false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned == TRUE;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    bool expired = false;
    // The timer writes to a flag on this stack frame. It is one-shot, and it is removed below if
    // it has not fired, so it never writes after the function returns.
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    // done is asked once more, so a condition that came true during the last iteration still
    // counts even after the time ran out.
    return done();
}

void pump_for(std::chrono::milliseconds duration)
{
    // The condition is never true, so this always turns the loop for the whole duration.
    pump_until([] { return false; }, duration);
}

bool poll_until(const std::function<bool()>& check, std::chrono::milliseconds limit, std::chrono::milliseconds interval)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        // check always runs at least once, even with a zero limit. Time spent inside check counts
        // against the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump_for(interval);
    }
    return true;
}

namespace {

struct Communication {
    bool finished = false;
    std::string output;
    std::string error;
};

// The callback owns a reference, so a run given up at its deadline leaves nothing dangling.
void on_communicated(GObject* source, GAsyncResult* result, gpointer data)
{
    // The holder owns the heap shared_ptr handed to the callback. Destroying it here drops the
    // callback's reference, which is the last one if run_program has already returned.
    std::unique_ptr<std::shared_ptr<Communication>> holder(static_cast<std::shared_ptr<Communication>*>(data));
    Communication* communication = holder->get();
    GBytes* out = nullptr;
    GError* error = nullptr;
    if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, nullptr, &error)) {
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(out, &size));
        // A null buffer stands for empty output, so an empty string is assigned in that case.
        communication->output.assign(bytes ? bytes : "", size);
        g_bytes_unref(out);
    } else {
        communication->error = error->message;
        g_error_free(error);
    }
    communication->finished = true;
}

} // namespace

Result<ProgramRun> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const std::map<std::string, std::string>& environment)
{
    // Only standard output is piped; standard error stays shared with the test process.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    for (const auto& [name, value] : environment) {
        if (value.empty())
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
        else
            g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    std::vector<const char*> args;
    // The pointers point into argv's strings, which stay alive until spawnv returns.
    for (const std::string& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!process) {
        std::string message = error->message;
        g_error_free(error);
        return fail("Cannot start " + argv.front() + ": " + message);
    }
    auto shared = std::make_shared<Communication>();
    Communication& communication = *shared;
    // The callback gets its own reference, so Communication outlives this function even if the
    // callback comes after a timeout.
    g_subprocess_communicate_async(process, nullptr, nullptr, on_communicated,
                                   new std::shared_ptr<Communication>(shared));
    bool finished = pump_until([&] { return communication.finished; }, limit);
    // After a forced exit, the loop turns up to 5 s more so the pipe can close and the callback
    // can run before process is unreffed.
    if (!finished) {
        g_subprocess_force_exit(process);
        pump_until([&] { return communication.finished; }, std::chrono::seconds(5));
    }
    ProgramRun run;
    run.output = communication.output;
    // exit_status stays -1 when the program ended by a signal or the callback never came.
    if (communication.finished && g_subprocess_get_if_exited(process))
        run.exit_status = g_subprocess_get_exit_status(process);
    g_object_unref(process);
    // A timeout is reported before any communication error.
    if (!finished) return fail(argv.front() + " did not finish within " + std::to_string(limit.count()) + " ms.");
    if (!communication.error.empty()) return fail(argv.front() + ": " + communication.error);
    return run;
}

Result<BackgroundProgram> BackgroundProgram::start(const std::vector<std::string>& argv)
{
    std::vector<const char*> args;
    for (const std::string& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(
        args.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
    if (!process) {
        std::string message = error->message;
        g_error_free(error);
        return fail("Cannot start " + argv.front() + ": " + message);
    }
    return BackgroundProgram(process);
}

Result<BackgroundProgram> BackgroundProgram::start_service(const std::vector<std::string>& argv,
                                                           const std::string& name, std::chrono::milliseconds limit)
{
    Result<BackgroundProgram> started = start(argv);
    if (!started) return started;
    // If the name never appears, started is destroyed on return, and its destructor kills the
    // program.
    if (!poll_until([&] { return session_name_owned(name); }, limit))
        return fail(argv.front() + " did not take " + name + " on the session bus within " +
                    std::to_string(limit.count()) + " ms.");
    return started;
}

BackgroundProgram::BackgroundProgram(BackgroundProgram&& other) noexcept
    : m_process(std::exchange(other.m_process, nullptr))
{}

BackgroundProgram::~BackgroundProgram()
{
    if (!m_process) return;
    // The process is stored as a void* and cast back here. The destructor waits for the process to
    // exit after killing it.
    auto* process = static_cast<GSubprocess*>(m_process);
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
}

namespace {

struct PageCall {
    bool finished = false;
    std::string json;
    std::string error;
};

void on_page_call(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PageCall>> holder(static_cast<std::shared_ptr<PageCall>*>(data));
    PageCall& call = **holder;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        call.error = error->message;
        g_error_free(error);
    } else {
        // An indent of 0 gives compact JSON. A value with no JSON form comes back null and is
        // turned into "null".
        char* json = jsc_value_to_json(value, 0);
        call.json = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    }
    call.finished = true;
}

} // namespace

Result<nlohmann::json> call_in_page(WebKitWebView* view, const std::string& body,
                                    const std::map<std::string, std::string>& arguments,
                                    std::chrono::milliseconds limit)
{
    if (!view) return fail("There is no web view to run the script in.");
    GVariantBuilder builder;
    // The arguments go in as an a{sv} dictionary of string variants, which WebKit passes to the
    // function as named parameters.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : arguments)
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    auto call = std::make_shared<PageCall>();
    // A length of -1 means the body ends at its NUL. The null world and source URI leave the
    // page's default world in use.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, on_page_call, new std::shared_ptr<PageCall>(call));
    if (!pump_until([&] { return call->finished; }, limit))
        return fail("The page did not answer within " + std::to_string(limit.count()) + " ms.");
    if (!call->error.empty()) return fail(call->error);
    // With exceptions disabled, bad input gives a discarded value instead of throwing, and that is
    // checked next.
    nlohmann::json parsed = nlohmann::json::parse(call->json, nullptr, false);
    if (parsed.is_discarded()) return fail("The page answered something that is not JSON: " + call->json);
    return parsed;
}

} // namespace tovan::test
