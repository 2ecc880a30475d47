// SHA-256 of many messages at once, for the proof-of-work search.
//
// The messages are copies of one text that differ only inside a window of
// bytes (a nonce's digits). A `Hasher` hashes `lanes()` such copies per call on
// one of several paths: the portable one (OpenSSL, one message at a time) or
// a SIMD one (SHA extensions, AVX2, AVX-512) that this CPU may have. The SIMD
// paths reuse what all copies share: the state after the blocks before the
// window and the message schedule of the blocks after it.
//
// Everything here is safe to call from any thread; a Hasher itself belongs to
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::crypto::sha256x {

using Digest = std::array<std::uint8_t, 32>;

enum class Path : std::uint8_t { portable, shani, avx2, avx512 };

inline constexpr std::array<Path, 4> kAllPaths = {Path::portable, Path::shani, Path::avx2,
                                                  Path::avx512};

// "portable", "shani", "avx2", "avx512".
std::string_view path_name(Path path);
// The path of that name, or nullopt.
std::optional<Path> path_from_name(std::string_view name);

// Whether this CPU and operating system can run the path (portable: always;
// the SIMD paths only in an x86-64 build).
bool cpu_supports(Path path);

// Whether the path hashes a set of texts and windows exactly as OpenSSL
// does; false when the CPU cannot run it. Tested once per process.
bool passes_self_test(Path path);

// The paths this CPU supports that pass their self-test, portable first.
std::vector<Path> usable_paths();

// The usable path that hashes fastest here, timed once per process on first
// call (some milliseconds).
Path fastest_path();

// The path a Hasher takes when none is named. Until set_default_path is
// called it is fastest_path().
Path default_path();
// Sets the default path for the process. Refuses (false, nothing changes) a
// path that is not usable here.
bool set_default_path(Path path);

// Hashes copies of `text` that differ in the bytes [begin, begin + width).
class Hasher {
public:
    static constexpr std::size_t kMaxWidth = 64;

    // Every lane starts as a copy of the text. Throws std::invalid_argument
    // when the window does not lie within the text or is wider than kMaxWidth,
    // std::runtime_error when this CPU cannot run the path (cpu_supports).
    Hasher(Path path, std::string_view text, std::size_t begin, std::size_t width);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    Path path() const { return path_; }
    // Messages per hash() call: 1 on the portable path, more on the others.
    std::size_t lanes() const { return lanes_; }
    std::size_t width() const { return width_; }
    // The window of lane `lane` (< lanes()), width() bytes to rewrite freely.
    char* window(std::size_t lane);
    // Writes the SHA-256 digest of every lane's text to out[0, lanes()).
    void hash(Digest* out);

private:
    struct Impl;
    Path path_;
    std::size_t lanes_ = 1;
    std::size_t width_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vrax::crypto::sha256x
