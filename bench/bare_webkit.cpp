/*
 * Runs the platform-only round trip. A custom "bench" URI scheme serves the page files from the
 * compiled-in folder, and a script message handler with reply timestamps each call the page posts
 * into an ArrivalLog. Recording stops when the page posts its completion or an error.
 * run_bare_roundtrip builds its own web context and content manager, injects a script that defines
 * window.benchCall in one of two message shapes, loads roundtrip.html with the call count and
 * in-flight limit in the query, and pumps the default main context through pump_until. BareRun is
 * the state shared by both signal handlers and the wait condition.
 */
#include "bare_webkit.h"

#include "base/json.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tovan::bench {

// The path is the compiled-in page folder joined to `relative_path` with "/". The file is read in
// binary mode through a string stream, so its bytes come back unchanged. The only failure is a
// file that cannot be opened.
Result<std::string> read_page_file(const std::string& relative_path)
{
    std::ifstream in(std::string(TOVAN_BENCH_PAGE_DIR) + "/" + relative_path, std::ios::binary);
    if (!in) return fail("Cannot read the bench page " + relative_path + ".");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // A timer source wakes the blocking iteration at the deadline, so waiting costs no polling.
    bool expired = false;
    // The callback only sets the flag and returns G_SOURCE_REMOVE, so a fired source removes
    // itself. That is why the timer is removed below only while it is still pending.
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    // Asks done() once more instead of returning !expired, so a condition met in the same
    // iteration as the deadline still counts as reached.
    return done();
}

namespace {

// Matching is by suffix: "roundtrip.html" gives text/html, and any unlisted extension such as
// ".png" falls back to application/octet-stream.
const char* mime_type_for(const std::string& path)
{
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

void serve_bench_page(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Leading slashes are stripped so the lookup is relative to the page folder: the path
    // "/startup/index.html" becomes "startup/index.html".
    Result<std::string> bytes = read_page_file(path.substr(path.find_first_not_of('/')));
    if (!bytes) {
        // Every scheme request must be finished, with data or with an error. Here the read error's
        // text becomes the GError message.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the data, so the stream does not depend on the local string. Both local
    // references are dropped once the request has been finished with the stream.
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime_type_for(path));
    g_object_unref(stream);
    g_bytes_unref(data);
}

// Wait state: either finished or a non-empty error ends pump_until's wait.
struct BareRun {
    ArrivalLog log;
    bool finished = false;
    std::string error;
};

// Messages are short strings ("<phase> <lane> <seq>", "done" or "error ..."): the cheapest
// thing a page can post and the native side can read.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    // The clock is read before any conversion or parsing, so the recorded arrival excludes the
    // handler's own work.
    auto now = std::chrono::steady_clock::now();
    auto* run = static_cast<BareRun*>(data);
    char* text = jsc_value_to_string(message);
    int phase = 0;
    int lane = 0;
    // A line feed marks the bridge-shaped message, and the "args" object of the JSON after it
    // decides the outcome. "done" ends the run, and "phase" records an arrival, with -1 for a
    // missing field. Anything else, including unparseable JSON, stores the whole text as the
    // error.
    if (const char* call = std::strchr(text, '\n')) {
        Result<nlohmann::json> parsed = parse_json(call + 1);
        const nlohmann::json* args =
            parsed && parsed->is_object() && parsed->contains("args") ? &(*parsed)["args"] : nullptr;
        if (args && args->is_object() && args->contains("done"))
            run->finished = true;
        else if (args && args->is_object() && args->contains("phase"))
            run->log.record(args->value("phase", -1), args->value("lane", -1), now);
        else
            run->error = text;
    } else if (std::strcmp(text, "done") == 0) {
        run->finished = true;
    } else if (std::sscanf(text, "%d %d", &phase, &lane) == 2) {
        // sscanf reads only the first two numbers: "1 7 42" records phase 1, lane 7, and the
        // sequence number is ignored. Text matching neither form, such as "error ...", becomes the
        // error.
        run->log.record(phase, lane, now);
    } else {
        run->error = text;
    }
    // jsc_value_to_string returns a newly allocated string. It is freed only after its last use,
    // the copy into run->error.
    g_free(text);
    // A reply carries a value, as any bridge's must: the smallest JSON answer, as a string.
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":null}");
    // Every message is answered, including "done" and errors, so each of the page's postMessage
    // promises settles.
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    // The error text ends the wait through the error check. Returning FALSE lets other handlers of
    // the signal run as well.
    static_cast<BareRun*>(data)->error = std::string("Loading ") + uri + " failed: " + error->message;
    return FALSE;
}

} // namespace

void register_bench_scheme(WebKitWebContext* context)
{
    // No user data and no destroy notify. The same registration serves the start-up benchmark's
    // default context.
    webkit_web_context_register_uri_scheme(context, "bench", serve_bench_page, nullptr, nullptr);
}

Result<RoundTripFigures> run_bare_roundtrip(const RoundTripOptions& options)
{
    // `run` lives in this frame, and its address is the user data of both signal handlers.
    BareRun run;
    WebKitWebContext* context = webkit_web_context_new();
    register_bench_scheme(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal detail must equal the handler name registered next, which is also the page's
    // window.webkit.messageHandlers.bench.
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), &run);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    const char* post_short = "window.benchCall = (m) => window.webkit.messageHandlers.bench.postMessage("
                             "m.done ? 'done' : m.error ? 'error ' + m.error : m.phase + ' ' + m.lane + ' ' + m.seq);";
    const char* post_bridge_shaped =
        "window.benchCall = (m) => window.webkit.messageHandlers.bench.postMessage("
        "'0123456789abcdef0123456789abcdef\\n' + JSON.stringify({ cmd: 'bench_echo', args: m }))"
        ".then((reply) => JSON.parse(reply).ok);";
    // Injected at document start in the top frame, so benchCall exists before the page's own
    // scripts run.
    WebKitUserScript* script = webkit_user_script_new(
        options.bare_message == BareMessage::bridge_shaped ? post_bridge_shaped : post_short,
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    // g_object_new is used because web-context and user-content-manager are construct-time
    // properties of the view.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    std::string uri = "bench://localhost/roundtrip.html?calls=" + std::to_string(options.calls) +
                      "&inflight=" + std::to_string(options.in_flight);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    bool reached = pump_until([&] { return run.finished || !run.error.empty(); }, options.limit);

    // Both handlers are disconnected before anything is destroyed, so no late signal reaches `run`
    // after this frame ends.
    g_signal_handlers_disconnect_by_data(content, &run);
    g_signal_handlers_disconnect_by_data(view, &run);
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);

    // An error takes precedence over a timeout, and figures are returned only when the page posted
    // its completion in time.
    if (!run.error.empty()) return fail(run.error);
    if (!reached) return fail("The bare round trip did not finish in time.");
    return figures_from(run.log);
}

} // namespace tovan::bench
