#include "base/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

using nlohmann::json;

// Quotes text for a failure message, escaping control characters and invalid UTF-8.
std::string printable(std::string_view text)
{
    return json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

// ---- Conformance data -------------------------------------------------------------------

std::filesystem::path shared_data_path(const std::string& file)
{
    const std::filesystem::path relative = std::filesystem::path("testdata") / "wpt-url" / file;
    if (const char* shared = std::getenv("TOVAN_SHARED_DIR")) return std::filesystem::path(shared) / relative;
    if (const char* source = std::getenv("TOVAN_SOURCE_DIR"))
        return std::filesystem::path(source) / ".." / "shared" / relative;
    return std::filesystem::path("..") / "shared" / relative;
}

std::optional<json> load_cases(const std::string& file)
{
    std::ifstream stream(shared_data_path(file));
    if (!stream) return std::nullopt;
    json cases = json::parse(stream, nullptr, /*allow_exceptions=*/false);
    if (!cases.is_array()) return std::nullopt;
    return cases;
}

// Cases whose result still differs from the browsers', by input, with the reason. The
// conformance tests check these lists exactly: a listed case that starts to pass fails them
// until it is removed.
using KnownDifferences = std::map<std::string, std::string_view>;

// Domains are mapped by ICU 72, whose IDNA table is Unicode 15.0's; the data follows Unicode
// 15.1, which ignores more default-ignorable characters and maps a few more characters.
constexpr std::string_view kIgnoredSince15_1 =
    "Unicode 15.1 ignores this default-ignorable character; ICU 72's Unicode 15.0 table disallows it";
constexpr std::string_view kMappedSince15_1 =
    "Unicode 15.1 maps this character; ICU 72's Unicode 15.0 table disallows it";
constexpr std::string_view kCapitalSharpS =
    "Unicode 15.1 maps U+1E9E to U+00DF; ICU 72's Unicode 15.0 table maps it to \"ss\"";

const KnownDifferences kUrlDifferences = {};

const KnownDifferences kDomainDifferences = {
    {"look\u180Eout.net", kIgnoredSince15_1}, {"look\u206Bout.net", kIgnoredSince15_1},
    {"\u04C0.com", kMappedSince15_1},         {"\U0002F868.com", kMappedSince15_1},
    {"\u2183.com", kMappedSince15_1},         {"\u1E9E.com", kCapitalSharpS},
    {"\u1E9E.foo.com", kCapitalSharpS},
};

// Compares a parse result with one case of urltestdata.json; answers what differs, or "".
std::string describe_difference(const json& expected, const Result<Url>& actual)
{
    if (expected.value("failure", false)) return actual ? "parsed as " + actual->href() + " but should fail" : "";
    if (!actual) return "failed (" + actual.error() + ") but should parse";
    const Url& url = *actual;
    const std::pair<const char*, std::string> components[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},         {"origin", url.origin()},
    };
    std::string difference;
    for (const auto& [name, value] : components) {
        if (!expected.contains(name)) continue; // origin is absent where it is not defined
        const std::string want = expected[name].get<std::string>();
        if (value != want) difference += std::string(name) + " is \"" + value + "\", want \"" + want + "\"; ";
    }
    return difference;
}

Result<Url> parse_case(const json& test)
{
    const json& base = test.contains("base") ? test["base"] : json();
    const std::string input = test["input"].get<std::string>();
    if (base.is_null()) return parse_url(input);
    auto base_url = parse_url(base.get<std::string>());
    if (!base_url) return fail("base " + base.get<std::string>() + " did not parse: " + base_url.error());
    return parse_url(input, *base_url);
}

// Runs every case; differences outside `known`, and known entries that now pass, fail.
template <typename Check>
void expect_known_differences_only(const json& cases, const KnownDifferences& known, Check check)
{
    std::set<std::string> still_differing;
    for (const json& test : cases) {
        if (!test.is_object()) continue; // strings are comments
        const std::string input = test["input"].get<std::string>();
        const std::string difference = check(test);
        if (difference.empty()) continue;
        if (known.count(input)) {
            still_differing.insert(input);
        } else {
            ADD_FAILURE() << "input " << printable(input) << " base " << test.value("base", json()).dump() << ": "
                          << difference;
        }
    }
    for (const auto& [input, reason] : known) {
        EXPECT_TRUE(still_differing.count(input))
            << "listed as differing (" << reason << ") but now matches, or is not in the data: " << printable(input);
    }
}

TEST(UrlConformance, EveryUrlTestDataCaseMatchesBrowsers)
{
    auto cases = load_cases("urltestdata.json");
    ASSERT_TRUE(cases) << "cannot read " << shared_data_path("urltestdata.json");
    expect_known_differences_only(*cases, kUrlDifferences,
                                  [](const json& test) { return describe_difference(test, parse_case(test)); });
}

// Domain conversion seen through the host of an https URL, the way pages observe it.
TEST(UrlConformance, EveryDomainToAsciiCaseMatchesBrowsers)
{
    auto cases = load_cases("toascii.json");
    ASSERT_TRUE(cases) << "cannot read " << shared_data_path("toascii.json");
    expect_known_differences_only(*cases, kDomainDifferences, [](const json& test) -> std::string {
        auto url = parse_url("https://" + test["input"].get<std::string>() + "/x");
        if (test["output"].is_null()) return url ? "parsed with host " + url->hostname() + " but should fail" : "";
        if (!url) return "failed (" + url.error() + ") but should parse";
        const std::string want = test["output"].get<std::string>();
        if (url->hostname() != want || url->host() != want || url->pathname() != "/x")
            return "host is " + url->host() + ", want " + want;
        return "";
    });
}

// ---- Typed access -----------------------------------------------------------------------

TEST(Url, TypedAccessorsReflectParsedComponents)
{
    struct Case {
        std::string_view input;
        std::string_view scheme;
        bool special;
        bool has_host;
        std::string_view hostname;
        std::optional<uint16_t> port;
        std::optional<std::string_view> query;
    };
    const Case cases[] = {
        {"http://127.1:4317/?launch=1", "http", true, true, "127.0.0.1", 4317, "launch=1"},
        {"HTTP://LocalHost:80/", "http", true, true, "localhost", std::nullopt, std::nullopt},
        {"https://[0:0::1]:443/?", "https", true, true, "[::1]", std::nullopt, ""},
        {"wss://h:80/", "wss", true, true, "h", 80, std::nullopt},
        {"file:///tmp/x", "file", true, true, "", std::nullopt, std::nullopt},
        {"web+demo:opaque?q", "web+demo", false, false, "", std::nullopt, "q"},
        {"sc://h:0/", "sc", false, true, "h", 0, std::nullopt},
        {"sc:/p", "sc", false, false, "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->is_special(), c.special);
        EXPECT_EQ(url->has_host(), c.has_host);
        EXPECT_EQ(url->hostname(), c.hostname);
        EXPECT_EQ(url->port_number(), c.port);
        EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(*c.query) : std::nullopt);
    }
}

// The loopback and look-alike forms that caller checks and the link policy must see through.
TEST(Url, HostTricksResolveLikeBrowsers)
{
    struct Case {
        std::string_view input;
        std::string_view hostname;
        std::string_view port;
        std::string_view pathname;
    };
    const Case cases[] = {
        {"http://127.1:4317/", "127.0.0.1", "4317", "/"},
        {"http://0x7f.1/", "127.0.0.1", "", "/"},
        {"http://0177.0.0.1/", "127.0.0.1", "", "/"},
        {"http://2130706433/", "127.0.0.1", "", "/"},
        {"http://127.0.0.1./", "127.0.0.1", "", "/"},
        {"http://LOCALHOST./", "localhost.", "", "/"},
        {"http://%6C%6Fcalhost:04317/", "localhost", "4317", "/"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", "", "/"},
        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", "", "/"},
        {"http://127.0.0.1:4317@evil.example/", "evil.example", "", "/"},
        {"http://evil.example\\@127.0.0.1/", "evil.example", "", "/@127.0.0.1/"},
        {"http://evil.example#@127.0.0.1/", "evil.example", "", "/"},
        {"  http:\\\\loc\talhost:4317\\panel  ", "localhost", "4317", "/panel"},
        {"http://\xEF\xBC\xAC\xEF\xBD\x8F"
         "calhost/",
         "localhost", "", "/"}, // full-width "Lo"
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->hostname(), c.hostname) << c.input;
        EXPECT_EQ(url->port(), c.port) << c.input;
        EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    }
}

// Bytes that are not UTF-8 read as U+FFFD, one per maximal invalid sequence, as in browsers.
TEST(Url, InvalidUtf8CountsAsReplacementCharacters)
{
    constexpr std::string_view kReplacement = "%EF%BF%BD";
    struct Case {
        std::string_view input;
        int replacements;
    };
    const Case cases[] = {
        {"http://h/\xFF", 1},
        {"http://h/\xE2\x82", 1}, // truncated three-byte sequence
        {"http://h/\xE2\x82/", 1},
        {"http://h/\xED\xA0\x80", 3},     // an encoded surrogate
        {"http://h/\xC0\xAF", 2},         // overlong "/"
        {"http://h/\xF4\x90\x80\x80", 4}, // above U+10FFFF
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error();
        std::string want = "/";
        for (int i = 0; i < c.replacements; ++i) want += kReplacement;
        if (c.input.ends_with('/')) want += "/";
        EXPECT_EQ(url->pathname(), want) << printable(c.input);
    }
    // A replacement character is never part of a domain name.
    EXPECT_FALSE(parse_url("http://\xFF/"));
    EXPECT_FALSE(parse_url("http://%FF/"));
}

// A compatibility character names the same host as the characters it stands for, even where
// the ASCII form grows much longer than the text it came from.
TEST(Url, CompatibilityCharactersMapLikeTheirExpansion)
{
    constexpr int kRepeats = 100;
    std::string compact;
    std::string expanded;
    for (int i = 0; i < kRepeats; ++i) {
        compact += "\u3315";                          // SQUARE KIROGURAMU
        expanded += "\u30AD\u30ED\u30B0\u30E9\u30E0"; // its katakana
    }
    auto from_compact = parse_url("http://" + compact + ".example/");
    auto from_expanded = parse_url("http://" + expanded + ".example/");
    ASSERT_TRUE(from_compact) << from_compact.error();
    ASSERT_TRUE(from_expanded) << from_expanded.error();
    EXPECT_EQ(from_compact->hostname(), from_expanded->hostname());
    EXPECT_TRUE(from_compact->hostname().starts_with("xn--")) << from_compact->hostname();
    EXPECT_GT(from_compact->hostname().size(), compact.size() * 3 / 2);
}

TEST(Url, FailuresCarryASentence)
{
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "The URL has no scheme."},
        {"/relative", "The URL has no scheme."},
        {"http://h:65536/", "The URL's port is out of range."},
        {"http://h:8o/", "The URL's port is not a number."},
        {"http://[::1/", "The URL's IPv6 host lacks its closing bracket."},
        {"http://1.2.3.256/", "The URL's host is not a valid IPv4 address."},
        {"http://a b/", "The URL's host is not a valid domain name."},
        {"http://\u0301x.example/", "The URL's host is not a valid domain name."}, // leading combining mark
        {"http://user@/", "The URL has credentials but no host."},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

TEST(Url, RelativeReferencesResolveAgainstTheBase)
{
    auto base = parse_url("http://user:pw@example.com:8080/a/b/c?q#f");
    ASSERT_TRUE(base);
    struct Case {
        std::string_view input;
        std::string_view href;
    };
    const Case cases[] = {
        {"", "http://user:pw@example.com:8080/a/b/c?q"},
        {"d", "http://user:pw@example.com:8080/a/b/d"},
        {"../../../../d", "http://user:pw@example.com:8080/d"},
        {"%2E%2e/d", "http://user:pw@example.com:8080/a/d"},
        {"//other/x", "http://other/x"},
        {"\\\\other\\x", "http://other/x"},
        {"?z", "http://user:pw@example.com:8080/a/b/c?z"},
        {"https:x", "https://x/"},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input, *base);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

// ---- Robustness -------------------------------------------------------------------------

// Serialising a parsed URL and parsing that again must give the same URL; callers rely on
// this when they pass hrefs between components.
void expect_stable(std::string_view input, const Url* base)
{
    auto url = base ? parse_url(input, *base) : parse_url(input);
    if (!url) {
        EXPECT_FALSE(url.error().empty());
        return;
    }
    const std::string href = url->href();
    auto again = parse_url(href);
    ASSERT_TRUE(again) << printable(input) << " gave " << printable(href) << ", which fails: " << again.error();
    EXPECT_EQ(again->href(), href) << printable(input);
}

TEST(UrlRobustness, TruncatedConformanceInputsParseOrFailCleanly)
{
    auto cases = load_cases("urltestdata.json");
    ASSERT_TRUE(cases);
    auto base = parse_url("http://user:pw@example.org:81/a/b?c#d");
    auto file_base = parse_url("file:///C:/a/b");
    ASSERT_TRUE(base && file_base);
    for (const json& test : *cases) {
        if (!test.is_object()) continue;
        const std::string input = test["input"].get<std::string>();
        for (size_t length = 0; length <= input.size(); ++length) {
            std::string_view prefix = std::string_view(input).substr(0, length);
            expect_stable(prefix, nullptr);
            expect_stable(prefix, &*base);
            expect_stable(prefix, &*file_base);
        }
    }
}

TEST(UrlRobustness, RandomBytesParseOrFailCleanly)
{
    // Mostly characters that steer the parser, with some arbitrary bytes for invalid UTF-8.
    constexpr std::string_view kAlphabet = "aZ09:/\\?#@[]%.+-| \t\nfilehtps:xn--2eC|\xC3\xA9\xE3\x80\x82\xEF\xBC\x8E";
    constexpr int kInputs = 20000;
    constexpr size_t kMaxLength = 40;
    std::mt19937 random(20240613);
    std::uniform_int_distribution<size_t> length_of(0, kMaxLength);
    std::uniform_int_distribution<int> byte_of(0, 255);
    std::uniform_int_distribution<size_t> alphabet_index(0, kAlphabet.size() - 1);
    std::vector<Url> bases;
    for (std::string_view base : {"http://example.org/a/b", "file:///C:/a/b", "sc:opaque", "sc://h/a/b"}) {
        auto url = parse_url(base);
        ASSERT_TRUE(url) << base;
        bases.push_back(*url);
    }
    const char* prefixes[] = {"", "http://", "file://", "file:", "sc://", "sc:", "http://[", "blob:"};
    for (int i = 0; i < kInputs; ++i) {
        std::string input = prefixes[static_cast<size_t>(i) % std::size(prefixes)];
        size_t length = length_of(random);
        for (size_t j = 0; j < length; ++j) {
            bool arbitrary = byte_of(random) < 32;
            input.push_back(arbitrary ? static_cast<char>(byte_of(random)) : kAlphabet[alphabet_index(random)]);
        }
        size_t base = static_cast<size_t>(i) % (bases.size() + 1);
        expect_stable(input, base < bases.size() ? &bases[base] : nullptr);
        if (HasFatalFailure()) return;
    }
}

// The shell parses page URLs on worker threads and the main thread at once.
TEST(UrlRobustness, ConcurrentParsingGivesTheSameResults)
{
    const std::vector<std::string> inputs = {
        "http://127.1:4317/panel?x#y",
        "https://B\xC3\xBC"
        "cher.example/\xC3\xA9",
        "file:///C|/../x",
        "sc://h/%2e%2E/a",
        "http://[1:0::]/",
        "http://\xE2\x98\x83/",
        "javascript:alert(1)",
    };
    std::vector<std::string> expected;
    for (const std::string& input : inputs) {
        auto url = parse_url(input);
        expected.push_back(url ? url->href() : "failure: " + url.error());
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&inputs, &seen, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (const std::string& input : inputs) {
                    auto url = parse_url(input);
                    seen[static_cast<size_t>(t)].push_back(url ? url->href() : "failure: " + url.error());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& results : seen) {
        ASSERT_EQ(results.size(), inputs.size() * kRounds);
        for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected[i % inputs.size()]);
    }
}

} // namespace
} // namespace tovan
