#pragma once

// A small fixture for the shell's command and window tests: an application on the fake backend
// whose permission table lets every shell command through from the windows and pages the tests
// use, so that the shell's own checks are what decides.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "shell/callers.h"
#include "main/gateway.h"
#include "main/platform_setup.h"
#include "platform/fake/fake_platform.h"

namespace tovan::testing {

inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(10);

// Pages the permission table admits in the tests (and the built-in pages).
inline const std::vector<std::string> granted_origins = {
    "http://127.0.0.1:4317/*", "http://localhost:4317/*", "http://127.0.0.1:4400/*",
    "http://localhost:4400/*", "http://[::1]:4317/*",     "https://localhost:4317/*",
};
inline const std::vector<std::string> granted_windows = {"main", "panel", "popup-1", "popup-7"};

inline AppContext shell_test_context()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "0.1.12";
    context.config.identifier = "app.tovan.test";
    context.package_info.name = "Tovan";
    context.package_info.version = "0.1.12";
    for (const CommandEntry& entry : command_table()) {
        std::vector<CommandGrant>& grants = context.grants.allow[std::string(entry.name)];
        grants.push_back(CommandGrant{granted_windows, {}, std::nullopt});
        for (const std::string& origin : granted_origins) {
            Result<RemoteUrlPattern> pattern = RemoteUrlPattern::parse(origin);
            EXPECT_TRUE(pattern.ok()) << origin;
            if (pattern) grants.push_back(CommandGrant{granted_windows, {}, *pattern});
        }
    }
    return context;
}

// The expected value keeps its keys in the order written, as the page receives them.
inline PageReply resolved(nlohmann::ordered_json value) { return PageReply{PageReplyKind::Resolved, std::move(value)}; }

inline PageReply rejected(std::string text)
{
    return PageReply{PageReplyKind::Rejected, nlohmann::json(std::move(text))};
}

inline void expect_reply(const Result<PageReply>& reply, const PageReply& expected)
{
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->kind, expected.kind) << reply->value.dump();
    EXPECT_EQ(reply->value, expected.value);
}

class ShellApp : public ::testing::Test {
protected:
    // Builds the application with the gateway as its command handler and starts it. A port of
    // none leaves StudioPort unregistered.
    void start(std::optional<std::uint16_t> studio_port = 4317, bool with_platform = true)
    {
        auto backend = std::make_unique<FakeBackend>();
        fake = backend.get();
        AppBuilder builder;
        builder.command_handler(dispatch_command);
        if (with_notifications) builder.notifications();
        Result<App> built = builder.build(shell_test_context(), std::move(backend));
        ASSERT_TRUE(built.ok()) << built.error();
        application.emplace(std::move(built).value());
        Status started = application->start([](const AppHandle&, const RunEvent&) {});
        ASSERT_TRUE(started.ok()) << started.error();
        if (studio_port) app().manage<StudioPort>(StudioPort{*studio_port});
        if (with_platform) setup_platform_services(app(), platform.services());
    }

    AppHandle app() const { return application->handle(); }

    // A window (built on first use, without handlers) that shows `url`.
    void show_page(const std::string& label, const std::string& url)
    {
        if (!fake->has_window(label)) {
            WindowConfig config;
            config.label = label;
            config.url = url;
            Result<Window> built = WindowBuilder(app(), config).build();
            ASSERT_TRUE(built.ok()) << built.error();
            return;
        }
        ASSERT_TRUE(fake->page_navigates(label, url)) << label << " " << url;
    }

    // The page `url` in window `label` calls `name`; answers the page's reply.
    Result<PageReply> call(const std::string& label, const std::string& url, const std::string& name,
                           nlohmann::json args = nlohmann::json::object())
    {
        show_page(label, url);
        return fake->call_command(label, url, name, CommandArgs::from_json(std::move(args)), wait_limit);
    }

    FakeBackend* fake = nullptr;
    // Whether start() builds the application with the notification facility.
    bool with_notifications = false;
    std::optional<App> application;
    FakePlatform platform;
};

} // namespace tovan::testing
