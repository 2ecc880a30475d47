// Sixteen messages at once in the 32-bit lanes of AVX-512 registers.
// Compiled with -mavx512f; called only when the CPU has AVX-512F.

// GCC 12 takes the deliberately undefined pass-through operand inside its own
// AVX-512 intrinsics for an uninitialised variable (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/sha256x/lanes.h"

#include <immintrin.h>

namespace vrax::crypto::sha256x::detail {
namespace {

struct Avx512 {
    using R = __m512i;
    static constexpr int kLanes = 16;

    static R add(R a, R b) { return _mm512_add_epi32(a, b); }
    // One ternary-logic instruction each, by truth table: a^b^c, a?b:c, majority.
    static R xor3(R a, R b, R c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
    static R ch(R e, R f, R g) { return _mm512_ternarylogic_epi32(e, f, g, 0xca); }
    static R maj(R a, R b, R c) { return _mm512_ternarylogic_epi32(a, b, c, 0xe8); }
    template <int n>
    static R ror(R x) {
        return _mm512_ror_epi32(x, n);
    }
    template <int n>
    static R shr(R x) {
        return _mm512_srli_epi32(x, n);
    }
    static R set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static R gather_be(const unsigned char* base, std::size_t stride) {
        const int s = static_cast<int>(stride);
        const R offsets = _mm512_mullo_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
            _mm512_set1_epi32(s));
        const R x = _mm512_i32gather_epi32(offsets, base, 1);
        // Byte swap with AVX-512F alone: bytes 0 and 2 rotate right by 8,
        // bytes 1 and 3 left by 8.
        const R even = _mm512_and_si512(x, _mm512_set1_epi32(0x00ff00ff));
        const R odd = _mm512_and_si512(x, _mm512_set1_epi32(static_cast<int>(0xff00ff00u)));
        return _mm512_or_si512(_mm512_ror_epi32(even, 8), _mm512_rol_epi32(odd, 8));
    }
    static void store(std::uint32_t* p, R x) { _mm512_store_si512(p, x); }
};

constexpr int kGroups = static_cast<int>(kAvx512Lanes) / Avx512::kLanes;

}  // namespace

void hash_avx512(const Layout& layout, unsigned char* out) {
    LaneKernel<Avx512, kGroups>::hash(layout, out);
}

}  // namespace vrax::crypto::sha256x::detail
