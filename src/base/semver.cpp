/*
 * Parses, prints and orders semantic versions. parse_semver removes the build part after the first
 * "+", then the pre-release part after the first "-" of what remains, and then needs exactly three
 * dot-separated numbers. Every failure is one sentence that quotes the whole text. to_string
 * rebuilds the text from the parsed fields. compare_precedence orders by the three numbers and
 * then by the pre-release identifiers, and never looks at build metadata.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tovan {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool is_numeric(std::string_view identifier)
{
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

Error invalid(std::string_view text, std::string_view reason)
{
    return fail("\"" + std::string(text) + "\" is not a semantic version: " + std::string(reason) + ".");
}

// Always yields at least one part: "a..b" gives "a", "", "b", and "" gives a single empty part,
// which callers reject as an empty identifier or a wrong count of numbers.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// A version number: digits only, no leading zero unless it is "0", and within 64 bits.
bool parse_number(std::string_view part, std::uint64_t& out)
{
    // from_chars reports an error for values past 64 bits, so "18446744073709551616" is refused
    // here.
    if (!is_numeric(part) || (part.size() > 1 && part[0] == '0')) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return error == std::errc() && end == part.data() + part.size();
}

Result<std::vector<std::string>> parse_identifiers(std::string_view full, std::string_view list, bool pre_release)
{
    std::vector<std::string> identifiers;
    for (std::string_view identifier : split_dots(list)) {
        if (identifier.empty()) return invalid(full, "an identifier is empty");
        if (!std::ranges::all_of(identifier, is_identifier_char))
            return invalid(full, "identifiers may hold only ASCII letters, digits and \"-\"");
        // Only pre-release identifiers are checked for leading zeros; build identifiers such as
        // "007" pass.
        if (pre_release && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0')
            return invalid(full, "a numeric pre-release identifier has a leading zero");
        identifiers.emplace_back(identifier);
    }
    return identifiers;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b)
{
    bool a_numeric = is_numeric(a);
    bool b_numeric = is_numeric(b);
    // A numeric identifier ranks below any alphanumeric one, so "1" sorts before "alpha".
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // For example "10" against "9": lengths 2 and 1, so "10" is greater; digit strings of equal
    // length compare correctly as text.
    if (a_numeric && a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::string join_dots(const std::vector<std::string>& identifiers)
{
    std::string text;
    for (const auto& identifier : identifiers) {
        if (!text.empty()) text += '.';
        text += identifier;
    }
    return text;
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    std::string_view rest = text;
    // The "+" is split off first, so a "-" inside build metadata, as in "1.0.0+build-7", is not
    // taken for a pre-release.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text, rest.substr(plus + 1), false);
        // The sentence is wrapped again because the two Result types differ.
        if (!build) return Error{build.error()};
        version.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash starts the pre-release, so "1.0.0-rc-1" has the single identifier
    // "rc-1".
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text, rest.substr(dash + 1), true);
        if (!pre_release) return Error{pre_release.error()};
        version.pre_release = std::move(*pre_release);
        rest = rest.substr(0, dash);
    }
    auto numbers = split_dots(rest);
    if (numbers.size() != 3) return invalid(text, "it needs major, minor and patch numbers");
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!parse_number(numbers[i], *fields[i]))
            return invalid(text, "major, minor and patch must be numbers without leading zeros");
    }
    return version;
}

std::string SemVer::to_string() const
{
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) text += "-" + join_dots(pre_release);
    if (!build.empty()) text += "+" + join_dots(build);
    return text;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A version without a pre-release ranks above one with it: for 1.0.0 against 1.0.0-alpha, true
    // <=> false gives greater.
    if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    }
    // When every shared identifier is equal, the longer list wins, so "alpha" sorts before
    // "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace tovan
