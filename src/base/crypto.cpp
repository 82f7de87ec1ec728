/*
 * Wraps OpenSSL's EVP digest calls for streaming SHA-256 and BLAKE2b-512, and one-shot SHA-256 and
 * HMAC-SHA-256. It adds hex and base64 encoding and nonce building. Each streaming hasher owns one
 * EVP_MD_CTX, initialised in its constructor and again after every finish so it can be reused; a
 * moved-from hasher holds null. Every failing OpenSSL call goes through crypto_failure, which
 * hands a message naming the call to fatal_error. Nonces come from a per-thread SipHash key
 * sequence seeded from getrandom, mixed with the wall-clock time and the process id.
 */
#include "base/crypto.h"

#include "base/fatal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tovan {

namespace {

[[noreturn]] void crypto_failure(const char* step)
{
    fatal_error("Tovan: the OpenSSL call " + std::string(step) + " failed.");
}

// Views the characters as bytes without copying; the span stays valid only as long as the text
// does.
std::span<const std::uint8_t> byte_span(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

namespace {

void start_digest(EVP_MD_CTX* context)
{
    // Shared by the constructor and finish, so both start from the same empty SHA-256 state.
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) crypto_failure("EVP_DigestInit_ex");
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new())
{
    // Checked before initialising, so a null context never reaches EVP_DigestInit_ex.
    if (m_context == nullptr) crypto_failure("EVP_MD_CTX_new");
    start_digest(m_context);
}

// EVP_MD_CTX_free accepts null, which a moved-from hasher holds.
Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

Sha256::Sha256(Sha256&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept
{
    // Self-assignment is skipped so a hasher never frees the context it keeps; otherwise the old
    // context is freed before the other's is taken.
    if (this != &other) {
        EVP_MD_CTX_free(m_context);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    if (EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) != 1) {
        crypto_failure("EVP_DigestUpdate");
    }
}

void Sha256::update(std::string_view bytes) { update(byte_span(bytes)); }

Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length is checked as well, so a digest that was not filled to all 32 bytes is never
    // returned.
    if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1 || length != digest.size()) {
        crypto_failure("EVP_DigestFinal_ex");
    }
    // Re-initialising here is what makes the hasher start over with an empty message.
    start_digest(m_context);
    return digest;
}

namespace {

void start_blake2b(EVP_MD_CTX* context)
{
    if (EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) != 1) crypto_failure("EVP_DigestInit_ex");
}

} // namespace

Blake2b512::Blake2b512() : m_context(EVP_MD_CTX_new())
{
    if (m_context == nullptr) crypto_failure("EVP_MD_CTX_new");
    start_blake2b(m_context);
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(m_context); }

Blake2b512::Blake2b512(Blake2b512&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) {}

Blake2b512& Blake2b512::operator=(Blake2b512&& other) noexcept
{
    if (this != &other) {
        EVP_MD_CTX_free(m_context);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

void Blake2b512::update(std::span<const std::uint8_t> bytes)
{
    if (EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) != 1) crypto_failure("EVP_DigestUpdate");
}

Blake2b512Digest Blake2b512::finish()
{
    Blake2b512Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1 || length != digest.size()) {
        crypto_failure("EVP_DigestFinal_ex");
    }
    // Same reset as in Sha256::finish, back to an empty BLAKE2b-512 message.
    start_blake2b(m_context);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    // EVP_Digest sets up and releases its own context, so the one-shot form needs no hasher
    // object.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        crypto_failure("EVP_Digest");
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(byte_span(bytes)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    // OpenSSL refuses a null key pointer even for an empty key, which an empty span may carry.
    static constexpr std::uint8_t no_key = 0;
    const std::uint8_t* key_data = key.empty() ? &no_key : key.data();

    Sha256Digest digest{};
    std::size_t length = 0;
    // One call computes the whole HMAC from the algorithm names; a null result or a length other
    // than 32 ends the process.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_data, key.size(), message.data(), message.size(),
                  digest.data(), digest.size(), &length) == nullptr ||
        length != digest.size()) {
        crypto_failure("EVP_Q_mac");
    }
    return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message)
{
    return hmac_sha256(byte_span(key), byte_span(message));
}

std::string hex_encode(std::span<const std::uint8_t> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // Example: byte 0xa7 gives digits[10], 'a', then digits[7], '7', so "a7".
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::string digest_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string digest_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

bool is_hex_text(std::string_view text)
{
    for (char c : text) {
        // Only ASCII digits and letters pass; any other byte, including a sign or space, answers
        // false.
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool hex_equal_constant_time(std::string_view a, std::string_view b)
{
    // Different lengths return early; only texts of equal length reach the full comparison.
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp ORs the XORs of all bytes and is written so no compiler turns it into an
    // early exit.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    // Room for four characters per started 3-byte group, padding included; for example, 4 bytes
    // give 4 * ((4 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // An empty input answers the empty string, since 4 * (2 / 3) is zero.
    if (bytes.empty()) return out;
    // EVP_EncodeBlock takes an int length; the script hashes and digests here are tiny, but a
    // huge input is encoded in pieces of whole 3-byte groups so the count never overflows.
    constexpr std::size_t piece = 3 * (1 << 28);
    std::size_t written = 0;
    // Every piece but the last is a whole multiple of 3 bytes, so only the last piece can carry
    // padding, and the pieces join into the text a single call would give.
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        auto part = bytes.subspan(offset, std::min(piece, bytes.size() - offset));
        int count = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), part.data(),
                                    static_cast<int>(part.size()));
        if (count < 0) crypto_failure("EVP_EncodeBlock");
        // The running total places each piece right after the previous one; the final resize trims
        // the string to the characters actually reported.
        written += static_cast<std::size_t>(count);
    }
    out.resize(written);
    return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(byte_span(bytes)); }

SipKey NonceKeys::next()
{
    SipKey key = m_next;
    // Only k0 changes; k1 stays as first given.
    ++m_next.k0;
    return key;
}

std::string make_nonce_from(NonceKeys& keys, std::uint64_t nanos_since_epoch, std::uint32_t pid)
{
    // The time is fed as a 16-byte unsigned number in native order; its high half is zero
    // until the 64-bit nanosecond count runs out in the year 2554.
    std::uint64_t low = nanos_since_epoch;
    std::uint64_t high = 0;
    // On a big-endian host the low half of the 16-byte number comes last, so the halves swap to
    // keep the 128-bit value in native order.
    if constexpr (std::endian::native == std::endian::big) std::swap(low, high);

    constexpr std::string_view digits = "0123456789abcdef";
    constexpr std::uint64_t blocks = 4;
    std::string nonce;
    nonce.reserve(blocks * 16);
    for (std::uint64_t index = 0; index < blocks; ++index) {
        // Each block takes a fresh key from the sequence, so blocks differ even with equal inputs,
        // and the next nonce continues from where this one stopped.
        SipHasher hasher = SipHasher::sip13(keys.next());
        hasher.write_u64(index);
        hasher.write_u64(low);
        hasher.write_u64(high);
        hasher.write_u32(pid);
        std::uint64_t value = hasher.finish();
        // Sixteen hex digits, most significant nibble first; for example, a value of 0x1f gives
        // fourteen zeros followed by "1f".
        for (int shift = 60; shift >= 0; shift -= 4) nonce += digits[(value >> shift) & 0x0f];
    }
    return nonce;
}

namespace {

SipKey random_key()
{
    std::uint64_t words[2] = {};
    auto* out = reinterpret_cast<std::uint8_t*>(words);
    std::size_t filled = 0;
    while (filled < sizeof(words)) {
        // getrandom may fill fewer bytes than asked or be interrupted by a signal; the loop
        // retries on EINTR and resumes at filled until all 16 bytes are set.
        ssize_t got = getrandom(out + filled, sizeof(words) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal_error("Tovan: the system's random source failed.");
        }
        filled += static_cast<std::size_t>(got);
    }
    return SipKey{words[0], words[1]};
}

std::uint64_t wall_clock_nanos()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A time before the epoch is clamped to zero instead of wrapping to a huge unsigned value.
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

} // namespace

std::string make_nonce()
{
    // Seeded once per thread on first use; each call then consumes four keys from that thread's
    // sequence.
    thread_local NonceKeys keys(random_key());
    return make_nonce_from(keys, wall_clock_nanos(), static_cast<std::uint32_t>(getpid()));
}

} // namespace tovan
