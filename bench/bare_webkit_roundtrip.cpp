// The bare WebKitGTK round trip: a page posts 10,000 messages one at a time, then 10,000 with 64
// in flight, to a script message handler with reply; prints median and p99 latency and calls/s.

#include "bare_webkit.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    tovan::bench::RoundTripOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0)
            options.calls = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--in-flight") == 0)
            options.in_flight = std::atoi(argv[i + 1]);
    }
    auto figures = tovan::bench::run_bare_roundtrip(options);
    if (!figures) {
        std::fprintf(stderr, "bare_webkit_roundtrip: %s\n", figures.error().c_str());
        return 1;
    }
    std::printf("bare WebKitGTK round trip\n");
    std::printf("  sequential:     %s\n", tovan::bench::describe(figures->sequential).c_str());
    std::printf("  %3d in flight:  %s\n", options.in_flight, tovan::bench::describe(figures->in_flight).c_str());
    return 0;
}
