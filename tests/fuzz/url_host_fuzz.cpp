// The host rules on any bytes, as the host of a special URL and as an opaque host.
//
// A host that is accepted comes out in its serialised form, which is a fixed point: parsing it
// again gives it back. A special host is ASCII and lower case, and a URL built around it names
// it as its hostname, so that what a caller compares is what the parser produced. A refusal
// gives one of the host rules' sentences.

#include "base/url.h"
#include "base/url_host.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::fuzz::printable;
using tovan::url_detail::HostKind;

bool is_known_refusal(const std::string& message)
{
    return tovan::fuzz::is_one_of(message, {
                                               "The URL's host contains a character that hosts cannot hold.",
                                               "The URL's IPv6 host lacks its closing bracket.",
                                               "The URL's host is not a valid IPv6 address.",
                                               "The URL's host is not a valid domain name.",
                                               "The URL's host is not a valid IPv4 address.",
                                           });
}

void check_host(std::string_view input, HostKind kind)
{
    auto host = tovan::url_detail::parse_host(input, kind);
    auto context = [&] {
        std::string text = std::string(kind == HostKind::Special ? "special" : "opaque") + " host " + printable(input);
        return host ? text + " became " + printable(*host) : text + " refused with " + printable(host.error());
    };
    if (!host) {
        FUZZ_CHECK(is_known_refusal(host.error()), context());
        return;
    }
    for (char c : *host) {
        auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7f, context());
        if (kind == HostKind::Special) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), context());
    }
    auto again = tovan::url_detail::parse_host(*host, kind);
    FUZZ_CHECK(again.ok(), context() + ", which is refused: " + again.error());
    FUZZ_CHECK(*again == *host, context() + ", which becomes " + printable(*again));

    if (kind != HostKind::Special || host->empty()) return;
    auto url = tovan::parse_url("https://" + *host + "/");
    FUZZ_CHECK(url.ok(), context() + ", which as a URL's host is refused: " + url.error());
    FUZZ_CHECK(url->hostname() == *host, context() + ", which as a URL's host is " + printable(url->hostname()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    check_host(input, HostKind::Special);
    check_host(input, HostKind::Opaque);
    return 0;
}
