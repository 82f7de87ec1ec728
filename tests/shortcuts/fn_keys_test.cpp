/*
 * Tests the Fn key path. classify_fn_event sorts one monitored event by its type, key code and
 * modifier flags. install_fn_monitors connects a fake key monitor to a ShortcutHub, whose
 * listeners for the Fn key receive key phases. The fixture records the phases one listener sees,
 * moves time with a manual clock, collects timer bodies without running them, and captures what
 * installation writes to standard error. A last test checks that the quick task listener acts only
 * on a tap.
 */
#include "shortcuts/fn_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace tovan {
namespace {

constexpr std::uint32_t KEY_DOWN = 10;
constexpr std::uint32_t FLAGS_CHANGED = 12;
constexpr std::uint16_t FN = 63;
constexpr std::uint64_t FN_FLAG = 0x800000;
constexpr std::uint64_t SHIFT_FLAG = 0x20000;

TEST(FnKey, ClassifiesMonitoredEvents)
{
    // A flags change of the FN key is Down when FN_FLAG is set and Up when it is not, whatever
    // other flags are set. A flags change of another key is Nothing even with FN_FLAG. Any
    // key-down, FN's included, is OtherKey, and any other event type is Nothing.
    struct Case {
        MonitoredKeyEvent event;
        FnEvent expected;
    } cases[] = {
        {{FLAGS_CHANGED, FN, FN_FLAG}, FnEvent::Down},
        {{FLAGS_CHANGED, FN, FN_FLAG | SHIFT_FLAG}, FnEvent::Down},
        {{FLAGS_CHANGED, FN, 0}, FnEvent::Up},
        {{FLAGS_CHANGED, FN, SHIFT_FLAG}, FnEvent::Up},
        {{FLAGS_CHANGED, 56, SHIFT_FLAG | FN_FLAG}, FnEvent::Nothing},
        {{KEY_DOWN, 0, 0}, FnEvent::OtherKey},
        {{KEY_DOWN, FN, FN_FLAG}, FnEvent::OtherKey},
        {{11, 0, 0}, FnEvent::Nothing},
        {{0, FN, FN_FLAG}, FnEvent::Nothing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, classify_fn_event(c.event))
            << "type " << c.event.type << " key " << c.event.key_code << " flags " << c.event.modifier_flags;
}

class FnMonitorTest : public ::testing::Test {
protected:
    FnMonitorTest()
    {
        // The listener's name is "record"; its phases land in seen for each test to compare.
        hub->add_key_listener(PushKey::Fn, "record",
                              make_key_callback([this](KeyPhase phase) { seen.push_back(phase); }));
    }

    std::string install()
    {
        ::testing::internal::CaptureStderr();
        install_fn_monitors(hub, monitor.get());
        return ::testing::internal::GetCapturedStderr();
    }

    ManualClock clock;
    std::vector<std::function<void()>> timers;
    // The hub's scheduler keeps each timer body in timers instead of running it, so a test decides
    // whether a timer ever fires.
    std::shared_ptr<ShortcutHub> hub = std::make_shared<ShortcutHub>(
        clock, [this](const std::string&, std::function<void()> body) { timers.push_back(std::move(body)); });
    std::shared_ptr<FakeKeyMonitor> monitor = std::make_shared<FakeKeyMonitor>();
    std::vector<KeyPhase> seen;
};

TEST_F(FnMonitorTest, TrustedInstallsBothMonitorsAndTypingWhileFnIsDownCancels)
{
    EXPECT_EQ(install(), "tovan-voice: shortcut Fn monitors installed=true\n");
    EXPECT_EQ(monitor->installed(), (std::vector<MonitorScope>{MonitorScope::Global, MonitorScope::Local}));
    EXPECT_EQ(hub->key_status(PushKey::Fn), KeyStatus::Ready);

    // The Fn press gives Down. The other key's flag change adds nothing, and a key typed while Fn
    // is down turns the press into Cancel, after which the release adds nothing. Global and Local
    // events feed the same listener.
    monitor->inject(MonitorScope::Global, {FLAGS_CHANGED, FN, FN_FLAG});
    monitor->inject(MonitorScope::Local, {FLAGS_CHANGED, 56, FN_FLAG | SHIFT_FLAG}); // Shift cancels nothing
    monitor->inject(MonitorScope::Local, {KEY_DOWN, 0, FN_FLAG});
    monitor->inject(MonitorScope::Global, {FLAGS_CHANGED, FN, 0});
    EXPECT_EQ(seen, (std::vector<KeyPhase>{KeyPhase::Down, KeyPhase::Cancel}));

    seen.clear();
    monitor->inject(MonitorScope::Local, {FLAGS_CHANGED, FN, FN_FLAG});
    // A release 299 ms after the press still counts as a tap.
    clock.advance(std::chrono::milliseconds(299));
    monitor->inject(MonitorScope::Local, {FLAGS_CHANGED, FN, 0});
    EXPECT_EQ(seen, (std::vector<KeyPhase>{KeyPhase::Down, KeyPhase::Tap}));

    // Installed once: a second call leaves the monitors alone.
    EXPECT_EQ(install(), "");
    EXPECT_EQ(monitor->installed().size(), 2u);
}

TEST_F(FnMonitorTest, UntrustedWritesItsLineAndLeavesFnOff)
{
    // Untrusted, installation logs why Fn is not used, installs no monitor and sets the key Off.
    monitor->set_trusted(false);
    EXPECT_EQ(install(), "tovan-voice: shortcut Fn not used: Accessibility is off for Tovan (AXIsProcessTrusted "
                         "false); the shared shortcut and the mic still work\n");
    EXPECT_TRUE(monitor->installed().empty());
    EXPECT_EQ(hub->key_status(PushKey::Fn), KeyStatus::Off);
}

TEST_F(FnMonitorTest, AMonitorTheSystemDoesNotGiveLeavesFnOff)
{
    // Refusing just the Local monitor is enough for installation to report false and leave Fn off.
    monitor->refuse_monitor(MonitorScope::Local);
    EXPECT_EQ(install(), "tovan-voice: shortcut Fn monitors installed=false\n");
    EXPECT_EQ(hub->key_status(PushKey::Fn), KeyStatus::Off);
}

TEST(QuickTask, OnlyATapOpensThePanel)
{
    // Down, Hold, HoldEnd and Cancel never open the panel; only the Tap that follows does.
    int opened = 0;
    KeyCallback listener = quick_task_listener(AppHandle(nullptr), [&](const AppHandle&) { ++opened; });
    for (KeyPhase phase : {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd, KeyPhase::Cancel}) (*listener)(phase);
    EXPECT_EQ(opened, 0);
    (*listener)(KeyPhase::Tap);
    EXPECT_EQ(opened, 1);
}

} // namespace
} // namespace tovan
