// Block mining: build a block on the tip, search its proof of work with no
// ledger lock held, append it if the tip did not move, retarget every tenth
// block.
#include "ledger/blockchain.h"

#include "ledger/block_hash.h"
#include "ledger/retarget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace vrax::ledger {

namespace {

// Nonces a search hashes between two polls of its stop function (block_hash.cpp).
constexpr std::uint64_t kSearchChunkTries = 1u << 14;

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_valid_difficulty(const json::Value* d) {
    if (d == nullptr || !d->is_string()) {
        return false;
    }
    const std::string& s = d->as_string();
    return s.size() >= MIN_DIFFICULTY.size() && s.size() <= MAX_DIFFICULTY.size() &&
           s.find_first_not_of('0') == std::string::npos;
}

// Last minus first timestamp: exact for integers of any size, a double once
// either is a double; nullopt when either is no number.
std::optional<json::Value> timestamp_span(const json::Value* first, const json::Value* last) {
    if (first == nullptr || last == nullptr || !first->is_number() || !last->is_number()) {
        return std::nullopt;
    }
    if (first->is_integer() && last->is_integer()) {
        return json::Value(last->as_integer() - first->as_integer());
    }
    auto as_double = [](const json::Value& v) {
        return v.is_integer() ? v.as_integer().to_double() : v.as_double();
    };
    return json::Value(as_double(*last) - as_double(*first));
}

// span / 10 with one digit after the point. For an integer that is its own
// digits with a point before the last one, so nothing is rounded or cut.
std::string average_text(const json::Value& span) {
    if (const json::Integer* i = span.if_integer()) {
        std::string digits = (i->sign() < 0 ? -*i : *i).to_string();
        if (digits.size() < 2) {
            digits.insert(0, 1, '0');
        }
        digits.insert(digits.size() - 1, 1, '.');
        return i->sign() < 0 ? "-" + digits : digits;
    }
    const double avg = span.as_double() / ADJUSTMENT_INTERVAL;
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.1f", avg)), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.1f", avg);
    return text;
}

}  // namespace

std::optional<Block> Blockchain::mine_block(const std::string& address) {
    std::lock_guard mine(mine_lock);
    if (searches_stopped_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }

    // Phase 1: build the block on the tip.
    Block block;
    json::Array included;
    std::size_t start_length = 0;
    json::Value tip_hash;
    bool took_pending = false;
    std::uint64_t generation = 0;
    std::size_t zeros = 0;
    {
        std::lock_guard lock(chain_lock);
        if (length() == 0) {
            return std::nullopt;
        }
        const Block& tip = tip_block();
        json::Value difficulty;
        if (next_difficulty_ && !next_difficulty_->empty()) {
            difficulty = *next_difficulty_;
            took_pending = true;
        } else if (const json::Value* d = tip.find("difficulty")) {
            difficulty = *d;
        } else {
            difficulty = std::string(DIFFICULTY_TARGET);
        }
        // A difficulty that is not 2 to 8 zeros (only a chain written elsewhere
        // can carry one) could never be met, or would make a block that every
        // peer refuses: mine such a block at the default difficulty instead.
        if (!is_valid_difficulty(&difficulty)) {
            difficulty = std::string(DIFFICULTY_TARGET);
        }
        zeros = difficulty.as_string().size();

        json::Object coinbase;
        coinbase.append_unique("sender", "coinbase");
        coinbase.append_unique("recipient", address);
        coinbase.append_unique("amount", BLOCK_REWARD);
        coinbase.append_unique("timestamp", json::Integer(now_seconds()));

        // One entry per signature: a mempool file written elsewhere may hold
        // two, and a block carrying both is refused by every peer.
        std::unordered_set<std::string> taken;
        for (const Transaction& tx : mempool_) {
            if (included.size() == MAX_BLOCK_TRANSACTIONS) {
                break;
            }
            if (const std::string* sig = SignatureIndex::signature_of(tx);
                sig != nullptr && !taken.insert(signature_key(*sig)).second) {
                continue;
            }
            included.push_back(tx);
        }
        json::Array txs;
        txs.reserve(included.size() + 1);
        txs.emplace_back(std::move(coinbase));
        txs.insert(txs.end(), included.begin(), included.end());

        const json::Value* prev = tip.find("hash");
        json::Object b;
        b.append_unique("index", json::Integer(static_cast<std::int64_t>(length())));
        b.append_unique("timestamp", json::Integer(now_seconds()));
        b.append_unique("transactions", std::move(txs));
        b.append_unique("previous_hash", prev != nullptr ? *prev : json::Value());
        b.append_unique("nonce", 0);
        b.append_unique("difficulty", std::move(difficulty));
        block = std::move(b);

        start_length = length();
        tip_hash = prev != nullptr ? *prev : json::Value();
        generation = chain_generation_.load(std::memory_order_acquire);
    }

    // Phase 2: the search, with no ledger lock; it gives up as soon as the
    // chain changes, since such a block would be discarded below anyway.
    NonceTemplate tpl = NonceTemplate::from_block(block);
    // The search polls once before each chunk of nonces it hashes, so the
    // polls count the tries of a search that was stopped; a found nonce is
    // the number of tries below it, all of which were hashed.
    std::atomic<std::uint64_t> polls{0};
    const auto search_start = std::chrono::steady_clock::now();
    auto found = search_nonce(tpl, zeros, mining_threads_, [&] {
        polls.fetch_add(1, std::memory_order_relaxed);
        return chain_generation_.load(std::memory_order_acquire) != generation ||
               searches_stopped_.load(std::memory_order_acquire);
    });
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - search_start).count();
        const std::uint64_t p = polls.load();
        const std::uint64_t tries =
            found ? found->nonce + 1 : (p > 1 ? (p - 1) * kSearchChunkTries : 0);
        std::lock_guard rate(search_rate_mutex);
        recent_searches_.emplace_back(tries, seconds);
        if (recent_searches_.size() > kRecentSearches) {
            recent_searches_.pop_front();
        }
    }
    if (!found) {
        return std::nullopt;
    }
    json::Object& obj = block.as_object();
    // Through the digits: a nonce above 2^63 - 1 stays positive.
    obj.set("nonce", *json::Integer::from_decimal(std::to_string(found->nonce)));
    obj.append_unique("hash", to_hex(found->digest));

    // Phase 3: append if the tip is where it was.
    std::lock_guard lock(chain_lock);
    const json::Value* current_tip_hash = length() == 0 ? nullptr : tip_block().find("hash");
    if (length() != start_length ||
        !(current_tip_hash != nullptr ? *current_tip_hash == tip_hash : tip_hash.is_null())) {
        return std::nullopt;
    }
    bool changed = false;
    json::Array kept = mempool_after(included, &changed);
    change_chain(start_length, json::Array{block}, mempool_file_due(changed) ? &kept : nullptr);
    set_mempool(std::move(kept));
    if (took_pending) {
        next_difficulty_.reset();
    }
    _adjust_difficulty();
    return block;
}

SearchRate Blockchain::search_rate() const {
    std::lock_guard rate(search_rate_mutex);
    SearchRate r;
    for (const auto& [tries, seconds] : recent_searches_) {
        ++r.searches;
        r.tries += tries;
        r.seconds += seconds;
    }
    return r;
}

void Blockchain::stop_searches() {
    searches_stopped_.store(true, std::memory_order_release);
}

void Blockchain::_adjust_difficulty() {
    const std::size_t length = this->length();
    if (length == 0 || length % ADJUSTMENT_INTERVAL != 0) {
        return;
    }
    // The span needs a numeric timestamp at both ends of the window; a chain
    // written elsewhere may lack one, and then no retarget takes place.
    const Block first = read_block(length - ADJUSTMENT_INTERVAL);
    std::optional<json::Value> span =
        timestamp_span(first.find("timestamp"), tip_block().find("timestamp"));
    if (!span) {
        return;
    }
    const json::Value* tip_difficulty = tip_block().find("difficulty");
    std::size_t current_length = DIFFICULTY_TARGET.size();
    if (tip_difficulty != nullptr && tip_difficulty->is_string()) {
        current_length = tip_difficulty->as_string().size();
    }
    Retarget r = retarget(*span, current_length);
    next_difficulty_ = std::string(r.new_length, '0');
    std::printf("%s\n", r.line.c_str());
    std::fflush(stdout);
}

Retarget retarget(const json::Value& span, std::size_t current) {
    constexpr int expected = ADJUSTMENT_INTERVAL * DESIRED_BLOCK_TIME;
    constexpr int lower = expected * 8 / 10;
    constexpr int upper = expected * 12 / 10;
    bool below = false;
    bool above = false;
    if (const json::Integer* i = span.if_integer()) {
        below = *i < json::Integer(lower);
        above = *i > json::Integer(upper);
    } else {
        below = span.as_double() < lower;
        above = span.as_double() > upper;
    }
    std::size_t updated = current;
    if (below) {
        updated = current + 1;
    } else if (above) {
        updated = current == 0 ? 0 : current - 1;
    }
    updated = std::clamp(updated, MIN_DIFFICULTY.size(), MAX_DIFFICULTY.size());

    const std::string avg = average_text(span);
    std::string zeros(updated, '0');
    if (updated > current) {
        return {updated, "\u26a1 Blocks too fast (" + std::string(avg) +
                             "s avg). Increasing difficulty to " + zeros};
    }
    if (updated < current) {
        return {updated, "\U0001f422 Blocks too slow (" + std::string(avg) +
                             "s avg). Decreasing difficulty to " + zeros};
    }
    return {updated, "\u2705 Block time is healthy (" + avg + "s avg). Difficulty unchanged"};
}
}  // namespace vrax::ledger
