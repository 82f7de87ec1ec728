// The bare WebKitGTK start-up: a window whose web view loads bench/page/startup/index.html from a
// custom scheme. Prints "load-finished" with the milliseconds since main() began when the page has
// loaded, then exits; bench_startup times it from process start. With "--stay" the window stays
// open until the program is ended, for the idle and memory benchmarks.

#include "bare_webkit.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const auto g_main_entered = std::chrono::steady_clock::now();
bool g_stay = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_main_entered).count();
    std::printf("load-finished %.1f ms after main\n", ms);
    std::fflush(stdout);
    if (!g_stay) gtk_main_quit();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    std::fprintf(stderr, "bare_webkit_startup: loading %s failed: %s\n", uri, error->message);
    gtk_main_quit();
    return FALSE;
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    g_stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    tovan::bench::register_bench_scheme(webkit_web_context_get_default());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/startup/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
