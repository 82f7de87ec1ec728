// The splash page in the real web engine: what window.tovanStatus shows, and "Try again".

#include "splash_app.h"

#include "shell/product.h"

#include <gtest/gtest.h>

namespace tovan::e2e {
namespace {

// The address the "download page" cases put at the end, in the middle, or in the detail of a
// message.
const std::string download_page(PRODUCT_DOWNLOAD_PAGE);

// What the page shows, read from the page itself.
const char* const read_view = R"(
const status = document.getElementById('status');
const detail = document.getElementById('detail');
const retry = document.getElementById('retry');
const links = Array.from(status.querySelectorAll('a')).map((a) => ({ href: a.href, text: a.textContent }));
return { status: status.textContent, statusClass: status.className, links: links,
         statusEndsWithLink: status.lastChild !== null && status.lastChild.previousSibling !== null &&
                             status.lastChild.previousSibling.nodeName === 'A' && status.lastChild.textContent === '.',
         detail: detail.textContent, detailShown: !detail.hidden && getComputedStyle(detail).display !== 'none',
         retryShown: !retry.hidden && getComputedStyle(retry).display !== 'none' };)";

// One `report` call and what the page should show after it; `expected` lists only the members to
// check, and all others in the view are ignored.
struct StatusCase {
    const char* name;
    std::string message;
    bool is_error;
    nlohmann::json expected; // the members of the view that the case is about
};

// Each test gets a fresh app on a loaded splash page; `SetUp` requires a display and stops the
// test if `open` fails.
class SplashEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        Status opened = app.open();
        ASSERT_TRUE(opened) << opened.error();
    }

    // On a failed read it records the failure and returns a null value, so the checks that follow
    // fail on their comparisons instead of reading an empty result.
    nlohmann::json view()
    {
        Result<nlohmann::json> read = app.run(read_view);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : nlohmann::json();
    }

    SplashApp app;
};

TEST_F(SplashEngine, StatusShowsParagraphsLinkAndButton)
{
    const nlohmann::json no_links = nlohmann::json::array();
    // A blank line splits the message: "First part.\n\nSecond part.\n\nThird part." shows "First
    // part." and puts the rest in the detail, while a single line feed stays in the status. The
    // download address becomes a link followed by "." only at the very end of an error's first
    // paragraph; in progress, mid-sentence or in the detail it stays plain text.
    const StatusCase cases[] = {
        {"three paragraphs",
         "First part.\n\nSecond part.\n\nThird part.",
         true,
         {{"status", "First part."},
          {"statusClass", "error"},
          {"detail", "Second part.\n\nThird part."},
          {"detailShown", true},
          {"retryShown", true}}},
        {"single line feeds stay whole",
         "one\ntwo",
         false,
         {{"status", "one\ntwo"}, {"statusClass", ""}, {"detail", ""}, {"detailShown", false}, {"retryShown", false}}},
        {"error ending with the download page",
         "Get the Studio from " + download_page,
         true,
         {{"status", "Get the Studio from tovan.app."},
          {"links", {{{"href", download_page}, {"text", "tovan.app"}}}},
          {"statusEndsWithLink", true},
          {"retryShown", true}}},
        {"the same as progress",
         "Get the Studio from " + download_page,
         false,
         {{"status", "Get the Studio from " + download_page}, {"links", no_links}, {"retryShown", false}}},
        {"the address not at the very end",
         "See " + download_page + " now.",
         true,
         {{"status", "See " + download_page + " now."}, {"links", no_links}, {"retryShown", true}}},
        {"the address in the detail only",
         "Failed.\n\nSee " + download_page,
         true,
         {{"status", "Failed."}, {"links", no_links}, {"detail", "See " + download_page}}},
        {"empty error",
         "",
         true,
         {{"status", ""}, {"statusClass", "error"}, {"detailShown", false}, {"retryShown", true}}},
    };
    // Every case first reports an error with detail, so a member that should change back is seen
    // changing.
    for (const StatusCase& c : cases) {
        // Each case starts from a page in the error view with detail, so every change shows.
        ASSERT_TRUE(app.report("Earlier.\n\nEarlier detail.", true));
        ASSERT_TRUE(app.report(c.message, c.is_error));
        nlohmann::json shown = view();
        // `shown[member]` is null for a member the view lacks, so the check fails rather than
        // skips.
        for (const auto& [member, value] : c.expected.items())
            EXPECT_EQ(shown[member], value) << c.name << ": " << member << " in " << shown.dump();
    }
}

// Both views are read before any check, so a failed `report` stops the test before either is
// compared.
TEST_F(SplashEngine, ProgressAfterAnErrorHidesTheButtonAndTheErrorColour)
{
    ASSERT_TRUE(app.report("Broken.", true));
    nlohmann::json error = view();
    ASSERT_TRUE(app.report("Starting the Tovan Studio…", false));
    nlohmann::json progress = view();
    EXPECT_EQ(error["retryShown"], true);
    EXPECT_EQ(error["statusClass"], "error");
    EXPECT_EQ(progress["retryShown"], false);
    EXPECT_EQ(progress["statusClass"], "");
    EXPECT_EQ(progress["status"], "Starting the Tovan Studio…");
}

// The query is wrapped in '&' so that only a whole "retry=1" parameter matches, at any position.
// For example, "x?a=2&retry=1" gives "&a=2&retry=1&", which matches, while "x?retry=10" gives
// "&retry=10&", which does not.
bool has_retry_parameter(const std::string& address)
{
    std::size_t query = address.find('?');
    if (query == std::string::npos) return false;
    std::string parameters = "&" + address.substr(query + 1) + "&";
    return parameters.find("&retry=1&") != std::string::npos;
}

TEST_F(SplashEngine, TryAgainTwiceLoadsTwoDifferentRetryAddresses)
{
    // Each click must add one finished load: two after the first retry, three after the second.
    for (std::size_t retries = 1; retries <= 2; ++retries) {
        ASSERT_TRUE(app.report("The Tovan Studio stopped while starting.", true));
        Result<nlohmann::json> clicked = app.run("document.getElementById('retry').click(); return true;");
        ASSERT_TRUE(clicked) << clicked.error();
        ASSERT_TRUE(app.wait_for_loads(1 + retries)) << "the page did not load again after Try again";
    }
    const std::vector<std::string>& loads = app.loads();
    // Three loads: the first load from `open`, then one for each click.
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_FALSE(has_retry_parameter(loads[0])) << loads[0];
    EXPECT_TRUE(has_retry_parameter(loads[1])) << loads[1];
    EXPECT_TRUE(has_retry_parameter(loads[2])) << loads[2];
    // Both retry loads carry the parameter, yet their addresses must still differ.
    EXPECT_NE(loads[1], loads[2]);
    // A reloaded page is back on its first status line, without the button.
    nlohmann::json shown = view();
    // The text a freshly loaded page shows before any `report`.
    EXPECT_EQ(shown["status"], "Looking for the Tovan Studio on 127.0.0.1:4317…");
    EXPECT_EQ(shown["retryShown"], false);
}

} // namespace
} // namespace tovan::e2e
