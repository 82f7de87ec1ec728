// What the sessions count as a ThreadSanitizer finding in the shell's output.

#include "shell_session.h"

#include <gtest/gtest.h>

namespace tovan::e2e {
namespace {

// Builds one report in the shape ThreadSanitizer prints: a separator, the WARNING heading naming
// `kind`, a top frame inside `frame`, a second frame, then a SUMMARY line naming the same kind and
// frame, and a closing separator.
std::string report(std::string_view kind, std::string_view frame)
{
    return "==================\nWARNING: ThreadSanitizer: " + std::string(kind) + " (pid=42)\n    #0 <null> <null> (" +
           std::string(frame) +
           "+0x193d930)\n    #1 main /src/main.cpp:49\n\nSUMMARY: ThreadSanitizer: " + std::string(kind) + " (" +
           std::string(frame) + "+0x193d930) \n==================\n";
}

TEST(ThreadReports, OnlyTheCollectorSignalOfJavaScriptCoreIsLeftOut)
{
    // Only `collector` should be dropped: the same kind of report from the program's own binary
    // (`ours`) and a data race inside the JavaScriptCore library (`race`) must both still be
    // counted.
    const std::string collector = report("signal handler spoils errno", "/lib/libjavascriptcoregtk-4.1.so.0");
    const std::string ours = report("signal handler spoils errno", "/work/build/tovan");
    const std::string race = report("data race", "/lib/libjavascriptcoregtk-4.1.so.0");
    struct Case {
        std::string output;
        std::size_t reports;
    };
    // Each case pairs an output with the number of reports expected, e.g. collector + race + ours
    // gives 2 because only the collector report is dropped.
    const Case cases[] = {
        {"Tovan: started\n", 0},
        {"Tovan: started\n" + collector + "Tovan: quit\n", 0},
        {collector + collector, 0},
        {ours, 1},
        {race, 1},
        {collector + race + "Tovan: quit\n" + ours, 2},
        // A report cut off by the end of the output still counts.
        {"WARNING: ThreadSanitizer: data race (pid=42)\n    #0 tovan::f()", 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found = unexpected_thread_reports(c.output);
        EXPECT_EQ(found.size(), c.reports) << c.output;
        // Each returned report must begin with the WARNING heading, not with the separator line
        // above it.
        for (const std::string& text : found) EXPECT_EQ(text.rfind("WARNING: ThreadSanitizer: ", 0), 0u) << text;
    }
}

} // namespace
} // namespace tovan::e2e
