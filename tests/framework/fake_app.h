/*
 * Fixture that builds an application on a FakeBackend, starts it and records its run events, plus
 * helpers for the test context, window configs and windows. A test calls start once, optionally
 * with its own builder or context, before using handle, fake or build_window.
 */
#pragma once

// A small fixture: an application built on the fake backend and started, with its run events
// recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/fake/fake_backend.h"

namespace tovan::testing {

// Upper bound shared by the tests' pump_until waits.
inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(10);

inline AppContext test_context()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "1.2.3";
    context.config.identifier = "org.tovan.test";
    context.package_info.name = "Tovan";
    context.package_info.version = "1.2.3";
    return context;
}

inline WindowConfig window_config(std::string label, std::string url = "index.html")
{
    WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    return config;
}

class FakeApp : public ::testing::Test {
protected:
    // Builds the application on a fresh fake and starts it.
    void start(AppBuilder builder = AppBuilder(), AppContext context = test_context())
    {
        // The app takes ownership of the backend, so the fake is kept as a raw pointer that stays
        // valid while application lives.
        auto backend = std::make_unique<FakeBackend>();
        fake = backend.get();
        Result<App> built = builder.build(std::move(context), std::move(backend));
        ASSERT_TRUE(built.ok()) << built.error();
        application.emplace(std::move(built).value());
        Status started =
            application->start([this](const AppHandle&, const RunEvent& event) { run_events.push_back(event); });
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // Valid only after start has built the application.
    AppHandle handle() const { return application->handle(); }

    Window build_window(WindowConfig config)
    {
        Result<Window> built = WindowBuilder(handle(), std::move(config)).build();
        EXPECT_TRUE(built.ok()) << built.error();
        return std::move(built).value();
    }

    FakeBackend* fake = nullptr;
    std::optional<App> application;
    std::vector<RunEvent> run_events;
};

} // namespace tovan::testing
