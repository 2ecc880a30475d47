#include "ledger/block_hash.h"

#include "json/writer.h"
#include "ledger/sha256.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vrax::ledger {

Digest sha256(std::string_view bytes) {
    thread_local Sha256 hasher;
    return hasher.hash(bytes.data(), bytes.size());
}

std::string to_hex(const Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 0xf];
    }
    return out;
}

namespace {

// Writes the canonical text of an object, leaving out "hash". When `split`
// is given, the text stops after `"nonce": ` and the rest goes to *split.
void write_without_hash(std::string& out, const json::Object& block, std::string* split) {
    out += '{';
    bool first = true;
    std::string* target = &out;
    for (const json::Object::Member* m : json::sorted_members(block)) {
        if (m->first == "hash") {
            continue;
        }
        if (!first) {
            *target += ", ";
        }
        first = false;
        json::write_string(*target, m->first);
        *target += ": ";
        if (split != nullptr && m->first == "nonce") {
            target = split;  // the digits go between the two parts
            continue;
        }
        json::write(*target, m->second, json::Style::Canonical);
    }
    *target += '}';
}

}  // namespace

std::string block_hash(const json::Value& block) {
    std::string text;
    if (const json::Object* obj = block.if_object()) {
        write_without_hash(text, *obj, nullptr);
    } else {
        json::write(text, block, json::Style::Canonical);
    }
    return to_hex(sha256(text));
}

bool has_leading_zero_nibbles(const Digest& d, std::size_t zeros) {
    if (zeros > 64) {
        return false;
    }
    std::size_t full = zeros / 2;
    for (std::size_t i = 0; i < full; ++i) {
        if (d[i] != 0) {
            return false;
        }
    }
    return zeros % 2 == 0 || (d[full] >> 4) == 0;
}

NonceTemplate NonceTemplate::from_block(const json::Value& block) {
    const json::Object* obj = block.if_object();
    const json::Value* nonce = block.find("nonce");
    if (obj == nullptr || nonce == nullptr || !nonce->is_integer()) {
        throw std::invalid_argument("a nonce template needs an object with an integer nonce");
    }
    NonceTemplate tpl;
    write_without_hash(tpl.prefix, *obj, &tpl.suffix);
    return tpl;
}

namespace {

namespace sha256x = crypto::sha256x;

constexpr std::uint64_t kChunk = 1u << 14;  // tries between two stop polls

std::size_t digit_count(std::uint64_t n) {
    std::size_t d = 1;
    for (; n >= 10; n /= 10) {
        ++d;
    }
    return d;
}

// The largest nonce written with `digits` digits.
std::uint64_t last_with_digits(std::size_t digits) {
    std::uint64_t p = 1;
    for (std::size_t i = 0; i < digits; ++i) {
        if (p > kMaxNonce / 10) {
            return kMaxNonce;
        }
        p *= 10;
    }
    return p - 1;
}

void write_digits(char* out, std::size_t digits, std::uint64_t n) {
    char buf[24];
    std::to_chars(buf, buf + sizeof buf, n);
    std::memcpy(out, buf, digits);
}

// "00" to "99": two digits written at once.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Adds k (< 100) to the decimal digits in place: every lane of every pass
// does this, so the last two digits go as one number. A carry out of the
// first digit is dropped: only lanes whose results are ignored ever carry out.
void add_to_digits(char* digits, std::size_t count, unsigned k) {
    std::size_t rest = count;
    unsigned carry = k;
    if (count >= 2) {
        unsigned v = static_cast<unsigned>(digits[count - 2] - '0') * 10 +
                     static_cast<unsigned>(digits[count - 1] - '0') + k;
        carry = v / 100;
        v %= 100;
        std::memcpy(digits + count - 2, kDigitPairs.data() + 2 * v, 2);
        rest = count - 2;
    }
    for (std::size_t i = rest; i-- > 0 && carry != 0;) {
        const unsigned v = static_cast<unsigned>(digits[i] - '0') + carry;
        digits[i] = static_cast<char>('0' + v % 10);
        carry = v / 10;
    }
}

// One thread's lanes: the hasher for the current number of digits (rebuilt
// when it changes), each lane's window holding one nonce's digits.
class Lanes {
public:
    Lanes(const NonceTemplate& tpl, sha256x::Path path) : tpl_(tpl), path_(path) {}

    // The lowest nonce in [from, to] whose digest begins with `zeros` zero
    // nibbles. REQUIRES: from <= to, both with the same number of digits.
    std::optional<std::uint64_t> scan(std::uint64_t from, std::uint64_t to, std::size_t zeros) {
        const std::size_t digits = digit_count(from);
        if (!hasher_ || digits != digits_) {
            std::string text = tpl_.prefix;
            text.append(digits, '0');
            text += tpl_.suffix;
            hasher_.emplace(path_, text, tpl_.prefix.size(), digits);
            digits_ = digits;
            out_.resize(hasher_->lanes());
            windows_.resize(hasher_->lanes());
            for (std::size_t lane = 0; lane < windows_.size(); ++lane) {
                windows_[lane] = hasher_->window(lane);
            }
        }
        const std::size_t lanes = hasher_->lanes();
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            write_digits(windows_[lane], digits, lane <= to - from ? from + lane : to);
        }
        for (std::uint64_t base = from;; base += lanes) {
            hasher_->hash(out_.data());
            const std::uint64_t valid = std::min<std::uint64_t>(lanes, to - base + 1);
            for (std::size_t lane = 0; lane < valid; ++lane) {
                if (has_leading_zero_nibbles(out_[lane], zeros)) {
                    return base + lane;
                }
            }
            if (to - base < lanes) {
                return std::nullopt;
            }
            for (char* window : windows_) {
                add_to_digits(window, digits, static_cast<unsigned>(lanes));
            }
        }
    }

private:
    const NonceTemplate& tpl_;
    sha256x::Path path_;
    std::optional<sha256x::Hasher> hasher_;
    std::size_t digits_ = 0;
    std::vector<sha256x::Digest> out_;
    std::vector<char*> windows_;  // hasher_->window(lane), asked once per hasher
};

}  // namespace

std::optional<PowResult> search_nonce_impl(const NonceTemplate& tpl, std::size_t zeros,
                                           const SearchOptions& options, bool (*stop)(void*),
                                           void* ctx) {
    const sha256x::Path path = options.path ? *options.path : sha256x::default_path();
    if (!sha256x::cpu_supports(path)) {
        throw std::invalid_argument("this CPU cannot run the " +
                                    std::string(sha256x::path_name(path)) + " SHA-256 path");
    }
    const std::uint64_t first = options.first;
    // Chunk k holds the nonces first + k * kChunk onward; the last one ends
    // at kMaxNonce, so nothing wraps around.
    const std::uint64_t chunks = (kMaxNonce - first) / kChunk + 1;
    std::atomic<std::uint64_t> next_chunk{0};
    std::mutex result_mu;  // guards the stores to found and best
    std::atomic<bool> found{false};
    std::atomic<std::uint64_t> best{kMaxNonce};  // meaningful once found
    std::atomic<bool> stopped{false};

    // Chunks are handed out in increasing order and every chunk that starts
    // below the best nonce found so far is finished, so the lowest success
    // wins whatever the thread count and however many lanes a pass hashes.
    auto worker = [&] {
        Lanes lanes(tpl, path);
        while (!stopped.load(std::memory_order_relaxed)) {
            const std::uint64_t k = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks) {
                return;
            }
            const std::uint64_t start = first + k * kChunk;
            if (found.load(std::memory_order_acquire) &&
                start >= best.load(std::memory_order_relaxed)) {
                return;
            }
            if (stop(ctx)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const std::uint64_t end = start + std::min(kChunk - 1, kMaxNonce - start);
            for (std::uint64_t from = start;;) {
                const std::uint64_t to = std::min(end, last_with_digits(digit_count(from)));
                if (std::optional<std::uint64_t> n = lanes.scan(from, to, zeros)) {
                    std::lock_guard lock(result_mu);
                    if (!found.load(std::memory_order_relaxed) ||
                        *n < best.load(std::memory_order_relaxed)) {
                        best.store(*n, std::memory_order_relaxed);
                        found.store(true, std::memory_order_release);
                    }
                    return;
                }
                if (to == end) {
                    break;
                }
                from = to + 1;
            }
        }
    };

    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < options.threads; ++i) {
        helpers.emplace_back(worker);
    }
    worker();
    helpers.clear();  // joins

    // A stopped search may have skipped chunks below the one that succeeded.
    if (stopped.load() || !found.load()) {
        return std::nullopt;
    }
    const std::uint64_t nonce = best.load();
    // The winner is hashed once more by OpenSSL: the block never carries a
    // digest that only a SIMD path computed.
    PowResult result{nonce, sha256(tpl.prefix + std::to_string(nonce) + tpl.suffix)};
    if (!has_leading_zero_nibbles(result.digest, zeros)) {
        throw std::runtime_error("the " + std::string(sha256x::path_name(path)) +
                                 " SHA-256 path found nonce " + std::to_string(nonce) +
                                 ", which OpenSSL refutes");
    }
    return result;
}

}  // namespace vrax::ledger
