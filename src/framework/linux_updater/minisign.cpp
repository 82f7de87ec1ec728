/*
 * Verifies minisign public keys and signature files with OpenSSL's Ed25519. Both kinds of file
 * arrive base64-encoded once more, so each is strictly decoded, split into lines, and its own
 * base64 lines are decoded again into fixed-size records. verify_signature_file runs the shared
 * checks in a fixed order: format, algorithm, key id, package signature, global signature over the
 * trusted comment, then version. The two verify_minisign overloads differ only in the callback
 * that checks the package signature, either over bytes in memory or over a package file and its
 * recorded digest.
 */
#include "framework/linux_updater/minisign.h"

#include <openssl/evp.h>

#include <memory>

#include "base/crypto.h"
#include "base/text.h"
#include "base/thread.h"

namespace tovan {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A decoded signature line holds 2 algorithm bytes, 8 key-id bytes and 64 signature bytes, 74 in
// all, which base64 writes as 100 characters ending in one "=".
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
// A decoded key line holds 2 algorithm bytes, 8 key-id bytes and 32 key bytes, 42 in all, which
// base64 writes as 56 characters with no padding.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;

// Gives the 6-bit value of a standard base64 character and -1 for anything else, "=" included, so
// the caller can refuse it.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

UpdaterError refused(UpdaterErrorKind kind, std::string description)
{
    return UpdaterError{kind, std::move(description)};
}

UpdaterError invalid(std::string description)
{
    return refused(UpdaterErrorKind::SignatureInvalid, std::move(description));
}

// Splits a minisign file into its lines; a trailing line feed ends the last line, and a carriage
// return before a line feed is dropped.
std::vector<std::string_view> file_lines(std::string_view text)
{
    // Example: "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "" and "b". Empty text gives
    // no lines, which each caller's line-count check then refuses.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

enum class SignatureForm { Prehashed, Legacy };

// Answers false both when the signature fails and when OpenSSL cannot build the key or the
// context, so a failed setup never counts as a pass.
bool ed25519_verifies(const MinisignPublicKey& key, std::span<const uint8_t> signature,
                      std::span<const uint8_t> message)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestVerify checks
    // the whole message in one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace

std::optional<std::vector<uint8_t>> decode_base64_strict(std::string_view text)
{
    // Padding is required, so the length must be a multiple of four. Empty text decodes to an
    // empty vector, not to a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at + static_cast<std::size_t>(i)];
            bool last_group = at + 4 == text.size();
            // "=" is accepted only in the third or fourth place of the final group. Once padding
            // has been seen, any other character after it is refused.
            if (c == '=' && last_group && i >= 2) {
                values[i] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;
            values[i] = base64_value(c);
            if (values[i] < 0) return std::nullopt;
        }
        // Packs the four 6-bit values into 24 bits. For example, "QQ==" gives 16<<18 = 0x400000,
        // which yields the single byte 0x40, while "QR==" leaves 0x1000 in the low 16 bits and is
        // refused by the check below.
        uint32_t group = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                         (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
        // The bits that padding leaves unused are zero: one text for each byte string.
        if ((padding == 1 && (group & 0xFFu) != 0) || (padding == 2 && (group & 0xFFFFu) != 0)) return std::nullopt;
        // One padding character drops the last byte and two drop the last two, so each group
        // yields 3, 2 or 1 bytes.
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
    }
    return bytes;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded)
{
    // The key file must decode to exactly two lines: an untrusted comment, whose text is ignored,
    // and the key line.
    std::optional<std::vector<uint8_t>> file = decode_base64_strict(encoded);
    if (!file) return fail("The updater's public key is not base64 text.");
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    std::vector<std::string_view> lines = file_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return fail("The updater's public key is not a minisign public-key file.");
    std::optional<std::vector<uint8_t>> line = decode_base64_strict(lines[1]);
    // Only the "Ed" tag is accepted for keys. After the tag come 8 key-id bytes and then the 32
    // raw Ed25519 key bytes.
    if (!line || line->size() != key_line_bytes || (*line)[0] != 'E' || (*line)[1] != 'd')
        return fail("The updater's public key is not an Ed25519 minisign key.");
    MinisignPublicKey key;
    std::copy_n(line->begin() + 2, 8, key.key_id.begin());
    std::copy_n(line->begin() + 10, 32, key.key.begin());
    return key;
}

std::optional<std::string> trusted_comment_version(std::string_view trusted_comment)
{
    constexpr std::string_view field = "version:";
    std::size_t at = 0;
    // Words are the runs between single spaces or tabs; two separators in a row give an empty
    // word, which never matches. Example: "timestamp:1 file:app.tar.gz version:2.3" gives "2.3",
    // while a bare "version:" gives an empty string rather than no version.
    while (at < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", at);
        std::string_view word = trusted_comment.substr(at, end == std::string_view::npos ? end : end - at);
        if (word.starts_with(field)) return std::string(word.substr(field.size()));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

namespace {

// Checks the signature file; `signs` answers whether a signature of the given form verifies over
// the package, or a refusal of its own.
template <typename Signs>
UpdaterResult<std::monostate> verify_signature_file(const MinisignPublicKey& key, std::string_view signature_encoded,
                                                    const SignedVersionRule& rule, const Signs& signs)
{
    std::optional<std::vector<uint8_t>> file = decode_base64_strict(signature_encoded);
    if (!file) return refused(UpdaterErrorKind::SignatureNotBase64, "The signature is not base64 text.");
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    // The UTF-8 check comes before any line parsing, so such a file gets its own error kind
    // instead of the generic invalid one.
    if (!is_valid_utf8(text))
        return refused(UpdaterErrorKind::SignatureNotUtf8, "The signature file is not UTF-8 text.");

    std::vector<std::string_view> lines = file_lines(text);
    // The file must have exactly four lines: untrusted comment, signature line, trusted comment,
    // global signature. One extra blank line anywhere but the end makes five lines and is refused.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return invalid("The signature is not a minisign signature file.");
    std::optional<std::vector<uint8_t>> signature = decode_base64_strict(lines[1]);
    std::optional<std::vector<uint8_t>> global = decode_base64_strict(lines[3]);
    if (!signature || signature->size() != signature_line_bytes || !global || global->size() != 64)
        return invalid("The signature file's signature lines are malformed.");

    // The tag chooses what was signed: "ED" means the BLAKE2b-512 digest of the package, and "Ed"
    // means the package bytes themselves.
    bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
    if (!prehashed && !legacy) return invalid("The signature uses an unknown algorithm.");
    // Bytes 2 to 9 of the signature line must equal the key id, so a signature from any other key
    // is refused before any Ed25519 work.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
        return invalid("The package was signed with another key.");

    std::span<const uint8_t> signature_bytes(signature->data() + 10, 64);
    UpdaterResult<bool> verified = signs(prehashed ? SignatureForm::Prehashed : SignatureForm::Legacy, signature_bytes);
    // An error from the callback, such as a package file that cannot be mapped, is passed through
    // with its own kind.
    if (!verified) return verified.error();
    if (!*verified) return invalid("The package's signature does not verify.");

    // The global message is the 64 signature bytes followed by the comment text after its prefix,
    // so a trusted comment cannot be moved onto another signature.
    std::string_view trusted = lines[2].substr(trusted_prefix.size());
    std::vector<uint8_t> global_message(signature_bytes.begin(), signature_bytes.end());
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    if (!ed25519_verifies(key, *global, global_message))
        return invalid("The signature's trusted comment does not verify.");

    // The version is read only after the global signature verifies, so it comes from signed text.
    // With no version field, the rule's `required` decides the outcome; with one, the field must
    // equal the announced version exactly as text.
    std::optional<std::string> signed_version = trusted_comment_version(trusted);
    if (!signed_version) {
        if (rule.required) return refused(UpdaterErrorKind::SignedVersionMissing, "The signature names no version.");
        return std::monostate{};
    }
    if (*signed_version != rule.version)
        return refused(UpdaterErrorKind::SignedVersionMismatch,
                       "The package was signed for version " + *signed_version + ", not " + rule.version + ".");
    return std::monostate{};
}

Blake2b512Digest blake2b_of(std::span<const uint8_t> bytes)
{
    Blake2b512 hash;
    hash.update(bytes);
    return hash.finish();
}

} // namespace

UpdaterResult<std::monostate> verify_minisign(const MinisignPublicKey& key, std::string_view signature_encoded,
                                              std::span<const uint8_t> package, const SignedVersionRule& rule)
{
    // In the prehashed form the digest of the in-memory bytes is computed here; in the legacy form
    // the bytes are verified directly.
    return verify_signature_file(key, signature_encoded, rule,
                                 [&](SignatureForm form, std::span<const uint8_t> signature) -> UpdaterResult<bool> {
                                     if (form == SignatureForm::Prehashed)
                                         return ed25519_verifies(key, signature, blake2b_of(package));
                                     return ed25519_verifies(key, signature, package);
                                 });
}

UpdaterResult<std::monostate> verify_minisign(const MinisignPublicKey& key, std::string_view signature_encoded,
                                              const UpdatePackage& package, const SignedVersionRule& rule)
{
    // The prehashed form needs no file read at all: it is checked against the digest the package
    // recorded while it was written.
    return verify_signature_file(key, signature_encoded, rule,
                                 [&](SignatureForm form, std::span<const uint8_t> signature) -> UpdaterResult<bool> {
                                     if (form == SignatureForm::Prehashed)
                                         return ed25519_verifies(key, signature, package.digest());
                                     // Pure Ed25519 needs the whole message at once.
                                     Result<UpdatePackage::Mapping> mapped = package.map();
                                     // A mapping failure is reported as an I/O error rather than
                                     // as a bad signature.
                                     if (!mapped) return UpdaterError{UpdaterErrorKind::Io, mapped.error()};
                                     // What the install checks against is the digest, so the bytes verified must have it.
                                     // The two passes over the file run side by side.
                                     std::span<const uint8_t> bytes = mapped->bytes();
                                     // The helper thread writes the digest, and it is read only
                                     // after the join below. If no thread can be started, the
                                     // digest is computed here before verification instead.
                                     Blake2b512Digest digest{};
                                     Result<JoinableThread> hasher = spawn_joinable_thread(
                                         "package-digest", [&digest, bytes] { digest = blake2b_of(bytes); });
                                     if (!hasher) digest = blake2b_of(bytes);
                                     bool signs = ed25519_verifies(key, signature, bytes);
                                     if (hasher) hasher->join();
                                     return signs && digest == package.digest();
                                 });
}

} // namespace tovan
