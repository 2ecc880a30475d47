// Eight messages at once in the 32-bit lanes of AVX2 registers.
// Compiled with -mavx2; called only when the CPU has AVX2.
#include "crypto/sha256x/lanes.h"

#include <immintrin.h>

namespace vrax::crypto::sha256x::detail {
namespace {

// Supplies the AVX2 operations from which LaneKernel builds SHA-256; hash_avx2 runs that kernel
// over interleaved groups of lanes, so one call writes 16 digests (512 bytes) to out.
struct Avx2 {
    using R = __m256i;
    static constexpr int kLanes = 8;

    static R add(R a, R b) { return _mm256_add_epi32(a, b); }
    static R xor3(R a, R b, R c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
    static R ch(R e, R f, R g) {
        // Where a bit of e is 1, g cancels and f remains; where it is 0, g remains.
        return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
    }
    static R maj(R a, R b, R c) {
        return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    }
    template <int n>
    static R ror(R x) {
        // AVX2 has no 32-bit rotate, so two shifts are joined.
        return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
    }
    template <int n>
    static R shr(R x) {
        return _mm256_srli_epi32(x, n);
    }
    static R set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static R gather_be(const unsigned char* base, std::size_t stride) {
        const int s = static_cast<int>(stride);
        // Byte offsets (scale 1 below) in signed 32 bits, so 7 * stride must fit an int; stride
        // 128 gives 0, 128, ..., 896.
        const R offsets =
            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(s));
        const R x = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
        // The shuffle works within each 128-bit half, hence the repeated indices; bytes 01 02 03
        // 04 load as 0x04030201 and become 0x01020304.
        const R swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                        1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm256_shuffle_epi8(x, swap);
    }
    static void store(std::uint32_t* p, R x) {
        // Needs p 32-byte aligned.
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), x);
    }
};

// 16 / 8 = 2; a remainder would leave digests unwritten.
constexpr int kGroups = static_cast<int>(kAvx2Lanes) / Avx2::kLanes;

}  // namespace

void hash_avx2(const Layout& layout, unsigned char* out) {
    LaneKernel<Avx2, kGroups>::hash(layout, out);
}

}  // namespace vrax::crypto::sha256x::detail
