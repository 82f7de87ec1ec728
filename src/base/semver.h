#pragma once

// Semantic versions ("1.4.0-beta.2+build.7"): parsing and precedence.
//
// A version is MAJOR.MINOR.PATCH, each a decimal number without leading zeros, optionally
// followed by "-" and a pre-release made of dot-separated identifiers and by "+" and build
// metadata made of dot-separated identifiers. Identifiers use [0-9A-Za-z-] and are never empty;
// a numeric pre-release identifier has no leading zeros. Nothing else (a "v" prefix, white
// space, a missing part) is accepted.

#include "base/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // identifiers, empty for a release
    std::vector<std::string> build;       // identifiers, ignored by precedence

    // The version as text, in the form it was parsed from.
    std::string to_string() const;

    // Exact sameness, build metadata included; use compare_precedence to order releases.
    bool operator==(const SemVer&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor and patch numerically; a pre-release comes before its release;
// pre-releases compare identifier by identifier (numbers numerically and before words, words
// in ASCII order, and a shorter list first when all its identifiers are equal). Build metadata
// does not count, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace tovan
