// Messages hashed side by side on the SHA extensions. One message at a time
// waits on the latency of each SHA256RNDS2; independent messages interleaved
// fill the gaps. Compiled with -msse4.1 -msha; called only when the CPU has
// the SHA extensions.
#include "crypto/sha256x/kernels.h"

#include <immintrin.h>

namespace vrax::crypto::sha256x::detail {
namespace {

constexpr int S = static_cast<int>(kShaniLanes);

#define VRAX_INLINE inline __attribute__((always_inline))

VRAX_INLINE __m128i byte_swap_words(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL));
}

// The state words a..h as the two registers the SHA instructions use.
VRAX_INLINE void pack(const std::uint32_t* state, __m128i& abef, __m128i& cdgh) {
    // Register lanes named from the highest down.
    const __m128i cdab =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

// The digest bytes of the state in those two registers.
VRAX_INLINE void unpack_digest(__m128i abef, __m128i cdgh, unsigned char* out) {
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), byte_swap_words(dcba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), byte_swap_words(hgfe));
}

VRAX_INLINE void four_rounds(__m128i& abef, __m128i& cdgh, __m128i kw, __m128i kw_high) {
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, kw_high);
}

// One block per stream whose words differ between streams.
VRAX_INLINE void compress_words(__m128i abef[S], __m128i cdgh[S], __m128i m[S][4]) {
    __m128i abef_in[S], cdgh_in[S];
    for (int s = 0; s < S; ++s) {
        abef_in[s] = abef[s];
        cdgh_in[s] = cdgh[s];
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i k =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g));
        for (int s = 0; s < S; ++s) {
            __m128i* w = m[s];
            if (g >= 4) {
                // W[t..t+3] from W[t-16..t-13], W[t-15..t-12], W[t-7..t-4], W[t-4..t-1].
                w[g & 3] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]),
                                  _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4)),
                    w[(g + 3) & 3]);
            }
            const __m128i kw = _mm_add_epi32(w[g & 3], k);
            four_rounds(abef[s], cdgh[s], kw, _mm_shuffle_epi32(kw, 0x0e));
        }
    }
    for (int s = 0; s < S; ++s) {
        abef[s] = _mm_add_epi32(abef[s], abef_in[s]);
        cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_in[s]);
    }
}

// One block shared by every stream, given as its 64 words K[t] + W[t].
VRAX_INLINE void compress_kw(__m128i abef[S], __m128i cdgh[S], const std::uint32_t* kw_words) {
    __m128i abef_in[S], cdgh_in[S];
    for (int s = 0; s < S; ++s) {
        abef_in[s] = abef[s];
        cdgh_in[s] = cdgh[s];
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i kw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kw_words + 4 * g));
        const __m128i kw_high = _mm_shuffle_epi32(kw, 0x0e);
        for (int s = 0; s < S; ++s) {
            four_rounds(abef[s], cdgh[s], kw, kw_high);
        }
    }
    for (int s = 0; s < S; ++s) {
        abef[s] = _mm_add_epi32(abef[s], abef_in[s]);
        cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_in[s]);
    }
}

#undef VRAX_INLINE

}  // namespace

void hash_shani(const Layout& layout, unsigned char* out) {
    __m128i abef[S], cdgh[S];
    pack(layout.midstate, abef[0], cdgh[0]);
    for (int s = 1; s < S; ++s) {
        abef[s] = abef[0];
        cdgh[s] = cdgh[0];
    }
    for (std::uint32_t block = 0; block < layout.window_blocks; ++block) {
        __m128i m[S][4];
        for (int s = 0; s < S; ++s) {
            const unsigned char* p =
                layout.lane_bytes + static_cast<std::size_t>(s) * layout.lane_stride + 64 * block;
            for (int i = 0; i < 4; ++i) {
                m[s][i] =
                    byte_swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
            }
        }
        compress_words(abef, cdgh, m);
    }
    for (std::size_t block = 0; block < layout.tail_blocks; ++block) {
        compress_kw(abef, cdgh, layout.tail_kw + 64 * block);
    }
    for (int s = 0; s < S; ++s) {
        unpack_digest(abef[s], cdgh[s], out + 32 * s);
    }
}

}  // namespace vrax::crypto::sha256x::detail
