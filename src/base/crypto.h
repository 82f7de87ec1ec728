#pragma once

// Digests, HMAC, hex and base64 for the Studio identity proofs, signed messages, download
// checks and built-in page script hashes. Everything here may run on any thread.
//
// The OpenSSL calls behind these functions only fail when memory runs out or the library is
// broken; such a failure writes one line to standard error and ends the process instead of
// giving a wrong digest.

#include "base/siphash.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tovan {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a whole message.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// SHA-256 over a message given in pieces (files too large to hold in memory). Move-only; a
// moved-from hasher may only be assigned to or destroyed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything given since construction or the last finish; the hasher then
    // starts over with an empty message.
    Sha256Digest finish();

private:
    evp_md_ctx_st* m_context;
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 (RFC 7693, unkeyed) over a message given in pieces: the digest that minisign's
// default signature form signs. Move-only, like Sha256.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(Blake2b512&& other) noexcept;
    Blake2b512& operator=(Blake2b512&& other) noexcept;
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given since construction or the last finish; the hasher then
    // starts over with an empty message.
    Blake2b512Digest finish();

private:
    evp_md_ctx_st* m_context;
};

// HMAC-SHA-256 (RFC 2104 with a 64-byte block). A key longer than the block is hashed first.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Lower-case hex of the SHA-256 digest of the bytes.
std::string digest_hex(std::span<const std::uint8_t> bytes);
std::string digest_hex(std::string_view bytes);

// True when every character is 0-9, a-f or A-F; true for the empty text.
bool is_hex_text(std::string_view text);

// Compares two hex texts (proofs, signatures) without an early exit: texts of equal length are
// compared over their whole length, so the time taken does not tell where they differ. Texts of
// different lengths are unequal (lengths are not secret). The comparison is exact: upper and
// lower case differ.
bool hex_equal_constant_time(std::string_view a, std::string_view b);

// Standard base64 (RFC 4648 alphabet, with "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// A fresh nonce: 64 lower-case hex characters. Each of its four 16-digit blocks is SipHash-1-3
// of the block index (8 bytes), the wall-clock time in nanoseconds since the Unix epoch
// (16 bytes) and the process id (4 bytes), all in native byte order, under a key that is drawn
// once per thread from the system's random source and whose first half grows by one for every
// block. Two calls in the same nanosecond therefore still differ.
std::string make_nonce();

// The per-thread key sequence behind make_nonce, and the nonce built from given inputs; public
// so that the composition can be checked with fixed keys, times and process ids.
class NonceKeys {
public:
    explicit NonceKeys(SipKey first) : m_next(first) {}
    // The key for one hasher; the next call answers k0 + 1 (wrapping).
    SipKey next();

private:
    SipKey m_next;
};

std::string make_nonce_from(NonceKeys& keys, std::uint64_t nanos_since_epoch, std::uint32_t pid);

} // namespace tovan
