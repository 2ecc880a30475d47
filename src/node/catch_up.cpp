#include "node/catch_up.h"

#include "json/reader.h"
#include "json/writer.h"
#include "ledger/rules.h"
#include "net/http_client.h"
#include "node/block_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace vrax::node {

namespace {

using ledger::Work;
using Outcome = CatchUpResult::Outcome;

// Blocks gathered before they are handed to the ledger, once heavier.
constexpr std::size_t kSettleBytes = 4 * 1024 * 1024;

std::string hash_text(const json::Value& block) {
    const json::Value* h = block.find("hash");
    return h != nullptr && h->is_string() ? h->as_string() : std::string();
}

// A whole number that fits the type, from a JSON integer.
template <class T>
std::optional<T> whole(const json::Value* v) {
    if (v == nullptr || !v->is_integer() || v->as_integer().sign() < 0) {
        return std::nullopt;
    }
    auto small = v->as_integer().to_int64();
    if (!small || static_cast<std::uint64_t>(*small) > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(*small);
}

CatchUpResult failed(std::string message) {
    return {Outcome::failed, 0, 0, std::move(message)};
}

// What a peer's /api/tip answered.
struct PeerTip {
    enum class Kind { ok, no_route, failed } kind = Kind::failed;
    std::size_t index = 0;
    Work work = 0;
    std::string error;
    bool unreachable = false;  // the connection was refused
};

PeerTip fetch_tip(const net::BaseUrl& base, const std::string& url,
                  std::chrono::milliseconds timeout, net::RequestCanceller* canceller) {
    PeerTip tip;
    const net::HttpOutcome out = net::request(base, "/api/tip", std::nullopt,
                                              {timeout, net::kMaxStatusAnswerBytes}, canceller);
    if (!out.answer) {
        tip.error = net::describe_failure(url, out);
        tip.unreachable = out.failure == net::Failure::Connect;
        return tip;
    }
    if (out.answer->status == 404) {
        tip.kind = PeerTip::Kind::no_route;
        return tip;
    }
    std::optional<json::Value> body =
        out.answer->status == 200 ? json::try_parse(out.answer->body) : std::nullopt;
    auto index = body ? whole<std::size_t>(body->find("index")) : std::nullopt;
    auto work = body ? whole<Work>(body->find("work")) : std::nullopt;
    if (!index || !work) {
        tip.error = "bad answer from " + url + " to /api/tip";
        return tip;
    }
    tip.kind = PeerTip::Kind::ok;
    tip.index = *index;
    tip.work = *work;
    return tip;
}

// Blocks of a peer's branch gathered above a fork point: each passes the
// quick rules as it comes, and the ledger takes them as soon as they carry
// more work than its own blocks above the fork.
class Gatherer {
public:
    Gatherer(ledger::Blockchain& bc, std::size_t fork, json::Value before,
             const CatchUpOptions& options)
        : bc_(bc), fork_(fork), before_(std::move(before)), options_(options) {}

    std::size_t next_index() const { return fork_ + 1 + pending_.size(); }
    bool has_pending() const { return !pending_.empty(); }
    // Enough gathered to hand over: every adoption rewrites the chain file
    // whole, so a long catch-up adopts a few large batches, not many pages.
    bool batch_full() const { return pending_bytes_ >= kSettleBytes; }
    std::size_t added() const { return added_; }
    std::size_t depth() const { return depth_; }
    const std::string& error() const { return error_; }
    bool stale() const { return stale_; }
    Work pending_work() const { return pending_work_; }
    Work own_work() const { return own_work_; }

    // Takes the block at next_index(). False, with error() saying why, when it
    // does not follow, or when the branch grows too large for its work.
    bool add(json::Value&& block, std::size_t bytes) {
        const std::size_t index = next_index();
        const json::Value* previous = pending_.empty() ? &before_ : &pending_.back();
        if (std::string fault = ledger::rules::block_fault_unsigned(block, previous, index);
            !fault.empty()) {
            error_ = "block " + std::to_string(index) + ": " + fault;
            return false;
        }
        pending_work_ = ledger::add_work(pending_work_, ledger::block_work(block));
        pending_.push_back(std::move(block));
        pending_bytes_ += bytes;
        if (pending_bytes_ > options_.max_pending_bytes) {
            if (!settle()) {
                return false;
            }
            if (pending_bytes_ > options_.max_pending_bytes) {
                error_ = "a branch of " + std::to_string(pending_.size()) + " blocks (" +
                         std::to_string(pending_bytes_) + " bytes) from block " +
                         std::to_string(fork_ + 1) + " on carries no more work than this chain";
                return false;
            }
        }
        return true;
    }

    // Hands what is pending to the ledger when it carries more work than the
    // ledger's blocks above the fork. False, with error(), when a block fails
    // the full check or the ledger refuses the branch.
    bool settle() {
        if (pending_.empty()) {
            return true;
        }
        own_work_ = bc_.work_above(fork_ + 1);
        if (!ledger::prefer_branch(pending_work_, own_work_)) {
            return true;
        }
        ledger::BranchCheck check =
            ledger::check_branch(std::move(pending_), fork_ + 1, before_, options_.threads);
        pending_.clear();
        if (!check.branch) {
            error_ = "block " + std::to_string(fork_ + 1 + check.failure.bad_block) + ": " +
                     check.failure.reason;
            return false;
        }
        const ledger::BranchVerdict verdict = bc_.adopt_branch(*check.branch);
        switch (verdict.outcome) {
            case ledger::BranchVerdict::Outcome::adopted:
                if (added_ == 0) {
                    depth_ = verdict.depth;
                }
                added_ += verdict.added;
                fork_ += verdict.added;
                before_ = check.branch->blocks().back();
                pending_bytes_ = 0;
                pending_work_ = 0;
                return true;
            case ledger::BranchVerdict::Outcome::less_work:
                // The chain grew meanwhile; more blocks may still tip it.
                pending_ = check.branch->blocks();
                own_work_ = verdict.own_work;
                return true;
            case ledger::BranchVerdict::Outcome::stale:
                stale_ = true;
                error_ = "this chain changed meanwhile: " + verdict.reason;
                return false;
            case ledger::BranchVerdict::Outcome::refused:
                error_ = verdict.reason;
                return false;
        }
        return false;
    }

    CatchUpResult result(const std::string& url) const {
        CatchUpResult r;
        if (added_ > 0) {
            r.outcome = Outcome::caught_up;
            r.added = added_;
            r.depth = depth_;
            r.message = "caught up from " + url + ": took " + std::to_string(added_) +
                        " block(s), tip now #" + std::to_string(fork_) +
                        (depth_ > 0 ? ", after taking off " + std::to_string(depth_) +
                                          " block(s) of a branch with less work"
                                    : "");
        } else if (!pending_.empty()) {
            r.outcome = Outcome::kept;
            r.message = "kept the local chain: the branch of " + url + " from block " +
                        std::to_string(fork_ + 1) + " carries work " +
                        std::to_string(pending_work_) + ", not more than the " +
                        std::to_string(own_work_) + " it would replace";
        }
        return r;
    }

private:
    ledger::Blockchain& bc_;
    std::size_t fork_;    // position of the last block both chains share
    json::Value before_;  // that block
    const CatchUpOptions& options_;
    json::Array pending_;
    std::size_t pending_bytes_ = 0;
    Work pending_work_ = 0;
    Work own_work_ = 0;
    std::size_t added_ = 0;
    std::size_t depth_ = 0;
    std::string error_;
    bool stale_ = false;
};

// The result of a gathering that ended: the gatherer's error first.
CatchUpResult finish(const Gatherer& g, const std::string& url) {
    if (!g.error().empty()) {
        CatchUpResult r = g.result(url);
        const std::string why = "catch-up from " + url + " stopped: " + g.error();
        if (r.outcome == Outcome::caught_up) {
            r.message += "; then " + why;  // what was taken stays
            return r;
        }
        return failed(why);
    }
    return g.result(url);
}

// Catch-up through the routes for it: tip, fork point, pages above it.
CatchUpResult from_pages(ledger::Blockchain& bc, const net::BaseUrl& base, const std::string& url,
                         const PeerTip& tip, const CatchUpOptions& options,
                         net::RequestCanceller* canceller) {
    if (!ledger::prefer_branch(tip.work, bc.tip().work)) {
        return {};
    }
    json::Array locator;
    for (std::string& h : bc.locator()) {
        locator.emplace_back(std::move(h));
    }
    const std::string request = json::to_text(
        json::Object{{"locator", json::Value(std::move(locator))}}, json::Style::Compact);
    const net::HttpOutcome out =
        net::request(base, "/api/locate", request,
                     {options.request_timeout, net::kMaxStatusAnswerBytes}, canceller);
    if (!out.answer) {
        return failed("catch-up from " + url + " failed: " + net::describe_failure(url, out));
    }
    std::optional<json::Value> fork =
        out.answer->status == 200 ? json::try_parse(out.answer->body) : std::nullopt;
    const json::Value* fork_hash = fork ? fork->find("hash") : nullptr;
    const auto fork_index = fork ? whole<std::size_t>(fork->find("index")) : std::nullopt;
    if (fork_hash == nullptr || !fork_hash->is_string() || !fork_index) {
        return failed("catch-up from " + url + " failed: no usable fork point (status " +
                      std::to_string(out.answer->status) + ")");
    }
    const std::size_t fork_at = *fork_index;
    // The fork point must be a block of this chain at the place named.
    std::optional<json::Value> before;
    if (bc.hash_at(fork_at) == fork_hash->as_string()) {
        before = bc.block_at(fork_at);
    }
    if (!before) {
        return failed("catch-up from " + url +
                      " failed: it named a fork point that is not "
                      "block " +
                      std::to_string(fork_at) + " of this chain");
    }

    Gatherer g(bc, fork_at, std::move(*before), options);
    while (g.next_index() <= tip.index && !(canceller != nullptr && canceller->cancelled())) {
        const BlockStream page = stream_blocks(
            base, "/api/blocks/" + std::to_string(g.next_index()),
            {options.request_timeout, kMaxPageAnswerBytes},
            [&](json::Value&& block, std::size_t, std::size_t bytes) {
                return g.add(std::move(block), bytes);
            },
            canceller);
        if (!g.error().empty()) {
            break;
        }
        if (!page.complete()) {
            CatchUpResult r = g.result(url);
            const std::string why = "catch-up from " + url + " stopped: " + page.describe(url);
            if (r.outcome == Outcome::caught_up) {
                r.message += "; then " + why;
                return r;
            }
            return failed(why);
        }
        if (page.blocks == 0 || (g.batch_full() && !g.settle())) {
            break;
        }
    }
    if (g.error().empty()) {
        g.settle();
    }
    if (g.error().empty() && g.added() == 0 && !g.has_pending()) {
        return failed("catch-up from " + url + " failed: it claimed work " +
                      std::to_string(tip.work) + " but served no block above block " +
                      std::to_string(fork_at));
    }
    return finish(g, url);
}

// Catch-up from a node without those routes: its whole chain, block by
// block; the blocks both chains share are skipped, not kept.
CatchUpResult from_whole_chain(ledger::Blockchain& bc, const net::BaseUrl& base,
                               const std::string& url, const CatchUpOptions& options,
                               net::RequestCanceller* canceller) {
    std::optional<Gatherer> g;
    json::Value last_shared;
    std::string fault;
    const BlockStream chain = stream_blocks(
        base, "/api/chain", {options.chain_timeout, net::kMaxChainAnswerBytes},
        [&](json::Value&& block, std::size_t i, std::size_t bytes) {
            if (!g) {
                const std::optional<std::string> ours = bc.hash_at(i);
                if (ours && hash_text(block) == *ours) {
                    last_shared = std::move(block);
                    return true;
                }
                if (i == 0) {
                    fault = "its chain does not start with the genesis block";
                    return false;
                }
                g.emplace(bc, i - 1, std::move(last_shared), options);
            }
            if (!g->add(std::move(block), bytes)) {
                return false;
            }
            return !g->batch_full() || g->settle();
        },
        canceller);
    if (!fault.empty()) {
        return failed("catch-up from " + url + " failed: " + fault);
    }
    if (g && !g->error().empty()) {
        return finish(*g, url);
    }
    if (!chain.complete()) {
        CatchUpResult r = g ? g->result(url) : CatchUpResult{};
        const std::string why = "catch-up from " + url + " stopped: " + chain.describe(url);
        if (r.outcome == Outcome::caught_up) {
            r.message += "; then " + why;
            return r;
        }
        return failed(why);
    }
    if (!g) {
        return {};  // a chain this one holds or extends
    }
    g->settle();
    return finish(*g, url);
}

}  // namespace

CatchUp::CatchUp(ledger::Blockchain& bc, Peers& peers, CatchUpOptions options)
    : bc_(bc),
      peers_(peers),
      options_(std::move(options)),
      canceller_(std::make_unique<net::RequestCanceller>()) {}

CatchUp::~CatchUp() {
    stop();
}

void CatchUp::start() {
    std::string problem;
    {
        std::lock_guard lock(state_mutex_);
        if (started_ || stopping_) {
            return;
        }
        look_requested_ = true;  // at start: every listed peer
        try {
            worker_ = std::thread([this] { run(); });
            started_ = true;
        } catch (const std::system_error& e) {
            problem = std::string("cannot start the catch-up: ") + e.what();
        }
    }
    log(problem);
}

void CatchUp::look_soon() {
    {
        std::lock_guard lock(state_mutex_);
        look_requested_ = true;
    }
    wake_.notify_all();
}

void CatchUp::stop() {
    {
        std::lock_guard lock(state_mutex_);
        stopping_ = true;
    }
    canceller_->cancel_all();
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void CatchUp::log(const std::string& line) const {
    if (options_.log && !line.empty()) {
        options_.log(line);
    }
}

void CatchUp::record(const std::string& url, const CatchUpResult& result, bool misled) {
    std::string line = result.message;
    {
        std::lock_guard lock(state_mutex_);
        PeerState& s = states_[url];
        const auto now = std::chrono::steady_clock::now();
        if (result.outcome == Outcome::failed || misled) {
            ++s.failures;
            auto wait = options_.first_backoff;
            for (unsigned i = 1; i < s.failures && wait < options_.max_backoff; ++i) {
                wait *= 2;
            }
            wait = std::min(wait, options_.max_backoff);
            s.next_try = now + wait;
            line += "; next try in " + std::to_string(wait.count()) + " s";
        } else {
            s.failures = 0;
            s.next_try = now;
        }
        s.unreachable = false;
    }
    if (!result.message.empty()) {
        log(line);
    }
}

void CatchUp::record_unreachable(const std::string& url, const std::string& error) {
    bool first = false;
    {
        std::lock_guard lock(state_mutex_);
        PeerState& s = states_[url];
        first = !s.unreachable;
        s.unreachable = true;
        // The failures of a peer that misbehaved before are kept: back, it
        // waits as long as it would have.
        s.next_try = std::chrono::steady_clock::now();
    }
    if (first) {
        log("catch-up from " + url + " failed: " + error + "; asking again at each look");
    }
}

void CatchUp::announce_tip(std::vector<std::string> peers) const {
    if (!options_.announce || peers.empty()) {
        return;
    }
    const ledger::ChainTip tip = bc_.tip();
    if (tip.length <= 1) {
        return;  // every node makes the genesis block for itself
    }
    if (std::optional<ledger::Block> block = bc_.block_at(tip.length - 1)) {
        options_.announce(std::move(peers), json::to_text(*block, json::Style::Compact));
    }
}

void CatchUp::look(bool with_older_peers) {
    const auto now = std::chrono::steady_clock::now();
    struct Seen {
        std::string url;
        std::optional<net::BaseUrl> base;
        PeerTip tip;
    };
    std::vector<Seen> seen;
    bool caught_up = false;
    std::vector<std::string> listed = peers_.snapshot();
    {
        std::lock_guard lock(state_mutex_);
        for (std::string& url : listed) {
            if (states_[url].next_try <= now) {
                seen.push_back({url, peer_base(url), {}});
            }
        }
    }
    // Every tip at once, so a peer that does not answer delays no other.
    {
        std::vector<std::thread> askers;
        for (Seen& s : seen) {
            if (!s.base) {
                continue;
            }
            try {
                askers.emplace_back([&s, this] {
                    s.tip = fetch_tip(*s.base, s.url, options_.request_timeout, canceller_.get());
                });
            } catch (const std::system_error&) {
                s.tip.error = "no thread to ask " + s.url;
            }
        }
        for (std::thread& t : askers) {
            t.join();
        }
    }
    // The most work first: once it is taken, the others have nothing more.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
        return a.tip.kind == PeerTip::Kind::ok &&
               (b.tip.kind != PeerTip::Kind::ok || a.tip.work > b.tip.work);
    });
    for (const Seen& s : seen) {
        if (canceller_->cancelled()) {
            return;
        }
        switch (s.tip.kind) {
            case PeerTip::Kind::ok:
                if (const Work own = bc_.tip().work; ledger::prefer_branch(s.tip.work, own)) {
                    CatchUpResult r =
                        from_pages(bc_, *s.base, s.url, s.tip, options_, canceller_.get());
                    caught_up = caught_up || r.outcome == Outcome::caught_up;
                    // A peer whose chain holds less than its tip claimed misled
                    // the node into a download: it waits like one that failed.
                    // Not so when this chain grew meanwhile (the same blocks
                    // came by relay, say): the peer told the truth.
                    record(s.url, r, r.outcome == Outcome::kept && bc_.tip().work == own);
                } else {
                    record(s.url, {});
                }
                break;
            case PeerTip::Kind::no_route: {
                bool due = false;
                {
                    std::lock_guard lock(state_mutex_);
                    PeerState& state = states_[s.url];
                    due = with_older_peers && state.next_whole_chain <= now;
                    if (due) {
                        state.next_whole_chain = now + options_.whole_chain_interval;
                    }
                }
                if (due) {
                    CatchUpResult r =
                        from_whole_chain(bc_, *s.base, s.url, options_, canceller_.get());
                    caught_up = caught_up || r.outcome == Outcome::caught_up;
                    record(s.url, r);
                }
                break;
            }
            case PeerTip::Kind::failed:
                if (s.base && s.tip.unreachable) {
                    record_unreachable(s.url, s.tip.error);
                } else if (s.base) {
                    record(s.url, failed("catch-up from " + s.url + " failed: " + s.tip.error));
                }
                break;
        }
    }
    if (caught_up) {
        // The peers below learn of the new tip now; those that lack its
        // blocks catch up from this node in turn.
        announce_tip(std::move(listed));
    } else {
        const Work own = bc_.tip().work;
        std::vector<std::string> behind;
        for (const Seen& s : seen) {
            if (s.tip.kind == PeerTip::Kind::ok && s.tip.work < own) {
                behind.push_back(s.url);
            }
        }
        announce_tip(std::move(behind));
    }
}

void CatchUp::run() {
    auto next_regular = std::chrono::steady_clock::now() + options_.interval;
    for (;;) {
        bool requested = false;
        {
            std::unique_lock lock(state_mutex_);
            auto woken = [this] { return stopping_ || look_requested_; };
            if (options_.interval.count() > 0) {
                wake_.wait_until(lock, next_regular, woken);
            } else {
                wake_.wait(lock, woken);
            }
            if (stopping_) {
                return;
            }
            requested = look_requested_;
            look_requested_ = false;
        }
        try {
            look(requested);
        } catch (const std::exception& e) {
            // A failure to save the chain, say: the next look tries again.
            log(std::string("catch-up failed: ") + e.what());
        }
        next_regular = std::chrono::steady_clock::now() + options_.interval;
    }
}

}  // namespace vrax::node
