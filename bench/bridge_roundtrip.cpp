// The bridge round trip: a built-in page calls a trivial command 10,000 times one at a time, then
// 10,000 times with 64 in flight, through the shell's bridge on the GTK backend (injected
// tovanInvoke, permission check, command handler, JSON reply). In the same run the bare WebKitGTK
// loop is measured; the shell's figures are printed as ratios to it.
//
//   bridge_roundtrip [--calls N] [--in-flight N] [--rounds N] [--only bare|bridge] [--bare-message short|bridge]

#include "bare_webkit.h"
#include "bench_app.h"
#include "framework/gtk/gtk_backend.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <cstring>

namespace tovan::bench {
namespace {

// Filled by the command handler and read by pump_until's condition; finished or a non-empty error
// ends the wait, as in the bare loop.
struct BridgeRun {
    ArrivalLog log;
    bool finished = false;
    std::string error;
};

// Answers false, without replying, for any command other than bench_echo. The time is read first
// so that parsing is not counted.
bool record(BridgeRun& run, CommandCall& call)
{
    auto now = std::chrono::steady_clock::now();
    if (call.name != "bench_echo") return false;
    const nlohmann::json& message = call.args.json();
    // "done" finishes the run. "error" is stored as its JSON dump, so a string error keeps its
    // quotes. Anything else records an arrival, with -1 for a missing phase or lane.
    if (message.contains("done"))
        run.finished = true;
    else if (message.contains("error"))
        run.error = message["error"].dump();
    else
        run.log.record(message.value("phase", -1), message.value("lane", -1), now);
    // Every bench_echo call is resolved with null, including "done" and "error", so each of the
    // page's calls settles.
    call.reply.resolve(nullptr);
    return true;
}

Result<RoundTripFigures> run_bridge_roundtrip(const RoundTripOptions& options)
{
    BridgeRun run;
    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create({.ephemeral_web_data = true});
    if (!backend) return fail(backend.error());
    AppBuilder builder;
    // `run` is declared before the app, so it is destroyed after it and outlives every call of
    // this handler.
    builder.command_handler([&run](CommandCall& call) { return record(run, call); });
    Result<App> app = builder.build(bench_context(), std::move(backend).value());
    if (!app) return fail(app.error());
    // The app must start, here with an empty event callback, before a window can be built on its
    // handle.
    if (Status started = app->start([](const AppHandle&, const RunEvent&) {}); !started) return fail(started.error());
    WindowConfig config;
    config.label = "bench";
    config.url =
        "roundtrip.html?calls=" + std::to_string(options.calls) + "&inflight=" + std::to_string(options.in_flight);
    config.width = 800;
    config.height = 600;
    Result<Window> window = WindowBuilder(app->handle(), config).build();
    if (!window) return fail(window.error());
    // Same condition and deadline as the bare loop, so both sides are bounded alike.
    bool reached = pump_until([&] { return run.finished || !run.error.empty(); }, options.limit);
    if (!run.error.empty()) return fail(run.error);
    if (!reached) return fail("The bridge round trip did not finish in time.");
    return figures_from(run.log);
}

void print_ratio(const char* phase, const LatencyStats& ours, const LatencyStats& bare)
{
    // Latency columns divide ours by bare; the last column inverts throughput. A bare rate of
    // 40000 calls/s against ours of 32000 calls/s gives 1.25x, so above 1 means slower in every
    // column.
    std::printf("  %-14s median %.2fx, p99 %.2fx, time per call %.2fx\n", phase, ours.median_us / bare.median_us,
                ours.p99_us / bare.p99_us, bare.calls_per_second / ours.calls_per_second);
}

} // namespace

// The median of one figure over the rounds.
template <typename Figure>
double median_of(const std::vector<RoundTripFigures>& rounds, Figure figure)
{
    std::vector<double> values;
    for (const RoundTripFigures& round : rounds) values.push_back(figure(round));
    std::sort(values.begin(), values.end());
    // Takes the element at index size/2 after sorting. For 5 rounds that is the third smallest,
    // and for an even count the upper of the two middle values. Rounds are at least 1 because
    // --rounds is clamped.
    return values[values.size() / 2];
}

LatencyStats median_stats(const std::vector<RoundTripFigures>& rounds, LatencyStats RoundTripFigures::*phase)
{
    // The first round's stats are copied so that fields not recomputed keep its values. Median,
    // p99 and calls/s are each replaced by their own median across rounds, so the result may
    // combine figures from different rounds.
    LatencyStats stats = rounds.front().*phase;
    stats.median_us = median_of(rounds, [phase](const RoundTripFigures& f) { return (f.*phase).median_us; });
    stats.p99_us = median_of(rounds, [phase](const RoundTripFigures& f) { return (f.*phase).p99_us; });
    stats.calls_per_second =
        median_of(rounds, [phase](const RoundTripFigures& f) { return (f.*phase).calls_per_second; });
    return stats;
}

} // namespace tovan::bench

int main(int argc, char** argv)
{
    using namespace tovan::bench;
    gtk_init(&argc, &argv);
    RoundTripOptions options;
    int rounds = 5;
    std::string only;
    // Arguments are read in flag and value pairs: a trailing flag without a value is ignored, and
    // an unknown flag skips its value too. atoi gives 0 for non-numeric text.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0)
            options.calls = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--in-flight") == 0)
            options.in_flight = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--bare-message") == 0)
            options.bare_message =
                std::strcmp(argv[i + 1], "bridge") == 0 ? BareMessage::bridge_shaped : BareMessage::short_text;
    }
    // Rounds alternate between the two, so that a busy moment of the machine hits both alike.
    std::vector<RoundTripFigures> bare_rounds;
    std::vector<RoundTripFigures> our_rounds;
    for (int round = 0; round < rounds; ++round) {
        // "--only bridge" replaces the bare run with empty figures, and "--only bare" does the
        // same for the bridge run below.
        tovan::Result<RoundTripFigures> bare =
            only == "bridge" ? tovan::Result<RoundTripFigures>(RoundTripFigures{}) : run_bare_roundtrip(options);
        // Any failing round ends the program with status 1 before anything is printed.
        if (!bare) {
            std::fprintf(stderr, "bridge_roundtrip: bare loop: %s\n", bare.error().c_str());
            return 1;
        }
        tovan::Result<RoundTripFigures> ours =
            only == "bare" ? tovan::Result<RoundTripFigures>(RoundTripFigures{}) : run_bridge_roundtrip(options);
        if (!ours) {
            std::fprintf(stderr, "bridge_roundtrip: bridge: %s\n", ours.error().c_str());
            return 1;
        }
        // Both results are pushed only after both succeeded, so the two vectors always hold the
        // same number of rounds.
        bare_rounds.push_back(*bare);
        our_rounds.push_back(*ours);
    }
    LatencyStats bare_sequential = median_stats(bare_rounds, &RoundTripFigures::sequential);
    LatencyStats bare_in_flight = median_stats(bare_rounds, &RoundTripFigures::in_flight);
    LatencyStats our_sequential = median_stats(our_rounds, &RoundTripFigures::sequential);
    LatencyStats our_in_flight = median_stats(our_rounds, &RoundTripFigures::in_flight);
    char in_flight[32];
    // 32 bytes hold "%d in flight:" for any int value.
    std::snprintf(in_flight, sizeof in_flight, "%d in flight:", options.in_flight);
    std::printf("round trips, %d calls per phase, median of %d alternating rounds\n", options.calls, rounds);
    std::printf("bare WebKitGTK loop (the platform's limit)%s\n",
                options.bare_message == BareMessage::bridge_shaped
                    ? ", posting the bridge's message and parsing its reply"
                    : "");
    std::printf("  %-14s %s\n", "sequential:", describe(bare_sequential).c_str());
    std::printf("  %-14s %s\n", in_flight, describe(bare_in_flight).c_str());
    std::printf("tovan bridge (tovanInvoke, permission check, command, JSON reply)\n");
    std::printf("  %-14s %s\n", "sequential:", describe(our_sequential).c_str());
    std::printf("  %-14s %s\n", in_flight, describe(our_in_flight).c_str());
    std::printf("ratio tovan / bare (target at most 1.2)\n");
    print_ratio("sequential:", our_sequential, bare_sequential);
    print_ratio(in_flight, our_in_flight, bare_in_flight);
    return 0;
}
