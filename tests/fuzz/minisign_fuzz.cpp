// The minisign readers on any bytes: the public key (`parse_minisign_public_key`), the strict
// base64 under both, and the signature check (`verify_minisign`) against a fixed key and package.
//
// The key and the two signatures below were made by the minisign tool, as the updater tests make
// theirs (`minisign -G -W`, then `minisign -S [-l] -t <trusted comment>` over `package`); the
// signature files are also seeds in corpus/minisign/. Both verify, for the version they name.
//
// The input is read as a signature file and, base64-encoded, as what a manifest holds; and
// as the base64 text itself. A signature verifies only when what it signs is the same as one of
// the valid ones: its algorithm, key id, signature, trusted comment and global signature (the
// untrusted comment and line ends are not signed). One byte of a valid signature changed, in the
// file or in its base64 text, is refused unless that leaves the signed parts as they were. Every
// refusal is one of the checker's kinds with its sentence. A public key that is read gives the
// same key when it is written again as a key file; a refused one gets one of the reader's
// sentences. Strict base64 decodes what the encoder wrote to the same bytes.

#include "framework/linux_updater/minisign.h"
#include "base/crypto.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using tovan::UpdaterErrorKind;
using tovan::fuzz::printable;

constexpr std::string_view public_key_file = "untrusted comment: minisign public key F064C5C1F1A4D943\n"
                                             "RWRD2aTxwcVk8KhvqIIVZ2OuPhMGbL4q1Wp1yiKtMTRtJN702jEizG0C\n";
constexpr std::string_view package = "Tovan fuzz package 0.1.13\n";
constexpr std::string_view signed_version = "0.1.13";

// minisign -S: the BLAKE2b-512 digest is signed.
constexpr std::string_view prehashed_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RURD2aTxwcVk8KO42P1uEVES6+/ERqiq69ez4C1vKwa3qR+8F4VN67DqDLqmOHFWLv8MFBv33mNBDPkp5tqRl3id47nV0Ecjfg4=\n"
    "trusted comment: timestamp:1765497600\tfile:package\tversion:0.1.13\n"
    "hTw9l5IOJSajMFOgiBz8q76gIo20gsl6X2gMvmoTLcE7jYKvx6hnEi5i1hNB860oyeMYb0gWX6rs4B+lXxXdDA==\n";
// minisign -S -l: the package itself is signed.
constexpr std::string_view legacy_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RWRD2aTxwcVk8FoOstE8yMAgUlWA502A8qG1vBveHsXZZV6t4fJYjd/Z863pRhDeybA16jF7h/jOsJwgPwFjrTvxGl1FBjR+IQ8=\n"
    "trusted comment: timestamp:1765497600\tfile:package\tversion:0.1.13\n"
    "oJvfTB50RPN8kcMR8sYzwsRmlkuBFFhwJ5aw9tnz8ML6kLdFPUMCQW1usc8SJWQ+buHxti1u+1frMLiC+gEIBg==\n";

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// What a signature file signs, read independently of the checker: the lines split at line
// feeds (a carriage return before one dropped), the two signature lines decoded.
struct SignedParts {
    std::vector<std::uint8_t> signature;
    std::string trusted_comment;
    std::vector<std::uint8_t> global_signature;
    bool operator==(const SignedParts&) const = default;
};

std::optional<SignedParts> signed_parts(std::string_view file)
{
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < file.size();) {
        std::size_t end = std::min(file.find('\n', start), file.size());
        std::string_view line = file.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    constexpr std::string_view trusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(trusted))
        return std::nullopt;
    auto signature = tovan::decode_base64_strict(lines[1]);
    auto global = tovan::decode_base64_strict(lines[3]);
    if (!signature || !global) return std::nullopt;
    return SignedParts{*signature, std::string(lines[2].substr(trusted.size())), *global};
}

struct Fixture {
    tovan::MinisignPublicKey key;
    std::vector<SignedParts> valid;
};

const tovan::SignedVersionRule rule{std::string(signed_version), true};

const Fixture& fixture()
{
    static const Fixture made = [] {
        Fixture f;
        auto key = tovan::parse_minisign_public_key(tovan::base64_encode(public_key_file));
        FUZZ_CHECK(key.ok(), key ? "" : key.error());
        f.key = *key;
        for (std::string_view signature : {prehashed_signature, legacy_signature}) {
            auto verified = tovan::verify_minisign(f.key, tovan::base64_encode(signature), bytes_of(package), rule);
            FUZZ_CHECK(verified.ok(),
                       "a valid signature is refused: " + (verified ? "" : verified.error().description));
            f.valid.push_back(*signed_parts(signature));
        }
        return f;
    }();
    return made;
}

bool is_known_refusal(const tovan::UpdaterError& error)
{
    switch (error.kind) {
    case UpdaterErrorKind::SignatureNotBase64:
        return error.description == "The signature is not base64 text.";
    case UpdaterErrorKind::SignatureNotUtf8:
        return error.description == "The signature file is not UTF-8 text.";
    case UpdaterErrorKind::SignedVersionMissing:
        return error.description == "The signature names no version.";
    case UpdaterErrorKind::SignedVersionMismatch:
        return error.description.starts_with("The package was signed for version ") &&
               error.description.ends_with(", not " + std::string(signed_version) + ".");
    case UpdaterErrorKind::SignatureInvalid:
        return tovan::fuzz::is_one_of(error.description, {
                                                             "The signature is not a minisign signature file.",
                                                             "The signature file's signature lines are malformed.",
                                                             "The signature uses an unknown algorithm.",
                                                             "The package was signed with another key.",
                                                             "The package's signature does not verify.",
                                                             "The signature's trusted comment does not verify.",
                                                         });
    default:
        return false;
    }
}

// `encoded` is the base64 text of a signature file, as a manifest holds it.
void check_signature(std::string_view encoded, const tovan::fuzz::Context& context)
{
    auto verified = tovan::verify_minisign(fixture().key, encoded, bytes_of(package), rule);
    auto file = tovan::decode_base64_strict(encoded);
    std::optional<SignedParts> parts = file ? signed_parts(text_of(*file)) : std::nullopt;
    bool same_as_valid =
        parts && std::find(fixture().valid.begin(), fixture().valid.end(), *parts) != fixture().valid.end();
    bool utf8 = file && tovan::is_valid_utf8(text_of(*file));
    if (verified) {
        FUZZ_CHECK(same_as_valid, context() + " verifies though it is not a valid signature");
        return;
    }
    FUZZ_CHECK(is_known_refusal(verified.error()), context() + " refused with kind " +
                                                       std::to_string(static_cast<int>(verified.error().kind)) + " " +
                                                       printable(verified.error().description));
    FUZZ_CHECK(!same_as_valid || !utf8,
               context() + " signs what a valid signature signs but is refused: " + verified.error().description);
}

// One byte of a valid signature, in the file or in its base64 text, changed as the input says.
void check_changed_valid(std::string_view input)
{
    if (input.size() < 3) return;
    std::string_view valid = (input[0] & 1) ? legacy_signature : prehashed_signature;
    std::size_t at = (static_cast<std::uint8_t>(input[1]) << 8 | static_cast<std::uint8_t>(input[2]));
    auto mask = static_cast<char>(input.size() > 3 ? input[3] : 1);
    if (mask == 0) mask = 1;

    if (input[0] & 2) {
        std::string file(valid);
        file[at % file.size()] ^= mask;
        check_signature(tovan::base64_encode(file),
                        [&] { return "the valid signature changed to " + printable(file); });
    } else {
        std::string encoded = tovan::base64_encode(valid);
        encoded[at % encoded.size()] ^= mask;
        check_signature(encoded, [&] { return "the valid signature's base64 text changed to " + printable(encoded); });
    }
}

void check_public_key(std::string_view encoded)
{
    auto key = tovan::parse_minisign_public_key(encoded);
    if (!key) {
        FUZZ_CHECK(tovan::fuzz::is_one_of(key.error(),
                                          {
                                              "The updater's public key is not base64 text.",
                                              "The updater's public key is not a minisign public-key file.",
                                              "The updater's public key is not an Ed25519 minisign key.",
                                          }),
                   "public key " + printable(encoded) + " refused with " + printable(key.error()));
        return;
    }
    std::string line = "Ed";
    line.append(key->key_id.begin(), key->key_id.end());
    line.append(key->key.begin(), key->key.end());
    std::string written = "untrusted comment: minisign public key\n" + tovan::base64_encode(line) + "\n";
    auto again = tovan::parse_minisign_public_key(tovan::base64_encode(written));
    FUZZ_CHECK(again.ok() && again->key_id == key->key_id && again->key == key->key,
               "public key " + printable(encoded) + " written again as " + printable(written) + " reads otherwise");
}

void check_base64(std::string_view text)
{
    std::string encoded = tovan::base64_encode(text);
    auto decoded = tovan::decode_base64_strict(encoded);
    FUZZ_CHECK(decoded && text_of(*decoded) == text, "base64 " + printable(encoded) + " of " + printable(text));
    if (auto read = tovan::decode_base64_strict(text)) {
        FUZZ_CHECK(text.size() % 4 == 0 && read->size() <= text.size() / 4 * 3 &&
                       read->size() + 2 >= text.size() / 4 * 3,
                   printable(text) + " decoded to " + std::to_string(read->size()) + " bytes");
        FUZZ_CHECK(tovan::base64_encode(text_of(*read)) == text,
                   printable(text) + " is not the one text of the bytes it decodes to");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    std::string encoded = tovan::base64_encode(input);
    check_signature(encoded, [&] { return "signature file " + printable(input); });
    check_signature(input, [&] { return "signature text " + printable(input); });
    check_changed_valid(input);
    check_public_key(encoded);
    check_public_key(input);
    check_base64(input);
    return 0;
}
