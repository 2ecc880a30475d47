// Internal to sha256x: SHA-256 with one message per 32-bit lane of a vector
// register, written once over a vector type V and included by the file that
// is compiled for V's instruction set (avx2.cpp, avx512.cpp).
//
// V provides: R (the register type), kLanes, add, xor3, ch, maj, ror<n>,
// shr<n>, set1 (every lane the same word), gather_be (word k of each lane's
// bytes, big-endian) and store.
#pragma once

#include "crypto/sha256x/kernels.h"

#include <cstddef>
#include <cstdint>

namespace vrax::crypto::sha256x::detail {
// Internal linkage: each including file has its own copy, compiled for its
// own instruction set.
namespace {

#define VRAX_INLINE inline __attribute__((always_inline))

template <class V>
struct LaneKernel {
    using R = typename V::R;

    static VRAX_INLINE R big_sigma0(R a) {
        return V::xor3(V::template ror<2>(a), V::template ror<13>(a), V::template ror<22>(a));
    }
    static VRAX_INLINE R big_sigma1(R e) {
        return V::xor3(V::template ror<6>(e), V::template ror<11>(e), V::template ror<25>(e));
    }
    static VRAX_INLINE R small_sigma0(R w) {
        return V::xor3(V::template ror<7>(w), V::template ror<18>(w), V::template shr<3>(w));
    }
    static VRAX_INLINE R small_sigma1(R w) {
        return V::xor3(V::template ror<17>(w), V::template ror<19>(w), V::template shr<10>(w));
    }

    // One round; the caller rotates the roles of the eight words.
    static VRAX_INLINE void round(R a, R b, R c, R& d, R e, R f, R g, R& h, R kw) {
        const R t1 = V::add(V::add(h, kw), V::add(big_sigma1(e), V::ch(e, f, g)));
        d = V::add(d, t1);
        h = V::add(t1, V::add(big_sigma0(a), V::maj(a, b, c)));
    }

#define VRAX_EIGHT_ROUNDS(KW, i)                \
    round(a, b, c, d, e, f, g, h, KW((i) + 0)); \
    round(h, a, b, c, d, e, f, g, KW((i) + 1)); \
    round(g, h, a, b, c, d, e, f, KW((i) + 2)); \
    round(f, g, h, a, b, c, d, e, KW((i) + 3)); \
    round(e, f, g, h, a, b, c, d, KW((i) + 4)); \
    round(d, e, f, g, h, a, b, c, KW((i) + 5)); \
    round(c, d, e, f, g, h, a, b, KW((i) + 6)); \
    round(b, c, d, e, f, g, h, a, KW((i) + 7))

    // A block whose words differ between lanes: the schedule is computed here.
    static VRAX_INLINE void compress_words(R s[8], R w[16]) {
        R a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        int j = 0;
#define VRAX_FIRST_KW(i) V::add(w[i], V::set1(kRoundConstants[i]))
        VRAX_EIGHT_ROUNDS(VRAX_FIRST_KW, 0);
        VRAX_EIGHT_ROUNDS(VRAX_FIRST_KW, 8);
#undef VRAX_FIRST_KW
        for (j = 16; j < 64; j += 16) {
#define VRAX_NEXT_KW(i)                                                                  \
    (w[i] = V::add(V::add(w[i], small_sigma0(w[((i) + 1) & 15])),                        \
                   V::add(w[((i) + 9) & 15], small_sigma1(w[((i) + 14) & 15]))),          \
     V::add(w[i], V::set1(kRoundConstants[j + (i)])))
            VRAX_EIGHT_ROUNDS(VRAX_NEXT_KW, 0);
            VRAX_EIGHT_ROUNDS(VRAX_NEXT_KW, 8);
#undef VRAX_NEXT_KW
        }
        s[0] = V::add(s[0], a);
        s[1] = V::add(s[1], b);
        s[2] = V::add(s[2], c);
        s[3] = V::add(s[3], d);
        s[4] = V::add(s[4], e);
        s[5] = V::add(s[5], f);
        s[6] = V::add(s[6], g);
        s[7] = V::add(s[7], h);
    }

    // A block shared by every lane, given as its 64 words K[t] + W[t].
    static VRAX_INLINE void compress_kw(R s[8], const std::uint32_t* kw) {
        R a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#define VRAX_SHARED_KW(i) V::set1(kw[t + (i)])
        for (int t = 0; t < 64; t += 8) {
            VRAX_EIGHT_ROUNDS(VRAX_SHARED_KW, 0);
        }
#undef VRAX_SHARED_KW
        s[0] = V::add(s[0], a);
        s[1] = V::add(s[1], b);
        s[2] = V::add(s[2], c);
        s[3] = V::add(s[3], d);
        s[4] = V::add(s[4], e);
        s[5] = V::add(s[5], f);
        s[6] = V::add(s[6], g);
        s[7] = V::add(s[7], h);
    }
#undef VRAX_EIGHT_ROUNDS

    static void hash(const Layout& layout, unsigned char* out) {
        R s[8];
        for (int k = 0; k < 8; ++k) {
            s[k] = V::set1(layout.midstate[k]);
        }
        for (std::uint32_t block = 0; block < layout.window_blocks; ++block) {
            R w[16];
            for (int k = 0; k < 16; ++k) {
                const std::uint32_t word = 16 * block + static_cast<std::uint32_t>(k);
                w[k] = (layout.lane_word_mask >> word & 1u) != 0
                           ? V::gather_be(layout.lane_bytes + 4 * word, layout.lane_stride)
                           : V::set1(layout.template_words[word]);
            }
            compress_words(s, w);
        }
        for (std::size_t block = 0; block < layout.tail_blocks; ++block) {
            compress_kw(s, layout.tail_kw + 64 * block);
        }
        alignas(64) std::uint32_t words[8][V::kLanes];
        for (int k = 0; k < 8; ++k) {
            V::store(words[k], s[k]);
        }
        for (int lane = 0; lane < V::kLanes; ++lane) {
            for (int k = 0; k < 8; ++k) {
                const std::uint32_t x = words[k][lane];
                unsigned char* p = out + 32 * lane + 4 * k;
                p[0] = static_cast<unsigned char>(x >> 24);
                p[1] = static_cast<unsigned char>(x >> 16);
                p[2] = static_cast<unsigned char>(x >> 8);
                p[3] = static_cast<unsigned char>(x);
            }
        }
    }
};

#undef VRAX_INLINE

}  // namespace
}  // namespace vrax::crypto::sha256x::detail
