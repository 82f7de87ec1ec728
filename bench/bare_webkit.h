#pragma once

// The platform's own limits, measured with WebKitGTK alone: no framework, no permission check,
// no JSON. The shell's figures are reported as ratios to these.

#include "base/result.h"
#include "latency.h"

#include <chrono>
#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tovan::bench {

// What the bare loop's page posts and reads back.
enum class BareMessage {
    // "<phase> <lane> <seq>"; the reply is not read.
    short_text,
    // The bridge's message and reply, to tell what they cost the platform from what the bridge
    // does: a 32-character token, a line feed and JSON.stringify({cmd, args}); the native side
    // parses the JSON, and the page parses the {"ok":null} reply with JSON.parse.
    bridge_shaped,
};

struct RoundTripOptions {
    int calls = 10000;
    int in_flight = 64;
    std::chrono::seconds limit{300};
    BareMessage bare_message = BareMessage::short_text;
};

// Reads a file of bench/page (the folder is compiled in).
Result<std::string> read_page_file(const std::string& relative_path);

// Iterates the default main context until `done` answers true or `limit` has passed.
// Answers whether `done` was reached. Main thread only.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Serves bench/page on the scheme "bench" of `context`, with the MIME type from the extension.
void register_bench_scheme(WebKitWebContext* context);

// Opens a bare WebKitGTK window on bench/page/roundtrip.html served from a custom scheme; the page
// posts each call as a short string to a script message handler with reply, which answers it
// with the string {"ok":null}.
// GTK must be initialised. Main thread only.
Result<RoundTripFigures> run_bare_roundtrip(const RoundTripOptions& options);

} // namespace tovan::bench
