/*
 * Tests install_dock_menu against the platform's Dock. A successful install sets a three-entry
 * menu whose tags 1 to 3 hand a DockItemKind to the handler. Each failure case returns a reason,
 * logs it to stderr as "Tovan: no Dock menu (reason)", and leaves no methods on the delegate. The
 * fixture's install captures stderr around the call and records every kind the handler receives in
 * `chosen`. A fresh start means resetting the application, replacing the platform and calling
 * start again.
 */
#include "dock/dock_menu.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell_app.h"

namespace tovan {
namespace {

class DockMenuSetup : public testing::ShellApp {
protected:
    void SetUp() override { start(); }

    std::optional<std::string> install()
    {
        ::testing::internal::CaptureStderr();
        std::optional<std::string> reason =
            install_dock_menu(app(), [this](DockItemKind kind) { chosen.push_back(kind); });
        log = ::testing::internal::GetCapturedStderr();
        return reason;
    }

    std::vector<DockItemKind> chosen;
    std::string log;
};

TEST_F(DockMenuSetup, AddsTheMenuWhoseEntriesHandTheirKindOn)
{
    EXPECT_EQ(install(), std::nullopt);
    EXPECT_EQ(log, "");
    ASSERT_TRUE(platform.dock->has_methods());
    DockMenu expected{"Tovan", {{"New thread", 1}, {"Tovan it\u2026", 2}, {"Decisions", 3}}};
    EXPECT_EQ(platform.dock->menu(), expected);
    EXPECT_EQ(platform.dock->menu(), expected) << "the menu is kept";

    // Tags outside 1 to 3, and a choice sent with no tag, are accepted by the Dock but reach no
    // handler.
    for (std::optional<std::int64_t> tag : {std::optional<std::int64_t>(0), std::optional<std::int64_t>(4),
                                            std::optional<std::int64_t>(-1), std::optional<std::int64_t>()})
        EXPECT_TRUE(platform.dock->choose(tag));
    EXPECT_TRUE(chosen.empty()) << "tags 0 and 4, and no sender, do nothing";
    // Tag 3 maps to Decisions, 1 to NewThread and 2 to Quick, recorded in the order chosen.
    for (std::int64_t tag : {3, 1, 2}) EXPECT_TRUE(platform.dock->choose(tag));
    EXPECT_EQ(chosen,
              (std::vector<DockItemKind>{DockItemKind::Decisions, DockItemKind::NewThread, DockItemKind::Quick}));
}

TEST_F(DockMenuSetup, EveryFailureIsLoggedAndLeavesNoEntries)
{
    struct {
        const char* what;
        DockDelegate delegate;
        bool refuse_menu;
        bool refuse_item;
        std::string reason;
    } cases[] = {
        {"no application class", DockDelegate::NoApplicationClass, false, false, "no NSApplication"},
        {"no application", DockDelegate::NoApplication, false, false, "no application"},
        {"no delegate", DockDelegate::NoDelegateYet, false, false, "the application has no delegate yet"},
        {"Linux", DockDelegate::EntriesInDesktopEntry, false, false,
         "the launcher's entries live in the desktop entry"},
        {"menu taken", DockDelegate::Found, true, false, "the app delegate already answers the Dock menu"},
        {"item taken", DockDelegate::Found, false, true, "the app delegate already answers the Dock menu"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new application and platform, so methods added in an earlier
        // case cannot carry over.
        application.reset();
        platform = FakePlatform{};
        start();
        platform.dock->set_delegate(c.delegate);
        if (c.refuse_menu) platform.dock->refuse_menu_method();
        if (c.refuse_item) platform.dock->refuse_item_method();
        EXPECT_EQ(install(), c.reason) << c.what;
        EXPECT_EQ(log, "Tovan: no Dock menu (" + c.reason + ")\n") << c.what;
        EXPECT_FALSE(platform.dock->has_methods()) << c.what;
    }
}

TEST_F(DockMenuSetup, TheHandlerIsSetOnceAndAnEntryBeforeItDoesNothing)
{
    platform.dock->set_delegate(DockDelegate::NoDelegateYet);
    EXPECT_TRUE(install());
    application.reset();
    platform = FakePlatform{};
    start();
    // Invoking an entry's action before any handler is installed drops the choice.
    dock_item_action(app(), 1);
    EXPECT_TRUE(chosen.empty()) << "no handler yet";
    EXPECT_EQ(install(), std::nullopt);
    std::vector<DockItemKind> second;
    ::testing::internal::CaptureStderr();
    // A second install is refused and logged, and choosing an entry still reaches the first
    // handler.
    EXPECT_EQ(install_dock_menu(app(), [&](DockItemKind kind) { second.push_back(kind); }),
              "the Dock menu is already set");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tovan: no Dock menu (the Dock menu is already set)\n");
    EXPECT_TRUE(platform.dock->choose(2));
    EXPECT_EQ(chosen, std::vector<DockItemKind>{DockItemKind::Quick}) << "the first handler stays";
    EXPECT_TRUE(second.empty());
}

} // namespace
} // namespace tovan
