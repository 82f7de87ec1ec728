/*
 * Checks how the app serves its built-in pages through the fake backend. An embedded asset table
 * set on the AppContext answers requests by path with a MIME type and a Content-Security-Policy.
 * An app without a table refuses every request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "embedded/fixture_assets.h"
#include "fake_app.h"

namespace tovan::testing {
namespace {

constexpr const char* policy = "default-src 'self'; script-src 'self'";

TEST_F(FakeApp, BuiltInPagesAreServedFromTheApplicationsTableWithItsPolicy)
{
    AppContext context = test_context();
    auto table = std::make_shared<EmbeddedAssetTable>(fixture_assets());
    ASSERT_FALSE(table->script_hashes.empty());
    context.assets = table;
    context.config.content_security_policy = policy;
    start(AppBuilder(), std::move(context));

    Result<ServedAsset> page = fake->request_asset("/index.html");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(std::string(page->bytes.begin(), page->bytes.end()).find("<title>Fixture</title>"), std::string::npos);
    // The served policy begins with the configured one followed by a space, and the table's script
    // hashes are appended after it; the next check finds the first hash there.
    EXPECT_TRUE(page->content_security_policy.starts_with("default-src 'self'; script-src 'self' "))
        << page->content_security_policy;
    EXPECT_NE(page->content_security_policy.find(table->script_hashes.front()), std::string::npos);

    EXPECT_FALSE(fake->request_asset("/missing.html").ok());
}

TEST_F(FakeApp, AnApplicationWithoutBuiltInPagesServesNone)
{
    start();
    Result<ServedAsset> page = fake->request_asset("/index.html");
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "The application has no built-in pages.");
}

} // namespace
} // namespace tovan::testing
