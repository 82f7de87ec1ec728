// The semantic version parser on any bytes. The input is up to three versions separated by
// line feeds.
//
// A version that parses is written back exactly as it was given, and that text parses to an
// equal version. A refusal quotes the text and gives one of the parser's reasons. Precedence is
// a total order: it matches equality apart from build metadata, reverses when the versions
// swap, and is transitive.

#include "base/semver.h"
#include "tests/fuzz/fuzz_check.h"

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace {

using tovan::SemVer;
using tovan::fuzz::printable;

bool is_known_refusal(std::string_view text, const std::string& message)
{
    std::string prefix = "\"" + std::string(text) + "\" is not a semantic version: ";
    if (!message.starts_with(prefix)) return false;
    return tovan::fuzz::is_one_of(std::string_view(message).substr(prefix.size()),
                                  {
                                      "an identifier is empty.",
                                      "identifiers may hold only ASCII letters, digits and \"-\".",
                                      "a numeric pre-release identifier has a leading zero.",
                                      "it needs major, minor and patch numbers.",
                                      "major, minor and patch must be numbers without leading zeros.",
                                  });
}

std::optional<SemVer> check_version(std::string_view text)
{
    auto version = tovan::parse_semver(text);
    if (!version) {
        FUZZ_CHECK(is_known_refusal(text, version.error()),
                   printable(text) + " refused with " + printable(version.error()));
        return std::nullopt;
    }
    std::string written = version->to_string();
    FUZZ_CHECK(written == text, printable(text) + " written as " + printable(written));
    auto again = tovan::parse_semver(written);
    FUZZ_CHECK(again.ok() && *again == *version, printable(text) + " does not read back");
    FUZZ_CHECK(tovan::compare_precedence(*version, *version) == std::strong_ordering::equal, printable(text));
    return *version;
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

void check_order(const SemVer& a, const SemVer& b)
{
    auto context = [&] { return printable(a.to_string()) + " and " + printable(b.to_string()); };
    auto order = tovan::compare_precedence(a, b);
    FUZZ_CHECK(tovan::compare_precedence(b, a) == reversed(order), context());
    SemVer a_release = a;
    SemVer b_release = b;
    a_release.build.clear();
    b_release.build.clear();
    FUZZ_CHECK((order == std::strong_ordering::equal) == (a_release == b_release), context());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<SemVer> versions;
    for (std::string_view text : tovan::fuzz::split(tovan::fuzz::as_text(data, size), '\n')) {
        if (versions.size() == 3) break;
        if (auto version = check_version(text)) versions.push_back(std::move(*version));
    }
    for (std::size_t i = 0; i < versions.size(); ++i) {
        for (std::size_t j = i + 1; j < versions.size(); ++j) check_order(versions[i], versions[j]);
    }
    if (versions.size() == 3) {
        const SemVer& a = versions[0];
        const SemVer& b = versions[1];
        const SemVer& c = versions[2];
        if (tovan::compare_precedence(a, b) <= 0 && tovan::compare_precedence(b, c) <= 0) {
            FUZZ_CHECK(tovan::compare_precedence(a, c) <= 0,
                       printable(a.to_string()) + " " + printable(b.to_string()) + " " + printable(c.to_string()));
        }
    }
    return 0;
}
