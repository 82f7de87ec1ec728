#pragma once

// The shell's handlers on the fake backend: an application built with the real menu, page-load,
// window-event and run-event handlers (and, when asked, the real setup step), whose services are
// fakes that record what they were asked, a manual clock, and threads the test can wait for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "confirm/decision_check.h"
#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "main/event_handlers.h"
#include "main/platform_setup.h"
#include "main/setup.h"
#include "main/shell_services.h"
#include "shortcuts/panel_shortcut.h"
#include "shell/callers.h"
#include "main_test_support.h"
#include "platform/fake/fake_platform.h"

namespace tovan::startup_testing {

// Starts the handlers' threads as plain threads and knows when all of them have ended.
class ThreadTracker {
public:
    ~ThreadTracker() { join_all(); }

    void spawn(std::function<void()> body)
    {
        m_running.fetch_add(1);
        m_started.fetch_add(1);
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back([this, body = std::move(body)] {
            body();
            m_running.fetch_sub(1);
        });
    }

    bool idle() const { return m_running.load() == 0; }
    int started() const { return m_started.load(); }

    void join_all()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::atomic<int> m_running{0};
    std::atomic<int> m_started{0};
};

// Holds the decision check's lock on a thread of its own, as a check does while its prompt is
// open, until `release` (or the end of the object).
class HeldDecisionCheck {
public:
    explicit HeldDecisionCheck(const AppHandle& app)
        : m_thread([this, check = decision_check_state(app)] {
              std::lock_guard decision(check->DECISION_CHECK_LOCK);
              std::unique_lock lock(m_mutex);
              m_held = true;
              m_changed.notify_all();
              m_changed.wait(lock, [&] { return m_released; });
          })
    {}
    ~HeldDecisionCheck() { release(); }

    // Whether the thread took the lock within the tests' wait limit.
    bool wait_until_held()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, real_wait_limit, [&] { return m_held; });
    }

    // Gives the lock back and waits for the thread to end.
    void release()
    {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    std::thread m_thread; // last: it starts once the members it uses are there
};

// What the fake services were asked. Any thread.
struct ServiceCalls {
    std::atomic<int> studio_starts{0};
    std::atomic<int> status_replays{0};
    std::atomic<int> studio_stops{0};
    std::atomic<int> studio_process_registrations{0};
    std::atomic<int> studio_attaches{0};
    std::atomic<int> meeting_questions{0};
    std::atomic<int> panel_toggles{0};
    // The anchor of every toggle, under `mutex`.
    std::mutex mutex;
    std::vector<std::optional<Rect>> panel_anchors;
    std::atomic<int> panel_hides{0};
    std::atomic<int> panel_discards{0};
    // The errors shown on the splash page, under `mutex`.
    std::vector<std::string> studio_errors;
    std::atomic<int> close_questions{0};
    std::atomic<std::uint16_t> close_question_port{0};
    // Answers of the fakes.
    std::atomic<bool> close_needs_page{false};
    std::atomic<bool> recording{false};
    std::atomic<std::uint16_t> studio_port{4317};
};

inline WindowConfig main_window_entry()
{
    WindowConfig entry;
    entry.label = "main";
    entry.create = false;
    entry.url = "index.html";
    entry.title = "Tovan";
    entry.width = 1440;
    entry.height = 900;
    entry.min_width = 800;
    entry.min_height = 480;
    entry.center = true;
    return entry;
}

inline AppContext startup_test_context()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "0.1.12";
    context.config.identifier = "org.tovan.test";
    context.config.windows = {main_window_entry()};
    context.package_info.name = "Tovan";
    context.package_info.version = "0.1.12";
    return context;
}

// The panel as the handlers see it, counting their requests.
class FakePanel final : public PanelControl {
public:
    explicit FakePanel(ServiceCalls& calls) : m_calls(calls) {}
    void toggle(const AppHandle&, std::optional<Rect> anchor) override
    {
        std::lock_guard lock(m_calls.mutex);
        m_calls.panel_anchors.push_back(anchor);
        m_calls.panel_toggles.fetch_add(1);
    }
    void hide(const AppHandle&) override { m_calls.panel_hides.fetch_add(1); }
    void discard(const AppHandle&) override { m_calls.panel_discards.fetch_add(1); }

private:
    ServiceCalls& m_calls;
};

class ShellTest : public ::testing::Test {
protected:
    ShellTest()
    {
        services.clock = &clock;
        // No background update checks: their loop would outlive the test.
        services.host =
            HostContext::fixed({{"TMPDIR", folder.path().string()}, {"QMP_FLAG_UPDATE_CHECK", "off"}}, std::nullopt);
        services.arguments = {"/usr/bin/tovan"};
        services.spawn_thread = [this](const std::string&, std::function<void()> body) {
            threads.spawn(std::move(body));
        };
        services.studio = std::make_shared<FakeStudio>(*this);
        services.panel = std::make_shared<FakePanel>(calls);
    }

    // The Studio as the handlers see it, counting their requests.
    class FakeStudio final : public StudioControl {
    public:
        explicit FakeStudio(ShellTest& test) : m_test(test) {}
        void register_process(const AppHandle&) override { m_test.calls.studio_process_registrations.fetch_add(1); }
        void start(AppHandle app) override
        {
            if (m_test.on_start_studio) m_test.on_start_studio(app);
            m_test.calls.studio_starts.fetch_add(1);
        }
        void stop_on_exit(const AppHandle&) override { m_test.calls.studio_stops.fetch_add(1); }
        void replay_status(const AppHandle&) override { m_test.calls.status_replays.fetch_add(1); }
        void show_error(const AppHandle&, std::string_view message) override
        {
            std::lock_guard lock(m_test.calls.mutex);
            m_test.calls.studio_errors.emplace_back(message);
        }
        void attach(const AppHandle&) override { m_test.calls.studio_attaches.fetch_add(1); }
        MeetingCaptureState meeting_state(std::uint16_t) override
        {
            m_test.calls.meeting_questions.fetch_add(1);
            return MeetingCaptureState{m_test.calls.recording.load(), true};
        }
        bool close_needs_page(std::uint16_t port) override
        {
            m_test.calls.close_question_port = port;
            m_test.calls.close_questions.fetch_add(1);
            return m_test.calls.close_needs_page.load();
        }

    private:
        ShellTest& m_test;
    };

    ~ShellTest() override
    {
        // Wakes every timer, again and again since a thread may only now reach its sleep, so
        // that each thread runs to its end while the loop still serves it.
        // The long-lived threads (the meeting poll) end with the event loop.
        if (application && !application->exit_code()) handle().exit(0);
        auto give_up_at = std::chrono::steady_clock::now() + real_wait_limit;
        while (fake && !threads.idle() && std::chrono::steady_clock::now() < give_up_at) {
            clock.advance(std::chrono::hours(24));
            fake->pump_until([this] { return threads.idle(); }, std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(threads.idle()) << "a handler thread did not end";
        threads.join_all();
    }

    // Builds the application on a fresh fake with the shell's handlers and starts it; with a
    // setup context, the real setup step runs as the application starts (and registers its
    // Studio port), otherwise calls.studio_port is registered.
    Status start_app(AppContext context = startup_test_context(), std::optional<SetupContext> setup = std::nullopt)
    {
        AppBuilder builder;
        builder.global_shortcuts(on_shortcut_event);
        builder.menu(build_app_menu);
        builder.on_menu_event(handle_menu_event);
        builder.on_page_load(
            [this](const Window& webview, const PageLoadEvent& event) { handle_page_load(services, webview, event); });
        builder.on_window_event(
            [this](const Window& window, WindowEvent& event) { handle_window_event(services, window, event); });
        if (updater) builder.updater(updater);
        if (setup) {
            builder.setup([this, setup = *setup](const AppHandle& app) { return setup_app(app, setup, services); });
        }
        auto backend = std::make_unique<FakeBackend>();
        fake = backend.get();
        backend->set_monitors({monitor});
        if (before_start) before_start(*backend);
        Result<App> built = builder.build(std::move(context), std::move(backend));
        if (!built) return fail(built.error());
        application.emplace(std::move(built).value());
        setup_platform_services(application->handle(), platform.services());
        if (!setup) application->handle().manage<StudioPort>(StudioPort{calls.studio_port.load()});
        return application->start(
            [this](const AppHandle& app, const RunEvent& event) { handle_run_event(services, app, event); });
    }

    AppHandle handle() const { return application->handle(); }

    Window build_window(std::string label, std::string url = "index.html")
    {
        WindowConfig config;
        config.label = std::move(label);
        config.url = std::move(url);
        Result<Window> built = WindowBuilder(handle(), std::move(config)).build();
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
        return std::move(built).value();
    }

    bool pump_until(const std::function<bool()>& done)
    {
        return fake->pump_until(done, std::chrono::duration_cast<std::chrono::milliseconds>(real_wait_limit));
    }

    // Pumps until every handler thread has ended.
    bool settle()
    {
        return pump_until([this] { return threads.idle(); });
    }

    const std::vector<std::string>& scripts(const std::string& label) const { return fake->window(label).scripts; }

    std::size_t script_count(const std::string& label, const std::string& script) const
    {
        const auto& all = scripts(label);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), script));
    }

    std::size_t request_count(const std::string& label, WindowRequestKind kind) const
    {
        const auto& all = fake->window(label).requests;
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), kind));
    }

    Monitor monitor = [] {
        Monitor m;
        m.name = "screen";
        m.size = {1920, 1080};
        m.work_area_size = {1920, 1080};
        return m;
    }();
    ManualClock clock;
    ScratchFolder folder;
    ThreadTracker threads;
    ServiceCalls calls;
    FakePlatform platform;
    std::function<void(const AppHandle&)> on_start_studio;
    // Prepares the fake before the application starts (failures to inject, say).
    std::function<void(FakeBackend&)> before_start;
    // The application's updater facility; none leaves it out.
    std::shared_ptr<UpdaterFacility> updater;
    ShellServices services;
    FakeBackend* fake = nullptr;
    // Last, so that the application goes first when the test ends.
    std::optional<App> application;
};

} // namespace tovan::startup_testing
