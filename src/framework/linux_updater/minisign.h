#pragma once

// minisign signatures, checked with OpenSSL: Ed25519 over the BLAKE2b-512 digest of the file
// ("ED", what minisign makes by default) or over the file itself (the legacy "Ed"), made by the
// key whose id the signature names, with the global signature over the signature and its
// trusted comment.
//
// Formats, each a text file whose lines end with a line feed:
//   public key:  "untrusted comment: ..." then base64 of "Ed" + key id (8) + key (32)
//   signature:   "untrusted comment: ..." then base64 of algorithm (2) + key id (8) +
//                signature (64), then "trusted comment: <text>", then base64 of the global
//                signature (64) over the signature bytes followed by <text>.
// The updater settings and the manifest carry these files base64-encoded once more.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/updater.h"

namespace tovan {

// Strict base64 (RFC 4648 alphabet, "=" padding required); none on any other character.
std::optional<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// `encoded` is the base64 text of a public-key file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded);

struct SignedVersionRule {
    // The version the manifest announced; the trusted comment's "version:" field must equal it
    // when present.
    std::string version;
    // A trusted comment without a "version:" field is refused.
    bool required = false;
};

// Checks `signature_encoded` (base64 of a signature file) over `package`. The error kinds tell
// a signature that is not base64 or not UTF-8, a signature made for another version, one that
// names no version while one is required, and every other refusal (malformed file, other key,
// bad signature, bad global signature).
UpdaterResult<std::monostate> verify_minisign(const MinisignPublicKey& key, std::string_view signature_encoded,
                                              std::span<const uint8_t> package, const SignedVersionRule& rule);

// The same over a package file: the "ED" form is checked over the digest taken while the package
// was written (BLAKE2b-512, what minisign signs), the legacy "Ed" form over the whole file mapped,
// whose bytes must also still have that digest. Installing the package checks the digest again.
UpdaterResult<std::monostate> verify_minisign(const MinisignPublicKey& key, std::string_view signature_encoded,
                                              const UpdatePackage& package, const SignedVersionRule& rule);

// The version named by a trusted comment: the value of its first field "version:<value>",
// fields being separated by tabs or spaces.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

} // namespace tovan
