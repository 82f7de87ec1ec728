/*
 * Tests the fake folder picker. Answers scripted before a call close each chooser at once, in
 * script order. Calls with no scripted answer stay open until close_next answers the oldest. Every
 * call's prompt is recorded whether or not it was answered.
 */
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovan {
namespace {

using Kind = FolderPickerOutcome::Kind;

TEST(FakeFolderPicker, ScriptedAnswersCloseChoosersInOrder)
{
    FakeFolderPicker picker;
    picker.script({Kind::Chosen, "/home/a/"});
    picker.script({Kind::Cancelled, {}});

    std::vector<FolderPickerOutcome> answers;
    // Each of the two calls takes one scripted answer, so no chooser is left open, which is why
    // open_count is 0 afterwards.
    for (int i = 0; i < 2; ++i)
        picker.choose_folder("Pick", [&](FolderPickerOutcome outcome) { answers.push_back(outcome); });

    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].kind, Kind::Chosen);
    EXPECT_EQ(answers[0].text, "/home/a/");
    EXPECT_EQ(answers[1].kind, Kind::Cancelled);
    EXPECT_EQ(picker.open_count(), 0u);
    EXPECT_EQ(picker.prompts(), (std::vector<std::string>{"Pick", "Pick"}));
}

TEST(FakeFolderPicker, UnscriptedChoosersStayOpenUntilClosedOldestFirst)
{
    FakeFolderPicker picker;
    std::optional<std::string> first;
    std::optional<std::string> second;
    picker.choose_folder("one", [&](FolderPickerOutcome outcome) { first = outcome.text; });
    picker.choose_folder("two", [&](FolderPickerOutcome outcome) { second = outcome.text; });
    EXPECT_EQ(picker.open_count(), 2u);
    EXPECT_FALSE(first || second);

    ASSERT_TRUE(picker.close_next({Kind::Chosen, "/first/"}));
    EXPECT_EQ(first, "/first/");
    EXPECT_FALSE(second);
    ASSERT_TRUE(picker.close_next({Kind::Chosen, "/second/"}));
    EXPECT_EQ(second, "/second/");
    // Both choosers are answered by now, so close_next has none left to close and returns false.
    EXPECT_FALSE(picker.close_next({Kind::Cancelled, {}}));
}

} // namespace
} // namespace tovan
