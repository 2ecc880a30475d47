#include "ledger/block_hash.h"

#include "json/writer.h"
#include "ledger/sha256.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vrax::ledger {

Sha256::Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) {
        throw std::runtime_error("OpenSSL provides no SHA-256");
    }
}

std::array<std::uint8_t, 32> Sha256::hash(const void* data, std::size_t size) {
    std::array<std::uint8_t, 32> out{};
    if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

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

// One thread's view of the text being hashed: prefix, nonce digits, suffix,
// in one buffer so each try rewrites only the digits in place.
class TryBuffer {
public:
    explicit TryBuffer(const NonceTemplate& tpl) : tpl_(tpl) {}

    void set(std::uint64_t nonce) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
        std::size_t len = static_cast<std::size_t>(end - digits);
        if (len != digit_count_ || buf_.empty()) {
            buf_.clear();
            buf_.reserve(tpl_.prefix.size() + len + tpl_.suffix.size());
            buf_ += tpl_.prefix;
            buf_.append(digits, len);
            buf_ += tpl_.suffix;
            digit_count_ = len;
        } else {
            std::memcpy(buf_.data() + tpl_.prefix.size(), digits, len);
        }
    }

    // Adds one to the nonce held in the digits; false when it needs another digit.
    bool increment() {
        char* first = buf_.data() + tpl_.prefix.size();
        char* p = first + digit_count_;
        while (p != first) {
            --p;
            if (*p != '9') {
                ++*p;
                return true;
            }
            *p = '0';
        }
        return false;  // all nines rolled over; caller calls set()
    }

    const std::string& text() const { return buf_; }

private:
    const NonceTemplate& tpl_;
    std::string buf_;
    std::size_t digit_count_ = 0;
};

constexpr std::uint64_t kChunk = 1u << 14;

}  // namespace

std::optional<PowResult> search_nonce_impl(const NonceTemplate& tpl, std::size_t zeros,
                                           unsigned threads, bool (*stop)(void*), void* ctx) {
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> next_chunk{0};
    std::atomic<std::uint64_t> best{kNone};
    std::atomic<bool> stopped{false};
    std::mutex result_mu;  // guards result
    PowResult result{};

    // Chunks are handed out in increasing order and every chunk that starts
    // below the best nonce found so far is finished, so the lowest success
    // wins whatever the thread count.
    auto worker = [&] {
        Sha256 hasher;
        TryBuffer buf(tpl);
        while (!stopped.load(std::memory_order_relaxed)) {
            std::uint64_t start = next_chunk.fetch_add(kChunk, std::memory_order_relaxed);
            if (start >= best.load(std::memory_order_acquire)) {
                return;
            }
            if (stop(ctx)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            buf.set(start);
            for (std::uint64_t n = start; n < start + kChunk; ++n) {
                if (n != start && !buf.increment()) {
                    buf.set(n);
                }
                Digest d = hasher.hash(buf.text().data(), buf.text().size());
                if (has_leading_zero_nibbles(d, zeros)) {
                    std::lock_guard lock(result_mu);
                    if (n < best.load(std::memory_order_relaxed)) {
                        result = PowResult{n, d};
                        best.store(n, std::memory_order_release);
                    }
                    return;
                }
            }
        }
    };

    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        helpers.emplace_back(worker);
    }
    worker();
    helpers.clear();  // joins

    if (best.load() == kNone) {
        return std::nullopt;
    }
    return result;
}

}  // namespace vrax::ledger
