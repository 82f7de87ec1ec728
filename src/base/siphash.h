#pragma once

// SipHash with selectable round counts: SipHash-1-3 keys the nonce blocks, and SipHash-2-4
// (the published reference) is what the known test vectors check.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovan {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Streaming 64-bit SipHash. Bytes written in several pieces hash the same as written at once.
class SipHasher {
public:
    SipHasher(SipKey key, int compression_rounds, int finalization_rounds);

    static SipHasher sip13(SipKey key) { return SipHasher(key, 1, 3); }
    static SipHasher sip24(SipKey key) { return SipHasher(key, 2, 4); }

    void write(std::span<const std::uint8_t> bytes);
    // Integers are fed as their bytes in the machine's native order.
    void write_u32(std::uint32_t value);
    void write_u64(std::uint64_t value);

    // The hash of everything written so far; the hasher itself is left unchanged.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

    std::uint64_t m_v0, m_v1, m_v2, m_v3;
    std::uint64_t m_tail = 0; // pending bytes, little-endian, fewer than eight
    std::size_t m_tail_length = 0;
    std::uint64_t m_total_length = 0; // only its low byte enters the hash
    int m_compression_rounds;
    int m_finalization_rounds;
};

} // namespace tovan
