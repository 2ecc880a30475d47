// Internal to sha256x: SHA-256 with one message per 32-bit lane of a vector
// register, written once over a vector type V and included by the file that
// is compiled for V's instruction set (avx2.cpp, avx512.cpp).
//
// V provides: R (the register type), kLanes, add, xor3, ch, maj, ror<n>,
// shr<n>, set1 (every lane the same word), gather_be (word k of each lane's
// bytes, big-endian) and store.
//
// One message's rounds form a chain of dependent instructions, each waiting
// for the last; G groups of V::kLanes messages are interleaved so that the
// groups' chains fill each other's waits.
#pragma once

#include "crypto/sha256x/kernels.h"

#include <cstddef>
#include <cstdint>

namespace vrax::crypto::sha256x::detail {
// Internal linkage: each including file has its own copy, compiled for its
// own instruction set.
namespace {

#define VRAX_INLINE inline __attribute__((always_inline))

template <class V, int G>
struct LaneKernel {
    using R = typename V::R;
    static constexpr int kLanes = V::kLanes * G;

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

    // One round of every group; the caller rotates the roles of the eight
    // words. Terms from older words (h, K + W, d) are summed first, so the
    // new e waits on e for one sigma or ch and two adds; two more adds than
    // the plain order, but measured faster where adds take two cycles.
    static VRAX_INLINE void round(R (&a)[G], R (&b)[G], R (&c)[G], R (&d)[G], R (&e)[G], R (&f)[G],
                                  R (&g)[G], R (&h)[G], const R (&kw)[G]) {
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            const R hk = V::add(h[i], kw[i]);
            const R dhk = V::add(d[i], hk);
            const R choice = V::ch(e[i], f[i], g[i]);
            const R s1 = big_sigma1(e[i]);
            const R t1 = V::add(V::add(hk, choice), s1);
            d[i] = V::add(V::add(dhk, choice), s1);
            h[i] = V::add(t1, V::add(big_sigma0(a[i]), V::maj(a[i], b[i], c[i])));
        }
    }

    // K[t] + W[t] of every group, W from a block whose words differ between
    // lanes: given (t < 16) or computed in place in the 16-word ring.
    static VRAX_INLINE void given_kw(R (&out)[G], R (&w)[G][16], int t) {
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            out[i] = V::add(w[i][t], V::set1(kRoundConstants[t]));
        }
    }
    static VRAX_INLINE void next_kw(R (&out)[G], R (&w)[G][16], int ring, int t) {
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            R* x = w[i];
            x[ring] = V::add(V::add(x[ring], small_sigma0(x[(ring + 1) & 15])),
                             V::add(x[(ring + 9) & 15], small_sigma1(x[(ring + 14) & 15])));
            out[i] = V::add(x[ring], V::set1(kRoundConstants[t]));
        }
    }
    // K[t] + W[t] of a block every lane shares, precomputed.
    static VRAX_INLINE void shared_kw(R (&out)[G], const std::uint32_t* kw, int t) {
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            out[i] = V::set1(kw[t]);
        }
    }

// Eight rounds; KW(n) fills kw_ for the n-th of them.
#define VRAX_EIGHT_ROUNDS(KW)               \
    do {                                    \
        R kw_[G];                           \
        KW(0);                              \
        round(a, b, c, d, e, f, g, h, kw_); \
        KW(1);                              \
        round(h, a, b, c, d, e, f, g, kw_); \
        KW(2);                              \
        round(g, h, a, b, c, d, e, f, kw_); \
        KW(3);                              \
        round(f, g, h, a, b, c, d, e, kw_); \
        KW(4);                              \
        round(e, f, g, h, a, b, c, d, kw_); \
        KW(5);                              \
        round(d, e, f, g, h, a, b, c, kw_); \
        KW(6);                              \
        round(c, d, e, f, g, h, a, b, kw_); \
        KW(7);                              \
        round(b, c, d, e, f, g, h, a, kw_); \
    } while (false)

    struct State {
        R a[G], b[G], c[G], d[G], e[G], f[G], g[G], h[G];
    };

    static VRAX_INLINE void feed_forward(State& s, const State& in) {
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            s.a[i] = V::add(s.a[i], in.a[i]);
            s.b[i] = V::add(s.b[i], in.b[i]);
            s.c[i] = V::add(s.c[i], in.c[i]);
            s.d[i] = V::add(s.d[i], in.d[i]);
            s.e[i] = V::add(s.e[i], in.e[i]);
            s.f[i] = V::add(s.f[i], in.f[i]);
            s.g[i] = V::add(s.g[i], in.g[i]);
            s.h[i] = V::add(s.h[i], in.h[i]);
        }
    }

    // A block whose words differ between lanes: the schedule is computed here.
    static VRAX_INLINE void compress_words(State& s, R (&w)[G][16]) {
        const State in = s;
        auto& a = s.a;
        auto& b = s.b;
        auto& c = s.c;
        auto& d = s.d;
        auto& e = s.e;
        auto& f = s.f;
        auto& g = s.g;
        auto& h = s.h;
#define VRAX_GIVEN_KW(n) given_kw(kw_, w, 0 + (n))
        VRAX_EIGHT_ROUNDS(VRAX_GIVEN_KW);
#undef VRAX_GIVEN_KW
#define VRAX_GIVEN_KW(n) given_kw(kw_, w, 8 + (n))
        VRAX_EIGHT_ROUNDS(VRAX_GIVEN_KW);
#undef VRAX_GIVEN_KW
        for (int j = 16; j < 64; j += 16) {
#define VRAX_NEXT_KW(n) next_kw(kw_, w, 0 + (n), j + (n))
            VRAX_EIGHT_ROUNDS(VRAX_NEXT_KW);
#undef VRAX_NEXT_KW
#define VRAX_NEXT_KW(n) next_kw(kw_, w, 8 + (n), j + 8 + (n))
            VRAX_EIGHT_ROUNDS(VRAX_NEXT_KW);
#undef VRAX_NEXT_KW
        }
        feed_forward(s, in);
    }

    // A block shared by every lane, given as its 64 words K[t] + W[t].
    static VRAX_INLINE void compress_kw(State& s, const std::uint32_t* kw) {
        const State in = s;
        auto& a = s.a;
        auto& b = s.b;
        auto& c = s.c;
        auto& d = s.d;
        auto& e = s.e;
        auto& f = s.f;
        auto& g = s.g;
        auto& h = s.h;
        for (int base = 0; base < 64; base += 8) {
#define VRAX_SHARED_KW(n) shared_kw(kw_, kw, base + (n))
            VRAX_EIGHT_ROUNDS(VRAX_SHARED_KW);
#undef VRAX_SHARED_KW
        }
        feed_forward(s, in);
    }
#undef VRAX_EIGHT_ROUNDS

    static void hash(const Layout& layout, unsigned char* out) {
        State s;
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            s.a[i] = V::set1(layout.midstate[0]);
            s.b[i] = V::set1(layout.midstate[1]);
            s.c[i] = V::set1(layout.midstate[2]);
            s.d[i] = V::set1(layout.midstate[3]);
            s.e[i] = V::set1(layout.midstate[4]);
            s.f[i] = V::set1(layout.midstate[5]);
            s.g[i] = V::set1(layout.midstate[6]);
            s.h[i] = V::set1(layout.midstate[7]);
        }
        for (std::uint32_t block = 0; block < layout.window_blocks; ++block) {
            R w[G][16];
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) {
                const std::uint32_t word = 16 * block + static_cast<std::uint32_t>(k);
                const bool differs = (layout.lane_word_mask >> word & 1u) != 0;
#pragma GCC unroll 8
                for (int i = 0; i < G; ++i) {
                    w[i][k] = differs
                                  ? V::gather_be(layout.lane_bytes +
                                                     layout.lane_stride * V::kLanes * i + 4 * word,
                                                 layout.lane_stride)
                                  : V::set1(layout.template_words[word]);
                }
            }
            compress_words(s, w);
        }
        for (std::size_t block = 0; block < layout.tail_blocks; ++block) {
            compress_kw(s, layout.tail_kw + 64 * block);
        }
        alignas(64) std::uint32_t words[8][kLanes];
#pragma GCC unroll 8
        for (int i = 0; i < G; ++i) {
            V::store(words[0] + V::kLanes * i, s.a[i]);
            V::store(words[1] + V::kLanes * i, s.b[i]);
            V::store(words[2] + V::kLanes * i, s.c[i]);
            V::store(words[3] + V::kLanes * i, s.d[i]);
            V::store(words[4] + V::kLanes * i, s.e[i]);
            V::store(words[5] + V::kLanes * i, s.f[i]);
            V::store(words[6] + V::kLanes * i, s.g[i]);
            V::store(words[7] + V::kLanes * i, s.h[i]);
        }
        for (int lane = 0; lane < kLanes; ++lane) {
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
