// Internal to sha256x: what the SIMD kernels are given and what they compute.
//
// The kernels are compiled with instruction-set flags of their own; this
// header is shared with them and so holds only plain data and declarations
// (an inline function here could be compiled with AVX-512 in one file and
// picked by the linker for every caller).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrax::crypto::sha256x::detail {

// A padded message is midstate-blocks, then 1 or 2 "window" blocks that hold
// the bytes differing between lanes, then "tail" blocks that all lanes share.
struct Layout {
    std::uint32_t midstate[8];    // the state entering the first window block
    std::uint32_t window_blocks;  // 1 or 2
    // Bit k set: word k of the window blocks (big-endian, 0..31) differs
    // between lanes and is read from each lane's bytes; otherwise it is
    // template_words[k] for every lane.
    std::uint32_t lane_word_mask;
    std::uint32_t template_words[32];
    // Each lane's window blocks, lane_stride bytes apart (lane_stride >= 128).
    const unsigned char* lane_bytes;
    std::size_t lane_stride;
    // K[t] + W[t] for each tail block, 64 words per block.
    const std::uint32_t* tail_kw;
    std::size_t tail_blocks;
};

extern const std::uint32_t kRoundConstants[64];

// Each writes the 32-byte digest of lane i to out + 32 * i.
constexpr std::size_t kShaniLanes = 2;
constexpr std::size_t kAvx2Lanes = 16;
constexpr std::size_t kAvx512Lanes = 32;
void hash_shani(const Layout& layout, unsigned char* out);
void hash_avx2(const Layout& layout, unsigned char* out);
void hash_avx512(const Layout& layout, unsigned char* out);

}  // namespace vrax::crypto::sha256x::detail
