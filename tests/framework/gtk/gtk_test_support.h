#pragma once

// Shared helpers of the GTK backend's tests: GTK started once per process, bounded waits on the
// main loop, and helper programs run with a deadline while the loop keeps turning.

#include "../../base/scratch_folder.h"
#include "base/result.h"
#include "private_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tovan::test {

// Starts GTK once; false when the process has no display.
bool gtk_ready();

// Makes the bus at `address` this process's session bus, for a test that plays a desktop
// service on a bus of its own. Call it before GTK starts: GIO keeps the first session bus it
// connects to for the whole process, so this fails when that happened already (under ctest
// every test runs in a process of its own).
Status use_session_bus(const std::string& address);

// A session bus of the test's own (see launch::PrivateBus), made this process's session bus
// with use_session_bus, for a test that plays a desktop service. Start it before GTK starts;
// the bus ends with the object.
class OwnSessionBus {
public:
    Status start();
    const std::string& address() const { return m_bus->address(); }

private:
    ScratchFolder m_folder;
    std::optional<launch::PrivateBus> m_bus;
};

// Whether `name` has an owner on this process's session bus.
bool session_name_owned(const std::string& name);

#define TOVAN_REQUIRE_DISPLAY()                                                                                        \
    do {                                                                                                               \
        if (!::tovan::test::gtk_ready())                                                                               \
            GTEST_SKIP() << "This test needs an X display and a session bus; run scripts/test.";                       \
    } while (false)

// Whether GTK runs on an X11 display rather than as a Wayland client (see
// scripts/test-desktops).
bool on_x11();

// For a test of what only an X11 display has; `why` says what Wayland lacks.
#define TOVAN_REQUIRE_X11(why)                                                                                         \
    do {                                                                                                               \
        TOVAN_REQUIRE_DISPLAY();                                                                                       \
        if (!::tovan::test::on_x11()) GTEST_SKIP() << "Not on a Wayland display: " << why;                             \
    } while (false)

// Turns the default main context until `done` answers true; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Asks `check` every `interval` while the loop turns, for checks that turn the loop themselves
// (questions to the page); false when `limit` passed first.
bool poll_until(const std::function<bool()>& check, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));
// Turns the default main context for `duration`, for checks that something does not happen.
void pump_for(std::chrono::milliseconds duration);

struct ProgramRun {
    int exit_status = -1;
    std::string output; // standard output
};

// Runs a program (searched on PATH) and waits at most `limit`, turning the main loop meanwhile.
// `environment` entries replace or, with an empty value, remove variables. A program still
// running at the deadline is killed and the run is an error.
Result<ProgramRun> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const std::map<std::string, std::string>& environment = {});

// Types `keys` (xdotool's names, "ctrl+w") into the window that has the keyboard: on the X
// display, or under the Wayland compositor of scripts/test-desktops on the X display that is its
// seat (TOVAN_TEST_SEAT_DISPLAY).
Result<ProgramRun> press_keys(const std::string& keys);

// A helper program that runs in the background (a tray host) until the object goes.
class BackgroundProgram {
public:
    static Result<BackgroundProgram> start(const std::vector<std::string>& argv);
    // Starts a desktop service that the test plays and waits at most `limit`, turning the main
    // loop, until it owns `name` on this process's session bus.
    static Result<BackgroundProgram> start_service(const std::vector<std::string>& argv, const std::string& name,
                                                   std::chrono::milliseconds limit);
    BackgroundProgram(BackgroundProgram&& other) noexcept;
    BackgroundProgram& operator=(BackgroundProgram&&) = delete;
    ~BackgroundProgram();

private:
    explicit BackgroundProgram(void* process) : m_process(process) {}
    void* m_process;
};

// Runs `body` as the body of an async function in the page's own world, with `arguments` as
// its string parameters, and answers its result as JSON once its promise settles. A thrown
// error or rejection is an error with its message.
Result<nlohmann::json> call_in_page(WebKitWebView* view, const std::string& body,
                                    const std::map<std::string, std::string>& arguments,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace tovan::test
