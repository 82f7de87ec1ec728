/*
 * Tests the link helpers. These are host normalization, the classification of a link as inside the
 * app, sent to the browser, or blocked relative to the Studio's port, and recognition of web-app
 * sign-in URLs. The OpenExternally fixture covers opening a URL outside the app in two ways. With
 * TOVAN_DESKTOP_OPEN_LOG set, a line is appended to that log. Otherwise a desktop URL tool found
 * on PATH is started, which the test replaces with a script that records its arguments.
 */
#include "main/links.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Records a failure naming the text when parsing fails, so a bad table row is reported against its
// own input.
Url url_of(const std::string& text)
{
    Result<Url> url = parse_url(text);
    EXPECT_TRUE(url.ok()) << text;
    return std::move(url).value();
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Links, NormalizedHostIsLowerCaseWithoutOneTrailingDot)
{
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://Example.ORG./x", "example.org"}, {"http://localhost../", "localhost."},
        {"http://[::1]:4317/", "[::1]"},          {"http://127.1/", "127.0.0.1"},
        {"mailto:someone@example.org", ""},       {"about:blank", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalized_host(url_of(c.url)), c.host) << c.url;
}

TEST(Links, ClassifyLink)
{
    struct Case {
        const char* url;
        LinkClass expected;
    } cases[] = {
        {"about:blank", LinkClass::Inside},
        {"about:blank#x", LinkClass::Blocked},
        {"about:srcdoc", LinkClass::Blocked},
        {"tovan://localhost/index.html", LinkClass::Inside},
        {"tovan://localhost:1/index.html", LinkClass::Blocked},
        {"mailto:someone", LinkClass::Browser},
        {"ftp://example.org/file", LinkClass::Blocked},
        {"file:///etc/passwd", LinkClass::Blocked},
        {"data:text/html,hi", LinkClass::Blocked},
        {"javascript:alert(1)", LinkClass::Blocked},
        {"https://example.org/page", LinkClass::Browser},
        {"http://example.org:4317/", LinkClass::Browser},
        {"http://127.0.0.1:4317/settings", LinkClass::Inside},
        {"http://127.1:4317/", LinkClass::Inside}, // the parser's IPv4 readings of 127.0.0.1
        {"http://0x7f.1:4317/", LinkClass::Inside},
        {"http://2130706433:4317/", LinkClass::Inside},
        {"http://127.0.0.1.:4317/", LinkClass::Inside},
        {"http://127.0.0.1:4317/Checkout/plan", LinkClass::Browser},
        {"http://127.0.0.1:4317/starter/checkout/x", LinkClass::Browser},
        {"http://127.0.0.1:4317/starter/checkout", LinkClass::Inside},
        {"http://127.0.0.1:4317/checkoutx/", LinkClass::Inside},
        {"http://127.0.0.1:4318/", LinkClass::Blocked},
        {"https://localhost:4317/", LinkClass::Blocked},
        {"http://localhost/", LinkClass::Blocked},
        // Other names of the loopback on the Studio's port may reach another program.
        {"http://localhost:4317/", LinkClass::Blocked},
        {"http://LOCALHOST:4317/", LinkClass::Blocked},
        {"http://LOCALHOST:4317/Checkout/plan", LinkClass::Blocked},
        {"http://[::1]:4317/", LinkClass::Blocked},
        {"http://[0:0:0:0:0:0:0:1]:4317/", LinkClass::Blocked},
        {"http://localhost.:4317/", LinkClass::Blocked},
        {"http://[::1]:4318/", LinkClass::Blocked},
        {"http://127.0.0.2:4317/", LinkClass::Browser},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_link(url_of(c.url), 4317), c.expected) << c.url;
}

TEST(Links, WebAppSignInUrls)
{
    struct Case {
        const char* url;
        bool sign_in;
    } cases[] = {
        {"https://app.tovan.app/oauth/authorize?code=1", true},
        {"https://APP.tovan.app/desktop/open-studio#x", true},
        {"https://app.tovan.app:443/oauth/authorize", true}, // the default port is no port
        {"https://app.tovan.app:8443/oauth/authorize", false},
        {"http://app.tovan.app/oauth/authorize", false},
        {"https://user@app.tovan.app/oauth/authorize", false},
        {"https://:secret@app.tovan.app/oauth/authorize", false},
        {"https://app.tovan.app/oauth/authorize/", false},
        {"https://app.tovan.app/OAuth/authorize", false},
        {"https://tovan.app/oauth/authorize", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_web_app_sign_in_url(url_of(c.url)), c.sign_in) << c.url;
}

// The environment is changed only here, before any thread of the test reads it.
class OpenExternally : public testing::Test {
protected:
    // A folder named by process id keeps concurrent test processes apart. PATH is saved so
    // TearDown can restore it after a test prepends the fake tool's folder.
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("tovan-open-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
        const char* path = std::getenv("PATH");
        m_path = path ? path : "";
        ::unsetenv("TOVAN_DESKTOP_OPEN_LOG");
    }
    void TearDown() override
    {
        ::unsetenv("TOVAN_DESKTOP_OPEN_LOG");
        ::setenv("PATH", m_path.c_str(), 1);
        fs::remove_all(m_folder);
    }

    fs::path m_folder;
    std::string m_path;
};

// Only the sign-in URL loses its query and fragment in the log; the other URLs are written as
// given, one line each.
TEST_F(OpenExternally, LogModeAppendsOneLinePerUrlAndHidesSignInQueries)
{
    fs::path log = m_folder / "opened.log";
    ::setenv("TOVAN_DESKTOP_OPEN_LOG", log.c_str(), 1);
    open_externally(url_of("https://app.tovan.app/oauth/authorize?code=secret&state=1#frag"));
    open_externally(url_of("https://example.org/a?b=c#d"));
    open_externally(url_of("mailto:someone@example.org"));
    EXPECT_EQ(read_file(log), "https://app.tovan.app/oauth/authorize\n"
                              "https://example.org/a?b=c#d\n"
                              "mailto:someone@example.org\n");
    // The log file is left writable by its owner.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(OpenExternally, UnopenableLogIsIgnored)
{
    ::setenv("TOVAN_DESKTOP_OPEN_LOG", "", 1);
    open_externally(url_of("https://example.org/"));
    ::setenv("TOVAN_DESKTOP_OPEN_LOG", m_folder.c_str(), 1); // a folder
    open_externally(url_of("https://example.org/"));
    EXPECT_TRUE(fs::is_empty(m_folder));
}

// Without the log variable the desktop's URL tool gets the URL as its only argument.
TEST_F(OpenExternally, StartsTheDesktopUrlTool)
{
    fs::path record = m_folder / "record";
    // A script named after the desktop URL tool, placed first on PATH, writes the argument count
    // and each argument followed by '|'. It writes through a temporary file that it then renames,
    // so the test never reads a half-written record.
    fs::path tool = m_folder / "xdg-open";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record.string() << ".tmp'\n"
               << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    ::setenv("PATH", (m_folder.string() + ":" + m_path).c_str(), 1);

    open_externally(url_of("https://example.org/a b?q=1"));

    // The tool runs apart from the test, so the test polls every 5 ms for up to 10 seconds until
    // the record appears.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(record)) << "the URL tool never ran";
    // The leading 1 shows the URL was the only argument, and the space reaches the tool
    // percent-encoded.
    EXPECT_EQ(read_file(record), "1|https://example.org/a%20b?q=1|");
}

} // namespace
} // namespace tovan
