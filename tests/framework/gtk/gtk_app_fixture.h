#pragma once

// An application on the GTK backend with the contract's pages and commands, for the tests that
// only a real engine can answer. It runs on a session bus of the test's own, on which no service
// can be started, so that nothing installed on the machine (a portal, a notification daemon, a
// StatusNotifier host) answers it; a test that plays such a service starts it on that bus.

#include "gtk_driver.h"

namespace tovan::test {

class GtkApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before GTK starts, which may connect to the session bus for its own settings.
        Status own = own_bus.start();
        ASSERT_TRUE(own) << own.error();
        TOVAN_REQUIRE_DISPLAY();
        context = contract::contract_context();
    }

    void TearDown() override { app.reset(); }

    void start(AppBuilder builder = AppBuilder())
    {
        builder.command_handler([this](CommandCall& call) {
            if (more_commands && more_commands(call)) return true;
            if (call.name != "echo") return false;
            calls.push_back(contract::record_call(call));
            call.reply.resolve({{"echo", call.args.json()}, {"text", contract::TRICKY_TEXT}});
            return true;
        });
        builder.on_page_load([this](const Window& window, const PageLoadEvent& event) {
            page_loads.push_back({window.label(), event});
        });
        Result<App> built = builder.build(context, driver.make_backend());
        ASSERT_TRUE(built) << built.error();
        app.emplace(std::move(built).value());
        Status started = app->start([this](const AppHandle&, const RunEvent& event) { run_events.push_back(event); });
        ASSERT_TRUE(started) << started.error();
    }

    AppHandle handle() const { return app->handle(); }

    Window build(WindowConfig config, NavigationHandler on_navigation = {})
    {
        WindowBuilder builder(handle(), std::move(config));
        if (on_navigation) builder.on_navigation(std::move(on_navigation));
        Result<Window> built = builder.build();
        EXPECT_TRUE(built) << built.error();
        return std::move(built).value();
    }

    static WindowConfig config(std::string label, std::string url = "index.html")
    {
        WindowConfig config;
        config.label = std::move(label);
        config.url = std::move(url);
        config.title = "Test " + config.label;
        config.width = 400;
        config.height = 300;
        return config;
    }

    bool finished_loading(const std::string& label, const std::string& url) const
    {
        for (const auto& [window, event] : page_loads) {
            if (window == label && event.phase == PageLoadPhase::Finished && event.url == url) return true;
        }
        return false;
    }

    Window loaded_window(WindowConfig window_config, const std::string& url)
    {
        std::string label = window_config.label;
        Window window = build(std::move(window_config));
        EXPECT_TRUE(pump_until([&] { return finished_loading(label, url); }, contract::WAIT))
            << label << " did not finish loading " << url;
        return window;
    }

    // The main window, whose page's window.open builds "popup-1" (about:blank until it loads).
    Result<Window> build_popup_opener()
    {
        AppHandle application = handle();
        return WindowBuilder(application, config("main"))
            .on_new_window([application](const std::string&, const NewWindowRequest& request) -> std::optional<Window> {
                Result<Window> popup =
                    WindowBuilder(application, config("popup-1", "about:blank")).opener(request).build();
                return popup ? std::optional<Window>(*popup) : std::nullopt;
            })
            .build();
    }

    // The main window, whose page opened "popup-1" with window.open; none, the failure
    // recorded, when either page did not load.
    std::optional<Window> main_with_popup()
    {
        Result<Window> main = build_popup_opener();
        bool opened = main &&
                      pump_until([&] { return finished_loading("main", contract::FIRST_PAGE); }, contract::WAIT) &&
                      call_in_page(view("main"), "window.open('other.html'); return true;", {}) &&
                      pump_until([&] { return finished_loading("popup-1", contract::OTHER_PAGE); }, contract::WAIT);
        EXPECT_TRUE(opened) << (main ? "the main page did not open its popup" : main.error());
        if (!opened) return std::nullopt;
        return *main;
    }

    WebKitWebView* view(const std::string& label) const { return driver.backend().native_web_view(label); }

    OwnSessionBus own_bus;
    AppContext context;
    // Commands of a test's own, asked before "echo".
    CommandHandler more_commands;
    contract::GtkDriver driver;
    std::optional<App> app;
    std::vector<std::pair<std::string, PageLoadEvent>> page_loads;
    std::vector<contract::RecordedCall> calls;
    std::vector<RunEvent> run_events;
};

} // namespace tovan::test
