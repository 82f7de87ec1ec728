/*
 * Checks the digest, keyed-hash, hex, base64 and nonce helpers against standard test values, and
 * builds one expected nonce independently with OpenSSL's SipHash. Streaming hashers are fed uneven
 * pieces and then moved, to show that piece boundaries and moves keep their state and that finish
 * starts a fresh hash. Nonce tests fix the key, time and process id, so each 16-digit block can be
 * recomputed exactly. Other tests check that nonces stay distinct for repeated times and across
 * threads.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// FIPS 180-4 example messages.
constexpr const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// This 56-byte message needs a second 64-byte block, because padding adds at least 9 bytes (56 + 9
// = 65).
constexpr const char* two_block_message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr const char* two_block_digest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr const char* million_a_digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, MatchesTheStandardExamples)
{
    EXPECT_EQ(hex_encode(sha256("abc")), abc_digest);
    EXPECT_EQ(hex_encode(sha256(two_block_message)), two_block_digest);
    EXPECT_EQ(digest_hex("abc"), abc_digest);

    std::string bytes = "abc";
    std::vector<std::uint8_t> as_vector(bytes.begin(), bytes.end());
    EXPECT_EQ(sha256(as_vector), sha256(bytes));
    EXPECT_EQ(digest_hex(as_vector), abc_digest);
}

TEST(Sha256, StreamsOneMillionAInUnevenPieces)
{
    Sha256 hasher;
    std::string piece = repeat('a', 997);
    std::size_t total = 1000000;
    std::size_t fed = 0;
    // Piece sizes run 1, 2, ..., 997 and then restart at 1 (997 % 997 + 1), so pieces end at every
    // offset within a block. The last piece is clipped so the total is exactly 1,000,000.
    for (std::size_t size = 1; fed < total; size = size % 997 + 1) {
        std::size_t n = std::min(size, total - fed);
        hasher.update(std::string_view(piece).substr(0, n));
        fed += n;
    }
    EXPECT_EQ(hex_encode(hasher.finish()), million_a_digest);
    EXPECT_EQ(hex_encode(sha256(repeat('a', total))), million_a_digest);
}

// finish resets the hasher: the later "abc", carried by move-assignment over another hasher's
// "unrelated" state, gives the plain abc digest again.
TEST(Sha256, FinishStartsOverAndMovesKeepState)
{
    Sha256 hasher;
    hasher.update("ab");
    Sha256 moved(std::move(hasher));
    moved.update(std::vector<std::uint8_t>{'c'});
    EXPECT_EQ(hex_encode(moved.finish()), abc_digest);

    moved.update("abc");
    Sha256 assigned;
    assigned.update("unrelated");
    assigned = std::move(moved);
    EXPECT_EQ(hex_encode(assigned.finish()), abc_digest);
}

// RFC 7693, appendix A, and the digest of the empty message.
TEST(Blake2b512, MatchesTheStandardExampleInAnyPiecesAndStartsOverAfterFinish)
{
    constexpr const char* abc = "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                                "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
    constexpr const char* empty = "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
                                  "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce";
    auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    Blake2b512 hasher;
    hasher.update(bytes("ab"));
    Blake2b512 moved(std::move(hasher));
    moved.update(bytes(""));
    moved.update(bytes("c"));
    EXPECT_EQ(hex_encode(moved.finish()), abc);
    // A second finish with no updates in between must give the empty message's digest, which shows
    // finish started over.
    EXPECT_EQ(hex_encode(moved.finish()), empty);

    // Pieces that straddle the 128-byte block in every way give the digest of the whole.
    std::string message;
    // Each byte is i*31+7 truncated to char, giving 1000 varied bytes.
    for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 31 + 7);
    Blake2b512 whole;
    whole.update(bytes(message));
    const Blake2b512Digest expected = whole.finish();
    // Piece sizes sit on and around the 128-byte block; with 999 the second piece is a single
    // byte.
    for (std::size_t size : {1u, 127u, 128u, 129u, 999u}) {
        Blake2b512 pieces;
        for (std::size_t at = 0; at < message.size(); at += size)
            pieces.update(bytes(std::string_view(message).substr(at, size)));
        EXPECT_EQ(pieces.finish(), expected) << size;
    }
}

TEST(HmacSha256, MatchesRfc4231)
{
    struct Case {
        std::string key;
        std::string data;
        // The truncation case lists only its first 32 hex digits, so every comparison covers just
        // the expected prefix.
        std::string expected_hex; // a prefix when the case truncates the output
    } cases[] = {
        {repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat('\xaa', 20), repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key "
         "needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        std::string got = hex_encode(hmac_sha256(c.key, c.data));
        EXPECT_EQ(got.substr(0, c.expected_hex.size()), c.expected_hex) << c.data;
    }
}

TEST(HmacSha256, HandlesEmptyAndOverlongKeys)
{
    // HMAC-SHA-256 of an empty message under an empty key, a widely published value.
    EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The span overload with empty key and message must agree with the string overload.
    EXPECT_EQ(hmac_sha256(std::span<const std::uint8_t>(), std::span<const std::uint8_t>()), hmac_sha256("", ""));

    // A key longer than the 64-byte block is replaced by its digest; one of exactly 64 bytes is not.
    std::string long_key = repeat('k', 65);
    Sha256Digest hashed = sha256(long_key);
    std::string hashed_key(hashed.begin(), hashed.end());
    EXPECT_EQ(hmac_sha256(long_key, "m"), hmac_sha256(hashed_key, "m"));
    std::string block_key = repeat('k', 64);
    Sha256Digest block_hashed = sha256(block_key);
    // A key of exactly 64 bytes is used as given, so it differs from using its digest as the key.
    EXPECT_NE(hmac_sha256(block_key, "m"), hmac_sha256(std::string(block_hashed.begin(), block_hashed.end()), "m"));
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst)
{
    // Each byte becomes two lower-case digits, high nibble first, so 0x0f gives "0f" and 0xa0
    // gives "a0".
    std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_encode(bytes), "000fa0ff5c");
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
    // A 32-byte digest is 64 hex characters.
    EXPECT_EQ(hex_encode(sha256("abc")).size(), 64U);
}

TEST(Hex, RecognisesHexText)
{
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"", true},          {"0123456789abcdefABCDEF", true}, {"g", false},       {"12 3", false}, {"0x12", false},
        {"\xC3\xA9", false}, {std::string("a\0b", 3), false},  {"abcdef-", false},
    };
    // Empty text counts as hex, and both letter cases pass. A space, an "0x" prefix, a non-ASCII
    // byte, a "-" or an embedded NUL makes the text fail.
    for (const auto& c : cases) EXPECT_EQ(is_hex_text(c.text), c.expected) << c.text;
}

TEST(Hex, ComparesExactlyOverTheWholeLength)
{
    std::string proof = hex_encode(hmac_sha256("key", "message"));
    std::string last_differs = proof;
    // Changes the last digit to a different digit, so only that one position differs.
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    std::string first_differs = proof;
    first_differs.front() = first_differs.front() == '0' ? '1' : '0';
    std::string upper = proof;
    // The upper-case copy is the same number in other letters; the comparison is by character, so
    // it must fail.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_TRUE(hex_equal_constant_time(proof, std::string(proof)));
    EXPECT_TRUE(hex_equal_constant_time("", ""));
    EXPECT_FALSE(hex_equal_constant_time(proof, last_differs));
    EXPECT_FALSE(hex_equal_constant_time(proof, first_differs));
    // Text that is too short or too long by one digit compares unequal.
    EXPECT_FALSE(hex_equal_constant_time(proof, proof.substr(0, 63)));
    EXPECT_FALSE(hex_equal_constant_time(proof, proof + "0"));
    // Guards that the proof held at least one letter; otherwise the upper-case check would prove
    // nothing.
    ASSERT_NE(upper, proof);
    EXPECT_FALSE(hex_equal_constant_time(proof, upper));
}

TEST(Base64, MatchesRfc4648)
{
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.expected) << c.bytes;

    std::string long_text = repeat('x', 1000);
    std::string encoded = base64_encode(long_text);
    // 1000 bytes make 334 groups of up to three bytes (the last has one), at 4 characters each:
    // 1336 characters on one line.
    EXPECT_EQ(encoded.size(), 1336U);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64_encode(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

bool is_lower_hex(const std::string& text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(Nonce, IsFreshLowerCaseHex)
{
    std::string first = make_nonce();
    std::string second = make_nonce();
    // 64 digits, which the block test below reads as four 16-digit blocks.
    EXPECT_EQ(first.size(), 64U);
    EXPECT_TRUE(is_lower_hex(first)) << first;
    EXPECT_NE(first, second);
}

// OpenSSL's SipHash-1-3 of block index, 16-byte time and process id, as an independent check
// of how a nonce block is composed.
std::string expected_block(SipKey key, std::uint64_t index, std::uint64_t nanos, std::uint32_t pid)
{
    // The 28-byte message holds the block index at 0, the time as the low half of a 16-byte field
    // at 8, a zero high half at 16, and the pid at 24.
    unsigned char message[28] = {};
    std::uint64_t high = 0;
    std::memcpy(message, &index, 8);
    std::memcpy(message + 8, &nanos, 8); // little-endian machine: low half first
    std::memcpy(message + 16, &high, 8);
    std::memcpy(message + 24, &pid, 4);

    unsigned char key_bytes[16];
    std::memcpy(key_bytes, &key.k0, 8);
    std::memcpy(key_bytes + 8, &key.k1, 8);
    // SipHash-1-3 with an 8-byte output.
    unsigned c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8] = {};
    std::size_t out_length = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    bool ok = ctx && EVP_MAC_init(ctx, key_bytes, sizeof key_bytes, params) == 1 &&
              EVP_MAC_update(ctx, message, sizeof message) == 1 &&
              EVP_MAC_final(ctx, out, &out_length, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // A failure is reported, and the function then returns the all-zero block text.
    if (!ok) ADD_FAILURE() << "OpenSSL SIPHASH failed";
    // The hash is a number written as 16 hex digits; OpenSSL gives its bytes little-endian.
    std::uint64_t value = 0;
    // Reads out[7] down to out[0] to build the number, then prints it as 16 zero-padded lower-case
    // hex digits.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

TEST(Nonce, BlocksAreSipHashOfIndexTimeAndPidUnderSuccessiveKeys)
{
    static_assert(std::endian::native == std::endian::little, "the expected blocks assume little-endian");
    const SipKey first{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    const std::uint64_t nanos = 1734000000123456789ULL;
    const std::uint32_t pid = 4242;

    // Each block takes the next key, whose first half goes up by one each time while the second
    // half stays. The first nonce uses k0+0 to k0+3 and the second k0+4 to k0+7, so the same time
    // and pid still give a new nonce.
    NonceKeys keys(first);
    std::string nonce = make_nonce_from(keys, nanos, pid);
    std::string again = make_nonce_from(keys, nanos, pid);
    ASSERT_EQ(nonce.size(), 64U);
    EXPECT_NE(nonce, again) << "the same nanosecond must still give a new nonce";

    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(nonce.substr(i * 16, 16), expected_block({first.k0 + i, first.k1}, i, nanos, pid)) << i;
        EXPECT_EQ(again.substr(i * 16, 16), expected_block({first.k0 + 4 + i, first.k1}, i, nanos, pid)) << i;
    }
}

TEST(Nonce, KeyFirstHalfWrapsAround)
{
    // From the largest first half, the next key wraps to 0 and keeps the second half.
    NonceKeys keys({~std::uint64_t{0}, 7});
    SipKey a = keys.next();
    SipKey b = keys.next();
    EXPECT_EQ(a.k0, ~std::uint64_t{0});
    EXPECT_EQ(b.k0, 0U);
    EXPECT_EQ(b.k1, 7U);
}

TEST(Nonce, StaysDistinctAcrossThreads)
{
    constexpr int threads = 4;
    constexpr int per_thread = 50;
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread writes only its own vector, so the pushes need no locking; the set then
        // counts all 200 nonces as distinct.
        workers.emplace_back([&results, t] {
            for (int i = 0; i < per_thread; ++i) results[static_cast<std::size_t>(t)].push_back(make_nonce());
        });
    }
    for (auto& worker : workers) worker.join();
    std::set<std::string> distinct;
    for (const auto& list : results) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
}

} // namespace
} // namespace tovan
