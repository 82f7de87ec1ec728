#pragma once

// An application on the fake backend with the real gateway, the scripted updater facility and a
// registered UpdateHub whose hooks count their calls; the Studio main page calls the commands.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "../main/shell_app.h"
#include "framework/fake/fake_updater.h"
#include "update/update.h"

namespace tovan::testing {

using Script = FakeUpdaterFacility::Script;

inline UpdateRelease release_of(const std::string& version, std::optional<std::string> notes = std::nullopt)
{
    UpdateRelease release;
    release.version = version;
    release.notes = std::move(notes);
    release.download_url = "https://updates.example/tovan-" + version + ".tar.gz";
    release.signature = "signature";
    release.target = "linux-x86_64";
    return release;
}

class UpdateApp : public ::testing::Test {
protected:
    ~UpdateApp() override
    {
        facility->release_downloads();
        if (!data_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(data_dir, ignored);
        }
    }

    // Builds and starts the application with the Studio on `port`; `before_hub` may change the
    // hub's first state (the pending record is read there by the setup step in the program).
    void start(std::uint16_t port = 4317, const std::function<void(UpdateState&)>& before_hub = {})
    {
        studio_port = port;
        AppContext context = shell_test_context();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        context.config.identifier =
            std::string("app.tovan.update-test.") + test->test_suite_name() + "." + test->name();
        context.config.plugins = {{"updater",
                                   {{"endpoints", {"https://updates.example/updates/latest.json"}},
                                    {"pubkey", "unused by the scripted facility"},
                                    {"requireSignedVersion", true}}}};
        Result<RemoteUrlPattern> pattern = RemoteUrlPattern::parse(page_origin() + "/*");
        ASSERT_TRUE(pattern.ok());
        for (const CommandEntry& entry : command_table())
            context.grants.allow[std::string(entry.name)].push_back(CommandGrant{granted_windows, {}, *pattern});

        auto backend = std::make_unique<FakeBackend>();
        fake = backend.get();
        Result<App> built = AppBuilder()
                                .command_handler(dispatch_command)
                                .updater(facility)
                                .build(std::move(context), std::move(backend));
        ASSERT_TRUE(built.ok()) << built.error();
        application.emplace(std::move(built).value());
        ASSERT_TRUE(application->start([](const AppHandle&, const RunEvent&) {}).ok());
        app().manage<StudioPort>(StudioPort{port});
        Result<std::filesystem::path> folder = app().app_data_dir();
        ASSERT_TRUE(folder.ok());
        data_dir = *folder;
        std::filesystem::remove_all(data_dir);

        UpdateState state = initial_update_state("0.1.12", "https://tovan.app/download");
        if (before_hub) before_hub(state);
        app().manage<UpdateHub>(
            std::move(state), port, [this](const AppHandle&) { before_restart_calls.fetch_add(1); },
            [this](AppHandle) { after_failed_install_calls.fetch_add(1); });
    }

    AppHandle app() const { return application->handle(); }
    std::string page_origin() const { return "http://127.0.0.1:" + std::to_string(studio_port); }

    // The Studio main page calls `name`; answers the page's reply.
    Result<PageReply> command(const std::string& name, const std::string& page = "/")
    {
        std::string url = page_origin() + page;
        if (!fake->has_window("main")) {
            WindowConfig config;
            config.label = "main";
            config.url = url;
            EXPECT_TRUE(WindowBuilder(app(), config).build().ok());
        } else {
            EXPECT_TRUE(fake->page_navigates("main", url));
        }
        return fake->call_command("main", url, name, CommandArgs::from_json(nlohmann::json::object()), wait_limit);
    }

    // The snapshot that the command `name` answers; null (with a test failure) when it rejects.
    nlohmann::ordered_json answered(const std::string& name)
    {
        Result<PageReply> reply = command(name);
        EXPECT_TRUE(reply.ok());
        if (!reply) return nullptr;
        EXPECT_EQ(reply->kind, PageReplyKind::Resolved) << reply->value.dump();
        return reply->value;
    }

    nlohmann::ordered_json snapshot() { return update_snapshot(*app().try_state<UpdateHub>()).to_json(); }

    // A check task is running (its result not applied yet).
    bool check_running()
    {
        return app().try_state<UpdateHub>()->with_state([](const UpdateState& state) { return state.checking; });
    }

    // Pumps the main loop until the snapshot satisfies `done`, for at most the wait limit.
    bool wait_for(const std::function<bool(const nlohmann::ordered_json&)>& done)
    {
        return fake->pump_until([&] { return done(snapshot()); }, wait_limit);
    }

    bool wait_for_state(const std::string& state)
    {
        return wait_for([&](const nlohmann::ordered_json& s) { return s["state"] == state; });
    }

    std::shared_ptr<FakeUpdaterFacility> facility = std::make_shared<FakeUpdaterFacility>();
    FakeBackend* fake = nullptr;
    std::optional<App> application;
    std::uint16_t studio_port = 4317;
    std::filesystem::path data_dir;
    std::atomic<int> before_restart_calls{0};
    std::atomic<int> after_failed_install_calls{0};
};

} // namespace tovan::testing
