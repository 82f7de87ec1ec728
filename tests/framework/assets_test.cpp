/*
 * Tests the embedded-asset server against a generated fixture table, comparing served bytes with
 * the fixture files on disk under TOVAN_SOURCE_DIR. It covers URL-path lookup and MIME types,
 * compressed storage and damaged entries. It also covers how the content security policy gets
 * SHA-256 hashes of script files, and of a page's own inline scripts, added to script-src.
 * Expected hashes are computed here with OpenSSL in the CSP 'sha256-<base64>' form.
 */
#include "framework/assets.h"

#include "embedded/fixture_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tovan {
namespace {

// Base policy for serve_asset; its script-src is where hashes get appended.
constexpr std::string_view POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Without the variable, a failure is recorded and an empty path returned, so the later file read
// fails instead of the test crashing.
std::string fixture_path(std::string_view file)
{
    const char* source = std::getenv("TOVAN_SOURCE_DIR");
    if (!source) {
        ADD_FAILURE() << "TOVAN_SOURCE_DIR is not set; run the tests through ctest";
        return {};
    }
    return std::string(source) + "/tests/framework/assets_fixture/" + std::string(file);
}

// Reads the whole file as raw bytes; if it cannot be opened, a failure is recorded and the vector
// is empty.
std::vector<std::uint8_t> fixture_bytes(std::string_view file)
{
    std::ifstream in(fixture_path(file), std::ios::binary);
    EXPECT_TRUE(in) << "cannot open fixture " << file;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes the bytes with SHA-256, base64-encodes the digest and wraps it as a CSP source. A 32-byte
// digest gives 44 base64 characters, so the token is 8 + 44 + 1 = 53 characters.
std::string sha256_source(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    // For a SHA-256 digest, EVP_EncodeBlock writes 44 characters plus a terminating NUL, which
    // fits; the returned count excludes the NUL.
    unsigned char base64[64] = {};
    int written = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written)) + "'";
}

std::string script_hash_of_fixture(std::string_view file)
{
    auto bytes = fixture_bytes(file);
    return sha256_source({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Besides each file's own path, "/" and "" serve index.html, a relative "page.js" serves like
// "/page.js", and a space in a file name is matched in its %20 form.
TEST(EmbeddedAssets, EveryFileIsServedAsItsPlainBytesWithItsType)
{
    const auto table = fixture_assets();
    struct Case {
        const char* file;
        const char* url_path;
        const char* mime_type;
    } cases[] = {
        {"index.html", "/index.html", "text/html"},
        {"inline.html", "/inline.html", "text/html"},
        {"page.js", "/page.js", "text/javascript"},
        {"style.css", "/style.css", "text/css"},
        {"dot.png", "/dot.png", "image/png"},
        {"empty.txt", "/empty.txt", "text/plain"},
        {"notes/read me.txt", "/notes/read%20me.txt", "text/plain"},
        {"index.html", "/", "text/html"},
        {"index.html", "", "text/html"},
        {"page.js", "page.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_path);
        auto served = serve_asset(table, c.url_path, POLICY);
        ASSERT_TRUE(served.ok()) << served.error();
        EXPECT_EQ(served->bytes, fixture_bytes(c.file));
        EXPECT_EQ(served->mime_type, c.mime_type);
    }
}

// Seven fixture files are embedded. Each entry records the plain size but holds bytes that differ
// from the plain file, and the HTML page's stored data is smaller than its plain size.
TEST(EmbeddedAssets, FilesAreStoredCompressed)
{
    const auto table = fixture_assets();
    ASSERT_EQ(table.assets.size(), 7u);
    for (const auto& [path, asset] : table.assets) {
        SCOPED_TRACE(path);
        // substr(1) drops the table key's leading slash to get the fixture file name.
        auto plain = fixture_bytes(path.substr(1));
        EXPECT_EQ(asset.plain_size, plain.size());
        EXPECT_FALSE(std::ranges::equal(asset.compressed, plain));
    }
    const auto& page = table.assets.at("/index.html");
    EXPECT_LT(page.compressed.size(), page.plain_size);
}

// Only page.js counts as a script file; its hash is appended after 'self' in index.html's
// script-src.
TEST(EmbeddedAssets, PolicyAllowsTheScriptFilesByHash)
{
    const auto table = fixture_assets();
    const std::string script = script_hash_of_fixture("page.js");
    EXPECT_EQ(table.script_hashes, std::vector<std::string>{script});
    // 53 characters: "'sha256-" (8) plus 44 base64 characters plus the closing quote.
    EXPECT_EQ(script.size(), 53u);

    auto served = serve_asset(table, "/index.html", POLICY);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_security_policy, "default-src 'self'; script-src 'self' " + script +
                                                   "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

// inline.html's inline scripts are hashed in document order and index.html's list is empty. When
// served, a page's inline hashes follow the file-script hashes and are not added to other pages.
TEST(EmbeddedAssets, PageGetsItsOwnInlineScriptHashesOnly)
{
    const auto table = fixture_assets();
    // The browser hashes an inline script's text with its line breaks turned into LF, and
    // never sees the script inside the comment or the one loaded by src.
    const std::string module_script = sha256_source("document.title = \"A\";\nconsole.log(1);");
    const std::string plain_script = sha256_source("window.b = 2;");
    const std::string file_script = script_hash_of_fixture("page.js");

    ASSERT_TRUE(table.inline_script_hashes.contains("/inline.html"));
    EXPECT_EQ(table.inline_script_hashes.at("/inline.html"), (std::vector<std::string>{module_script, plain_script}));
    ASSERT_TRUE(table.inline_script_hashes.contains("/index.html"));
    EXPECT_TRUE(table.inline_script_hashes.at("/index.html").empty());

    auto inline_page = serve_asset(table, "/inline.html", POLICY);
    ASSERT_TRUE(inline_page.ok()) << inline_page.error();
    EXPECT_EQ(inline_page->content_security_policy, "default-src 'self'; script-src 'self' " + file_script + " " +
                                                        module_script + " " + plain_script +
                                                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");

    auto index_page = serve_asset(table, "/index.html", POLICY);
    ASSERT_TRUE(index_page.ok()) << index_page.error();
    EXPECT_EQ(index_page->content_security_policy.find(module_script), std::string::npos);
}

// Lookups are exact: no case folding, no match for a directory or trailing slash, and no
// collapsing of a doubled slash.
TEST(EmbeddedAssets, UnknownPathIsAnError)
{
    const auto table = fixture_assets();
    for (auto path : {"/missing.html", "/INDEX.HTML", "/notes", "/notes/", "/index.html/", "//index.html"}) {
        SCOPED_TRACE(path);
        auto served = serve_asset(table, path, POLICY);
        ASSERT_FALSE(served.ok());
    }
    auto served = serve_asset(table, "/missing.html", POLICY);
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error(), "There is no built-in file at /missing.html");
}

// An empty policy gets no hashes added, even though the table has script hashes.
TEST(EmbeddedAssets, EmptyPolicyStaysEmpty)
{
    auto served = serve_asset(fixture_assets(), "/index.html", "");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_security_policy, "");
}

// A recorded size that is too large or too small, truncated data and data that is not Brotli all
// give the same damaged error rather than a short file.
TEST(EmbeddedAssets, DamagedDataIsAnErrorNotAShortFile)
{
    const auto good = fixture_assets().assets.at("/page.js");
    static constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    struct Case {
        const char* what;
        EmbeddedAsset asset;
    } cases[] = {
        {"larger than recorded", EmbeddedAsset{good.compressed, good.plain_size - 1}},
        {"smaller than recorded", EmbeddedAsset{good.compressed, good.plain_size + 1}},
        {"cut short", EmbeddedAsset{good.compressed.first(good.compressed.size() / 2), good.plain_size}},
        {"not Brotli", EmbeddedAsset{garbage, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh table holding only the altered entry under /page.js.
        EmbeddedAssetTable table;
        table.assets.emplace("/page.js", c.asset);
        auto served = serve_asset(table, "/page.js", POLICY);
        ASSERT_FALSE(served.ok());
        EXPECT_EQ(served.error(), "The built-in file /page.js is damaged");
    }
}

// Hashes go into script-src, whose name is matched in any case, and a hash already present
// ('sha256-A=') is not repeated. Without script-src, a script-src built from default-src's sources
// is appended. script-src-elem is not treated as script-src, and a policy with neither is left
// unchanged. Extra whitespace is collapsed and empty directives are dropped.
TEST(ContentSecurityPolicy, HashesJoinScriptSourcesOnce)
{
    const std::vector<std::string> hashes{"'sha256-A='", "'sha256-B='"};
    struct Case {
        const char* policy;
        const char* expected;
    } cases[] = {
        {"default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"  script-src   'self'  ;; img-src data: ;", "script-src 'self' 'sha256-A=' 'sha256-B='; img-src data:"},
        {"SCRIPT-SRC 'sha256-A='", "SCRIPT-SRC 'sha256-A=' 'sha256-B='"},
        {"default-src 'self' data:; img-src *",
         "default-src 'self' data:; img-src *; script-src 'self' data: 'sha256-A=' 'sha256-B='"},
        {"script-src-elem 'self'", "script-src-elem 'self'"},
        {"img-src *", "img-src *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(add_script_hashes(c.policy, hashes), c.expected);
    }
}

// The type comes from the extension of the last path segment, in any case. No extension, a dot
// only in a directory name, or an unknown extension such as .gz gives application/octet-stream,
// while "/.png" still counts as PNG.
TEST(MimeTypes, KnownExtensionsInAnyCase)
{
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/a/b.HTM", "text/html"},
        {"/splash.js", "text/javascript"},
        {"/m.mjs", "text/javascript"},
        {"/splash.css", "text/css"},
        {"/icon.png", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/favicon.ico", "image/vnd.microsoft.icon"},
        {"/f.woff2", "font/woff2"},
        {"/f.woff", "font/woff"},
        {"/p.JPG", "image/jpeg"},
        {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for_path(c.path), c.type);
    }
}

} // namespace
} // namespace tovan
