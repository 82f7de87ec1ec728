/*
 * Computes 64-bit SipHash incrementally. The constructor mixes the key into four state words, and
 * write packs bytes into little-endian 64-bit words and compresses each full one. finish handles
 * the last partial word, which carries the length's low byte, and runs the finalization rounds on
 * a copy of the state.
 */
#include "base/siphash.h"

#include <bit>

namespace tovan {

namespace {

// The initial state constants of SipHash ("somepseudorandomlygeneratedbytes").
constexpr std::uint64_t init0 = 0x736f6d6570736575ULL;
constexpr std::uint64_t init1 = 0x646f72616e646f6dULL;
constexpr std::uint64_t init2 = 0x6c7967656e657261ULL;
constexpr std::uint64_t init3 = 0x7465646279746573ULL;

// One SipRound: additions, rotations and XORs that mix the four words, in the order and with the
// rotation amounts fixed by the SipHash definition.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

// Views the integer's object representation, so the bytes come in the machine's order.
template <typename Integer>
std::span<const std::uint8_t, sizeof(Integer)> native_bytes(const Integer& value)
{
    return std::span<const std::uint8_t, sizeof(Integer)>(reinterpret_cast<const std::uint8_t*>(&value),
                                                          sizeof(Integer));
}

} // namespace

// k0 enters v0 and v2, k1 enters v1 and v3.
SipHasher::SipHasher(SipKey key, int compression_rounds, int finalization_rounds)
    : m_v0(key.k0 ^ init0), m_v1(key.k1 ^ init1), m_v2(key.k0 ^ init2), m_v3(key.k1 ^ init3),
      m_compression_rounds(compression_rounds), m_finalization_rounds(finalization_rounds)
{}

void SipHasher::compress(std::uint64_t word)
{
    m_v3 ^= word;
    for (int i = 0; i < m_compression_rounds; ++i) sip_round(m_v0, m_v1, m_v2, m_v3);
    m_v0 ^= word;
}

// SipHash reads its message as little-endian 64-bit words, whatever the machine's order.
void SipHasher::write(std::span<const std::uint8_t> bytes)
{
    m_total_length += bytes.size();
    for (std::uint8_t byte : bytes) {
        // The first byte lands in the lowest bits: bytes 01 02 leave a tail of 0x0201.
        m_tail |= std::uint64_t{byte} << (8 * m_tail_length);
        if (++m_tail_length == 8) {
            compress(m_tail);
            m_tail = 0;
            m_tail_length = 0;
        }
    }
}

void SipHasher::write_u32(std::uint32_t value) { write(native_bytes(value)); }

void SipHasher::write_u64(std::uint64_t value) { write(native_bytes(value)); }

std::uint64_t SipHasher::finish() const
{
    // Works on copies, so finish can be called again after further writes.
    std::uint64_t v0 = m_v0, v1 = m_v1, v2 = m_v2, v3 = m_v3;
    // Only the length's low byte survives the shift: after 11 bytes the tail holds three of them
    // and last is 0x0B << 56 | tail.
    std::uint64_t last = (m_total_length << 56) | m_tail;
    v3 ^= last;
    for (int i = 0; i < m_compression_rounds; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < m_finalization_rounds; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace tovan
