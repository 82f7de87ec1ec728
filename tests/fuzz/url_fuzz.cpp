// The URL parser on any bytes: an input alone, and the input resolved against a base. An input
// holding a NUL byte is "<input>\0<base>"; without one the base is a fixed http URL.
//
// A URL the parser accepts must come back unchanged from its own serialisation: parsing the
// href gives the same href and the same components, also with the URL itself as the base. Its
// hostname must be a fixed point of the host rules, and the components must be in the forms
// that callers compare against (lower-case scheme, no default port, an origin that is the
// scheme, host and port). A refusal must give one of the parser's sentences.

#include "base/url.h"
#include "base/url_host.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::Result;
using tovan::Url;
using tovan::fuzz::printable;

constexpr std::string_view default_base = "http://example.org/foo/bar";

bool is_known_refusal(const std::string& message)
{
    return tovan::fuzz::is_one_of(message, {
                                               "The URL has no scheme.",
                                               "The URL has no scheme and its base URL cannot have relative URLs.",
                                               "The URL has credentials but no host.",
                                               "The URL has a port but no host.",
                                               "The URL has no host.",
                                               "The URL's port is not a number.",
                                               "The URL's port is out of range.",
                                               "The URL's host contains a character that hosts cannot hold.",
                                               "The URL's IPv6 host lacks its closing bracket.",
                                               "The URL's host is not a valid IPv6 address.",
                                               "The URL's host is not a valid domain name.",
                                               "The URL's host is not a valid IPv4 address.",
                                           });
}

std::string describe(const Url& url)
{
    return "href " + printable(url.href()) + " protocol " + printable(url.protocol()) + " username " +
           printable(url.username()) + " password " + printable(url.password()) + " host " + printable(url.host()) +
           " pathname " + printable(url.pathname()) + " search " + printable(url.search()) + " hash " +
           printable(url.hash());
}

bool same_components(const Url& a, const Url& b)
{
    return a.href() == b.href() && a.origin() == b.origin() && a.protocol() == b.protocol() &&
           a.username() == b.username() && a.password() == b.password() && a.host() == b.host() &&
           a.hostname() == b.hostname() && a.port() == b.port() && a.pathname() == b.pathname() &&
           a.search() == b.search() && a.hash() == b.hash() && a.has_host() == b.has_host() &&
           a.port_number() == b.port_number() && a.query() == b.query();
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

void check_scheme_and_port(const Url& url, const tovan::fuzz::Context& context)
{
    const std::string& scheme = url.scheme();
    FUZZ_CHECK(!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z', context());
    for (char c : scheme) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        FUZZ_CHECK(allowed, context());
    }
    FUZZ_CHECK(url.protocol() == scheme + ":", context());
    FUZZ_CHECK(!url.port_number() || url.port_number() != default_port(scheme), context());
    FUZZ_CHECK(url.port() == (url.port_number() ? std::to_string(*url.port_number()) : ""), context());
    FUZZ_CHECK(!url.port_number() || url.has_host(), context());
    if (url.is_special() && scheme != "file") FUZZ_CHECK(url.has_host() && !url.hostname().empty(), context());
}

void check_origin(const Url& url, const tovan::fuzz::Context& context)
{
    if (default_port(url.scheme())) {
        FUZZ_CHECK(url.origin() == url.protocol() + "//" + url.host(), context());
    } else if (url.scheme() != "blob") {
        FUZZ_CHECK(url.origin() == "null", context());
    }
}

// The serialised host parses to itself under the rules for the URL's kind.
void check_host(const Url& url, const tovan::fuzz::Context& context)
{
    if (!url.has_host() || url.hostname().empty()) return;
    auto kind = url.is_special() ? tovan::url_detail::HostKind::Special : tovan::url_detail::HostKind::Opaque;
    auto again = tovan::url_detail::parse_host(url.hostname(), kind);
    FUZZ_CHECK(again.ok(), context() + " host refused: " + again.error());
    FUZZ_CHECK(*again == url.hostname(), context() + " host became " + printable(*again));
}

void check_serialisation(const Url& url, const tovan::fuzz::Context& context)
{
    std::string href = url.href();
    for (char c : href) {
        auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte < 0x7f, context());
    }
    FUZZ_CHECK(href.front() != ' ' && href.back() != ' ', context());

    Result<Url> again = tovan::parse_url(href);
    FUZZ_CHECK(again.ok(), context() + " reparse refused: " + again.error());
    FUZZ_CHECK(same_components(url, *again), context() + " reparsed as " + describe(*again));

    // An absolute URL ignores its base.
    Result<Url> against_itself = tovan::parse_url(href, url);
    FUZZ_CHECK(against_itself.ok(), context() + " reparse against itself refused: " + against_itself.error());
    FUZZ_CHECK(same_components(url, *against_itself), context() + " reparsed as " + describe(*against_itself));
}

void check_outcome(const Result<Url>& outcome, const tovan::fuzz::Context& context)
{
    if (!outcome) {
        FUZZ_CHECK(is_known_refusal(outcome.error()), context() + " refused with " + printable(outcome.error()));
        return;
    }
    const Url& url = *outcome;
    tovan::fuzz::Context where = [&] { return context() + " parsed as " + describe(url); };
    check_scheme_and_port(*outcome, where);
    check_origin(*outcome, where);
    check_host(*outcome, where);
    check_serialisation(*outcome, where);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes = tovan::fuzz::as_text(data, size);
    std::size_t nul = bytes.find('\0');
    std::string_view input = bytes.substr(0, nul);
    std::string_view base_text = nul == std::string_view::npos ? default_base : bytes.substr(nul + 1);

    check_outcome(tovan::parse_url(input), [input] { return "input " + printable(input); });
    Result<Url> base = tovan::parse_url(base_text);
    check_outcome(base, [base_text] { return "base " + printable(base_text); });
    if (base) {
        check_outcome(tovan::parse_url(input, *base),
                      [input, base_text] { return "input " + printable(input) + " against " + printable(base_text); });
    }
    return 0;
}
