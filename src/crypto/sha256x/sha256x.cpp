/*
 * Turns one text into many SHA-256 digests per call, where the copies differ only inside a window,
 * and decides which instruction set does the work. The Hasher constructor does everything the
 * copies share: it pads the text, runs the blocks before the window into a midstate and expands
 * the schedules of the blocks after it. Callers then rewrite bytes through window() and call
 * hash(), which hands the prepared Layout to a kernel or the whole text to OpenSSL. Path choice is
 * a chain: CPU bits admit a path to the self-test, and the self-test admits it to timing and to
 * being the default. The results of that chain are kept in process-wide statics.
 */
#include "crypto/sha256x/sha256x.h"

#include "crypto/hash.h"
#include "crypto/sha256x/kernels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#if defined(VRAX_SHA256X_X86)
#include <cpuid.h>
#endif

namespace vrax::crypto::sha256x {

namespace detail {

// The kernels read this table too, four constants at a time in hash_shani, so the order must stay
// that of the rounds.
const std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace detail

namespace {

using detail::kRoundConstants;
using detail::Layout;

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Each byte is widened before its shift, because an unsigned char would promote to int and a high
// bit shifted by 24 would overflow it. The bytes 61 62 63 80 give 0x61626380.
std::uint32_t load_be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

// Valid for n from 1 to 31 only: n = 0 would shift left by 32, which is undefined for a 32-bit
// value. The callers use 2 to 25.
std::uint32_t ror(std::uint32_t x, int n) {
    return x >> n | x << (32 - n);
}

// The 64 words K[t] + W[t] of one block: all a compression needs of it.
void schedule_plus_k(const unsigned char* block, std::uint32_t* kw) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        w[t] = load_be32(block + 4 * t);
    }
    // Words must be made in ascending order, since each needs the one two places before it. The
    // first, t = 16, reaches back to w[0]. Sums wrap modulo 2^32, as SHA-256 requires.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // Adding the constants here leaves one addition less per round, and lets a block that is the
    // same in every lane be expanded once and reused.
    for (int t = 0; t < 64; ++t) {
        kw[t] = w[t] + kRoundConstants[t];
    }
}

// One compression, for the blocks before the window (once per Hasher).
void compress(std::uint32_t state[8], const unsigned char* block) {
    std::uint32_t kw[64];
    schedule_plus_k(block, kw);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 =
            h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kw[t];
        const std::uint32_t t2 =
            (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The registers shift from h down to a, so each takes its neighbour's old value. e must be
        // formed from d before d is overwritten, and a comes last.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The input state is added back in, so the result can serve directly as the input of the next
    // block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// What the CPU offers, asked once: the instruction-set bits and whether the
// operating system saves the registers those instructions use.
struct CpuFeatures {
    // All bits start false, so an early return from detection leaves just the portable path.
    bool shani = false;
    bool avx2 = false;
    bool avx512 = false;
};

#if defined(VRAX_SHA256X_X86)
CpuFeatures detect_cpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return f;
    }
    // The leaf 1 bits are taken out now because the leaf 7 query below overwrites c. SSSE3 and
    // SSE4.1 count towards the SHA path because its kernel also shuffles, aligns and blends with
    // them.
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    unsigned b7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b7, &c, &d) == 0) {
        return f;
    }
    f.shani = ssse3 && sse41 && (b7 & (1u << 29)) != 0;
    std::uint64_t xcr0 = 0;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set. Without it xcr0 stays 0, which
    // turns off both AVX paths.
    if (osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (std::uint64_t{hi} << 32) | lo;
    }
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
    const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;  // and opmask, upper ZMM, ZMM16-31
    // An instruction-set bit alone is not enough: the operating system must also save the wider
    // registers. With xcr0 = 0x07 the first mask matches and the second does not, so AVX2 may be
    // used but AVX-512 may not.
    f.avx2 = avx && ymm_saved && (b7 & (1u << 5)) != 0;
    f.avx512 = f.avx2 && zmm_saved && (b7 & (1u << 16)) != 0;
    return f;
}
#else
CpuFeatures detect_cpu() {
    return {};
}
#endif

const CpuFeatures& cpu() {
    static const CpuFeatures features = detect_cpu();
    return features;
}

using Kernel = void (*)(const Layout&, unsigned char*);

struct KernelInfo {
    Kernel kernel;
    std::size_t lanes;
};

// A null kernel stands for the portable path, and Hasher branches on that pointer rather than on
// the Path. A build without the x86 kernels gives null for every path.
KernelInfo kernel_of(Path path) {
#if defined(VRAX_SHA256X_X86)
    switch (path) {
        case Path::shani:
            return {detail::hash_shani, detail::kShaniLanes};
        case Path::avx2:
            return {detail::hash_avx2, detail::kAvx2Lanes};
        case Path::avx512:
            return {detail::hash_avx512, detail::kAvx512Lanes};
        case Path::portable:
            break;
    }
#else
    (void)path;
#endif
    return {nullptr, 1};
}

}  // namespace

std::string_view path_name(Path path) {
    switch (path) {
        case Path::portable:
            return "portable";
        case Path::shani:
            return "shani";
        case Path::avx2:
            return "avx2";
        case Path::avx512:
            return "avx512";
    }
    return "portable";
}

// The match is exact, including case: "avx2" is found, "AVX2" gives nullopt.
std::optional<Path> path_from_name(std::string_view name) {
    for (Path p : kAllPaths) {
        if (path_name(p) == name) {
            return p;
        }
    }
    return std::nullopt;
}

bool cpu_supports(Path path) {
    switch (path) {
        case Path::portable:
            return true;
        case Path::shani:
            return cpu().shani;
        case Path::avx2:
            return cpu().avx2;
        case Path::avx512:
            return cpu().avx512;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Hasher

struct Hasher::Impl {
    // Portable path: the whole text, its window rewritten in place.
    std::string text;
    std::size_t begin = 0;
    // Engaged only on the portable path; the SIMD paths leave it empty.
    std::optional<Sha256Hasher> openssl;

    // SIMD paths.
    Kernel kernel = nullptr;
    // Holds raw pointers into lane_bytes and tail_kw, so neither vector may be resized once the
    // constructor has set them. Moving a Hasher moves only the pointer to Impl, which keeps them
    // valid.
    Layout layout{};
    std::vector<unsigned char> lane_bytes;
    std::vector<std::uint32_t> tail_kw;
    std::size_t window_offset = 0;  // of the window within a lane's bytes
    std::vector<unsigned char> digests;
};

Hasher::Hasher(Path path, std::string_view text, std::size_t begin, std::size_t width)
    : path_(path), width_(width), impl_(std::make_unique<Impl>()) {
    // Testing begin first keeps text.size() - begin from wrapping, and comparing width with that
    // difference avoids a begin + width that could overflow. For 10 bytes of text, begin 8 and
    // width 3 fail because 3 > 2.
    if (begin > text.size() || width > text.size() - begin || width > kMaxWidth) {
        throw std::invalid_argument(
            "the window of a Hasher must lie within its text and be at most " +
            std::to_string(kMaxWidth) + " bytes wide");
    }
    if (!cpu_supports(path)) {
        throw std::runtime_error("this CPU cannot run the " + std::string(path_name(path)) +
                                 " SHA-256 path");
    }
    const KernelInfo k = kernel_of(path);
    lanes_ = k.lanes;
    Impl& m = *impl_;
    if (k.kernel == nullptr) {
        m.text.assign(text);
        m.begin = begin;
        m.openssl.emplace();
        return;
    }
    m.kernel = k.kernel;

    // The padded message: text, 0x80, zeros, the bit length in 8 bytes.
    const std::size_t blocks = (text.size() + 9 + 63) / 64;
    std::vector<unsigned char> msg(blocks * 64, 0);
    std::memcpy(msg.data(), text.data(), text.size());
    msg[text.size()] = 0x80;
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    // Stores the length big-endian, lowest byte last. A 3-byte text has 24 bits, so the final byte
    // is 0x18.
    for (int i = 0; i < 8; ++i) {
        msg[msg.size() - 1 - static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(bits >> (8 * i));
    }

    // An empty window still names the block it sits in, so the layout is the
    // same in every case.
    const std::size_t first = begin / 64;
    // With width 0, begin + width - 1 would name the byte before the window and wrap at begin 0.
    // As a window has at most 64 bytes, it touches at most two blocks, which is what the 32-bit
    // word mask and the 128-byte stride below rely on.
    const std::size_t last = (width == 0 ? begin : begin + width - 1) / 64;
    Layout& L = m.layout;
    std::copy(std::begin(kInitialState), std::end(kInitialState), L.midstate);
    for (std::size_t b = 0; b < first; ++b) {
        compress(L.midstate, msg.data() + 64 * b);
    }
    L.window_blocks = static_cast<std::uint32_t>(last - first + 1);
    m.window_offset = begin - 64 * first;
    L.lane_word_mask = 0;
    for (std::size_t w = 0; w < 16 * L.window_blocks; ++w) {
        L.template_words[w] = load_be32(msg.data() + 64 * first + 4 * w);
        const std::size_t lo = 4 * w;
        // Marks each word that overlaps the window by at least one byte. For offset 45 and width 7
        // the window is bytes 45 to 51, so words 11 (44 to 47) and 12 (48 to 51) are marked and
        // the mask is 0x1800.
        if (width > 0 && lo < m.window_offset + width && m.window_offset < lo + 4) {
            L.lane_word_mask |= 1u << w;
        }
    }
    L.lane_stride = 128;
    m.lane_bytes.assign(lanes_ * L.lane_stride, 0);
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
        // Whole blocks are copied, padding included when the text ends here, so a caller has only
        // the window bytes to write.
        std::memcpy(m.lane_bytes.data() + lane * L.lane_stride, msg.data() + 64 * first,
                    64 * L.window_blocks);
    }
    L.lane_bytes = m.lane_bytes.data();
    // Cannot wrap, because last is always a block of the padded message. 300 bytes make 5 blocks;
    // a window at 120 of width 9 ends in block 2, leaving 2 tail blocks.
    L.tail_blocks = blocks - last - 1;
    m.tail_kw.resize(64 * L.tail_blocks);
    for (std::size_t b = 0; b < L.tail_blocks; ++b) {
        schedule_plus_k(msg.data() + 64 * (last + 1 + b), m.tail_kw.data() + 64 * b);
    }
    L.tail_kw = m.tail_kw.data();
    m.digests.resize(32 * lanes_);
}

// Defined here, where Impl is complete, as the unique_ptr needs to destroy it. A moved-from Hasher
// has no Impl, so window() and hash() must not be called on it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// The lane is not range-checked, and the portable path ignores it because it has one lane.
char* Hasher::window(std::size_t lane) {
    Impl& m = *impl_;
    if (m.kernel == nullptr) {
        return m.text.data() + m.begin;
    }
    return reinterpret_cast<char*>(m.lane_bytes.data() + lane * m.layout.lane_stride +
                                   m.window_offset);
}

void Hasher::hash(Digest* out) {
    Impl& m = *impl_;
    if (m.kernel == nullptr) {
        out[0] = m.openssl->hash(m.text.data(), m.text.size());
        return;
    }
    m.kernel(m.layout, m.digests.data());
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
        std::memcpy(out[lane].data(), m.digests.data() + 32 * lane, 32);
    }
}

// ---------------------------------------------------------------------------
// Self-test and choice

namespace {

// Texts of the lengths where padding and block boundaries fall differently,
// with windows before, across and after block boundaries, each lane's window
// filled with its own bytes.
bool self_test_now(Path path) {
    if (!cpu_supports(path)) {
        return false;
    }
    struct Case {
        std::size_t length, begin, width;
    };
    // 55 is the longest text whose padding fits its own block, and 56 the shortest that needs
    // another. {120, 57, 20} and {1100, 3, 64} cross a block boundary; {130, 1, 0} has an empty
    // window.
    static constexpr Case kCases[] = {
        {0, 0, 0},      {1, 0, 1},       {7, 2, 3},     {55, 40, 15},     {56, 50, 6},
        {63, 0, 63},    {64, 60, 4},     {64, 0, 64},   {65, 61, 4},      {119, 100, 19},
        {120, 57, 20},  {128, 63, 2},    {200, 45, 7},  {296, 48, 10},    {300, 120, 9},
        {640, 250, 20}, {1000, 990, 10}, {1100, 3, 64}, {1100, 1036, 64}, {130, 1, 0},
    };
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(0x5eed);
    Sha256Hasher reference;
    try {
        for (const Case& c : kCases) {
            std::string text(c.length, '\0');
            for (char& ch : text) {
                ch = static_cast<char>(rng());
            }
            Hasher h(path, text, c.begin, c.width);
            std::vector<std::string> lane_texts(h.lanes(), text);
            for (std::size_t lane = 0; lane < h.lanes(); ++lane) {
                for (std::size_t i = 0; i < c.width; ++i) {
                    lane_texts[lane][c.begin + i] = static_cast<char>(rng());
                }
                std::memcpy(h.window(lane), lane_texts[lane].data() + c.begin, c.width);
            }
            std::vector<Digest> got(h.lanes());
            h.hash(got.data());
            for (std::size_t lane = 0; lane < h.lanes(); ++lane) {
                // Lanes have different windows, so a kernel that swaps or mixes lanes is caught.
                // On the portable path both sides use Sha256Hasher, and the check is of the
                // window's placement.
                if (got[lane] != reference.hash(lane_texts[lane].data(), lane_texts[lane].size())) {
                    return false;
                }
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Tries per second of the path on a block-sized text, best of three short
// rounds so that a moment of load elsewhere does not decide.
double measure(Path path) {
    // The window, bytes 45 to 51, lies in the first of 5 blocks, so a SIMD path runs one window
    // block and four tail blocks per call.
    std::string text(300, 'x');
    Hasher h(path, text, 45, 7);
    std::vector<Digest> out(h.lanes());
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::size_t tries = 0;
        double seconds = 0;
        // The clock is read once per 16 calls to keep its cost out of the rate. The loop ends with
        // seconds at 0.002 or more, so the division below never meets zero.
        while (seconds < 0.002) {
            for (int i = 0; i < 16; ++i) {
                h.window(0)[0] = static_cast<char>('0' + i % 10);
                h.hash(out.data());
                // Counting messages rather than calls makes paths with different lane counts
                // comparable.
                tries += h.lanes();
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        best = std::max(best, static_cast<double>(tries) / seconds);
    }
    return best;
}

constexpr int kUnset = -1;
std::atomic<int> default_choice{kUnset};

}  // namespace

// The enumerator's value is the array index, so a new Path must also go into kAllPaths. call_once
// makes concurrent callers wait for the running test, and its result is visible to them when they
// read passed[i].
bool passes_self_test(Path path) {
    static std::once_flag once[kAllPaths.size()];
    static bool passed[kAllPaths.size()];
    const auto i = static_cast<std::size_t>(path);
    std::call_once(once[i], [&] { passed[i] = self_test_now(path); });
    return passed[i];
}

std::vector<Path> usable_paths() {
    std::vector<Path> out;
    for (Path p : kAllPaths) {
        if (passes_self_test(p)) {
            out.push_back(p);
        }
    }
    return out;
}

// The static initialiser makes simultaneous first callers wait for one timing run. A tie keeps the
// earlier path, and portable is the answer if no path passes.
Path fastest_path() {
    static const Path fastest = [] {
        Path best = Path::portable;
        double best_rate = 0;
        for (Path p : usable_paths()) {
            const double rate = measure(p);
            if (rate > best_rate) {
                best = p;
                best_rate = rate;
            }
        }
        return best;
    }();
    return fastest;
}

// Once a choice is set, the timing run is not needed. The cast is valid because set_default_path
// stores only paths that passed their self-test.
Path default_path() {
    const int chosen = default_choice.load(std::memory_order_acquire);
    return chosen == kUnset ? fastest_path() : static_cast<Path>(chosen);
}

bool set_default_path(Path path) {
    if (!passes_self_test(path)) {
        return false;
    }
    default_choice.store(static_cast<int>(path), std::memory_order_release);
    return true;
}

}  // namespace vrax::crypto::sha256x
