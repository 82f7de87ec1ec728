/*
 * Tests for SipHasher. SipHash-2-4 output is checked against the reference vectors, SipHash-1-3
 * against OpenSSL's SIPHASH MAC with matching round counts, hashing in pieces against hashing the
 * whole message, and write_u64 and write_u32 against writing the same bytes in native order.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace tovan {
namespace {

// The key 00 01 .. 0f of the published SipHash test vectors, read as little-endian words.
constexpr SipKey reference_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Builds the bytes 00 01 .. length-1, the message form the reference vectors use.
std::vector<std::uint8_t> counting_bytes(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// The SipHash-2-4 reference vectors: entry i hashes the bytes 00 01 .. (i-1) under the key above.
TEST(SipHash, MatchesTheReferenceVectorsWithTwoAndFourRounds)
{
    constexpr std::uint64_t vectors[64] = {
        0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
        0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
        0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
        0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
        0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
        0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
        0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
        0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
        0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
        0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
        0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
        0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
        0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
    };
    // Lengths 0 to 63 each run a fresh hasher, covering every tail length modulo 8 and several
    // full-block counts.
    for (std::size_t length = 0; length < 64; ++length) {
        SipHasher hasher = SipHasher::sip24(reference_key);
        hasher.write(counting_bytes(length));
        EXPECT_EQ(hasher.finish(), vectors[length]) << "length " << length;
    }
}

// OpenSSL's SipHash, asked for one compression and three finalization rounds, is an
// independent implementation of SipHash-1-3 to check against.
std::uint64_t openssl_siphash(SipKey key, std::span<const std::uint8_t> message, unsigned c, unsigned d)
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
    // ADD_FAILURE does not return, so the calls below still run; ok at the end stays false if any
    // step failed.
    if (!mac) ADD_FAILURE() << "OpenSSL has no SIPHASH";
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    std::array<unsigned char, 16> key_bytes{};
    // The key words are copied in native byte order; the check against the reference value at the
    // end of the next test shows whether this gives OpenSSL the right key bytes.
    std::memcpy(key_bytes.data(), &key.k0, 8);
    std::memcpy(key_bytes.data() + 8, &key.k1, 8);
    // Asks for an 8-byte tag, the 64-bit output that finish returns.
    std::size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> out{};
    std::size_t out_length = 0;
    // Each step runs only if the one before succeeded, and an output of any length other than 8
    // also counts as failure.
    bool ok = ctx && EVP_MAC_init(ctx.get(), key_bytes.data(), key_bytes.size(), params) == 1 &&
              EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1 &&
              EVP_MAC_final(ctx.get(), out.data(), &out_length, out.size()) == 1 && out_length == 8;
    if (!ok) ADD_FAILURE() << "OpenSSL SIPHASH failed";
    std::uint64_t value = 0;
    // Reads the 8 output bytes as a little-endian word: out[7] ends in the top byte and out[0] in
    // the lowest.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
    return value;
}

TEST(SipHash, OneAndThreeRoundsAgreeWithOpenSsl)
{
    // A fixed seed keeps the random keys and messages the same on every run.
    std::mt19937_64 random(1313);
    // Lengths 0 to 79 cover each tail length modulo 8 ten times, including the empty message.
    for (std::size_t length = 0; length < 80; ++length) {
        SipKey key{random(), random()};
        std::vector<std::uint8_t> message(length);
        for (auto& byte : message) byte = static_cast<std::uint8_t>(random());
        SipHasher hasher = SipHasher::sip13(key);
        hasher.write(message);
        EXPECT_EQ(hasher.finish(), openssl_siphash(key, message, 1, 3)) << "length " << length;
    }
    // The reference key through OpenSSL with two and four rounds pins the key byte order.
    auto message = counting_bytes(15);
    // This is entry 15 of the SipHash-2-4 vector table above, the hash of the bytes 00 to 0e.
    EXPECT_EQ(openssl_siphash(reference_key, message, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, PiecesHashLikeTheWholeMessage)
{
    auto message = counting_bytes(40);
    SipHasher whole = SipHasher::sip13(reference_key);
    whole.write(message);
    // Steps of 3 and 5 include splits at 0 and at the end, so empty first, middle and last pieces
    // are all tried.
    for (std::size_t split_a = 0; split_a <= message.size(); split_a += 3) {
        for (std::size_t split_b = split_a; split_b <= message.size(); split_b += 5) {
            SipHasher pieces = SipHasher::sip13(reference_key);
            std::span<const std::uint8_t> all(message);
            pieces.write(all.subspan(0, split_a));
            pieces.write(all.subspan(split_a, split_b - split_a));
            pieces.write(all.subspan(split_b));
            // whole.finish() is called once for each split, so the comparison holds only if finish
            // leaves the hasher's state as it was.
            EXPECT_EQ(pieces.finish(), whole.finish()) << split_a << "/" << split_b;
        }
    }
}

TEST(SipHash, IntegersAreFedInNativeByteOrder)
{
    // Both integers are copied byte for byte in native order, so the two hashers see the same 12
    // bytes only if write_u64 and write_u32 also use native order.
    std::uint64_t wide = 0x0123456789abcdefULL;
    std::uint32_t narrow = 0xdeadbeefU;
    std::array<std::uint8_t, 12> bytes{};
    std::memcpy(bytes.data(), &wide, 8);
    std::memcpy(bytes.data() + 8, &narrow, 4);

    SipHasher from_integers = SipHasher::sip13(reference_key);
    from_integers.write_u64(wide);
    from_integers.write_u32(narrow);
    SipHasher from_bytes = SipHasher::sip13(reference_key);
    from_bytes.write(bytes);
    EXPECT_EQ(from_integers.finish(), from_bytes.finish());
}

} // namespace
} // namespace tovan
