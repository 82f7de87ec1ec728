#include "main/links.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "framework/assets.h"
#include "shell/product.h"
#include "platform/system_tool.h"

namespace tovan {
namespace {

// Compared against normalized_host's output, so "LOCALHOST." matches "localhost".
constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]"};
// The one the Studio listens on and proves its identity at.
constexpr std::string_view STUDIO_LOOPBACK_NAME = "127.0.0.1";
// Prefixes of the lower-cased path, so "/Checkout/x" matches, while "/checkout" without its slash
// does not.
constexpr std::array<std::string_view, 2> CHECKOUT_PATHS = {"/starter/checkout/", "/checkout/"};
// Compared exactly and case-sensitively against the raw path.
constexpr std::array<std::string_view, 2> SIGN_IN_PATHS = {"/oauth/authorize", "/desktop/open-studio"};
constexpr const char* OPEN_LOG_VARIABLE = "TOVAN_DESKTOP_OPEN_LOG";

// Maps only A to Z; bytes above 127 stay as they are. Taking unsigned char avoids negative values.
std::string ascii_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool is_loopback_name(std::string_view host)
{
    return std::find(LOOPBACK_NAMES.begin(), LOOPBACK_NAMES.end(), host) != LOOPBACK_NAMES.end();
}

bool is_checkout_path(const Url& url)
{
    std::string path = ascii_lower(url.pathname());
    return std::any_of(CHECKOUT_PATHS.begin(), CHECKOUT_PATHS.end(),
                       [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// What the log records: sign-in URLs carry one-time codes in their query, which stay out.
std::string logged_text(const Url& url)
{
    // Host and path only, so the query and fragment are dropped. The sign-in test already ruled
    // out a port and credentials.
    if (is_web_app_sign_in_url(url)) return "https://" + url.host() + url.pathname();
    return url.href();
}

void append_to_log(const char* path, const Url& url)
{
    // O_APPEND puts each line at the end of the file. O_CLOEXEC keeps the descriptor out of
    // started tools. The 0666 mode is reduced by the umask.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line = logged_text(url) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        // An interrupted write is retried; zero or any other error gives up, possibly leaving a
        // partial line.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

} // namespace

std::string normalized_host(const Url& url)
{
    std::string host = ascii_lower(url.hostname());
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

LinkClass classify_link(const Url& url, std::uint16_t port)
{
    // Only the exact text "about:blank"; other about: URLs fall through and are blocked.
    if (url.href() == "about:blank" || is_app_asset_url(url)) return LinkClass::Inside;
    if (url.scheme() == "mailto") return LinkClass::Browser;
    if (url.scheme() != "http" && url.scheme() != "https") return LinkClass::Blocked;
    std::string host = normalized_host(url);
    // Any named or numeric host that is not one of the three loopback names goes to the browser.
    if (!is_loopback_name(host)) return host.empty() ? LinkClass::Blocked : LinkClass::Browser;
    if (url.scheme() != "http" || url.port_number() != port) return LinkClass::Blocked;
    // The Studio's port under another loopback name is not the Studio: "localhost" may resolve
    // to [::1] first, where another program may listen on that port and pass for it.
    if (host != STUDIO_LOOPBACK_NAME) return LinkClass::Blocked;
    return is_checkout_path(url) ? LinkClass::Browser : LinkClass::Inside;
}

bool is_web_app_sign_in_url(const Url& url)
{
    // The hostname is compared raw, not normalized, so upper case or a trailing dot fails. Any
    // explicit port fails too.
    if (url.scheme() != "https" || url.hostname() != WEB_APP_HOST || url.port_number() || !url.username().empty() ||
        !url.password().empty())
        return false;
    std::string path = url.pathname();
    return std::find(SIGN_IN_PATHS.begin(), SIGN_IN_PATHS.end(), path) != SIGN_IN_PATHS.end();
}

void open_externally(const Url& url)
{
    // Read on every call; when the variable is set, nothing is opened.
    if (const char* log_path = std::getenv(OPEN_LOG_VARIABLE)) {
        append_to_log(log_path, url);
        return;
    }
    (void)start_detached_tool(std::string(URL_OPEN_TOOL), {url.href()});
}

} // namespace tovan
