#include "node/catch_up.h"

#include "json/reader.h"
#include "json/writer.h"
#include "ledger/rules.h"
#include "ledger/signature_index.h"
#include "net/http_client.h"
#include "node/block_stream.h"
#include "node/relay.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

namespace vrax::node {

namespace {

using Clock = std::chrono::steady_clock;
using ledger::Work;
using Outcome = CatchUpResult::Outcome;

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
    CatchUpResult r;
    r.outcome = Outcome::failed;
    r.message = std::move(message);
    return r;
}

std::chrono::milliseconds until(Clock::time_point t) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()));
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto tenths = (ms.count() + 50) / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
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

// Blocks of a branch written aside, one compact text per line, while the
// branch is too large to hold in memory and not yet heavier than the chain.
// The file goes with the object.
class StagedBlocks {
public:
    explicit StagedBlocks(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~StagedBlocks() { clear(); }
    StagedBlocks(const StagedBlocks&) = delete;
    StagedBlocks& operator=(const StagedBlocks&) = delete;

    std::size_t count() const { return count_; }
    std::size_t bytes() const { return bytes_; }
    Work work() const { return work_; }

    // Appends the blocks; throws std::runtime_error when the file cannot be written.
    void append(const json::Array& blocks) {
        if (!out_.is_open()) {
            static std::atomic<unsigned> serial{0};
            std::filesystem::create_directories(dir_);
            file_ = dir_ / ("branch-" + std::to_string(::getpid()) + "-" +
                            std::to_string(serial.fetch_add(1)) + ".jsonl");
            out_.open(file_, std::ios::binary | std::ios::trunc);
        }
        for (const json::Value& block : blocks) {
            std::string line = json::to_text(block, json::Style::Compact);
            line += '\n';
            out_.write(line.data(), static_cast<std::streamsize>(line.size()));
            bytes_ += line.size();
            work_ = ledger::add_work(work_, ledger::block_work(block));
            ++count_;
        }
        out_.flush();
        if (!out_) {
            throw std::runtime_error("cannot write " + file_.string());
        }
    }

    // The blocks written, in order; throws std::runtime_error when the file
    // cannot be read back whole.
    json::Array read() const {
        json::Array blocks;
        std::ifstream in(file_, std::ios::binary);
        std::string line;
        while (blocks.size() < count_ && std::getline(in, line)) {
            std::optional<json::Value> block = json::try_parse(line);
            if (!block) {
                break;
            }
            blocks.push_back(std::move(*block));
        }
        if (blocks.size() != count_) {
            throw std::runtime_error("cannot read back " + file_.string());
        }
        return blocks;
    }

    void clear() {
        if (out_.is_open()) {
            out_.close();
        }
        if (!file_.empty()) {
            std::error_code ec;
            std::filesystem::remove(file_, ec);
            file_.clear();
        }
        count_ = 0;
        bytes_ = 0;
        work_ = 0;
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::ofstream out_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    Work work_ = 0;
};

// Blocks of a peer's branch gathered above a fork point: each passes the
// quick rules as it comes, and the ledger takes them as soon as they carry
// more work than its own blocks above the fork. Blocks not yet heavier are
// held in memory up to max_pending_bytes, then staged in a file up to
// turn_bytes.
class Gatherer {
public:
    Gatherer(ledger::Blockchain& bc, std::size_t fork, json::Value before,
             const CatchUpOptions& options, std::function<void()> on_taken)
        : bc_(bc),
          fork_(fork),
          before_(std::move(before)),
          options_(options),
          staged_(options.staging_dir.empty() ? bc.chain_file().parent_path() / "catch-up"
                                              : options.staging_dir),
          on_taken_(std::move(on_taken)) {
        last_ = before_;
    }

    std::size_t next_index() const { return fork_ + 1 + staged_.count() + pending_.size(); }
    bool has_pending() const { return !pending_.empty() || staged_.count() > 0; }
    // Enough gathered to hand over: every adoption rewrites the chain file
    // whole, so a long catch-up adopts a few large batches, not many pages.
    bool batch_full() const { return pending_bytes_ >= options_.max_pending_bytes; }
    std::size_t added() const { return added_; }
    std::size_t depth() const { return depth_; }
    std::size_t fork() const { return fork_; }
    const std::string& error() const { return error_; }
    bool stale() const { return stale_; }
    Work pending_work() const { return ledger::add_work(staged_.work(), pending_work_); }
    Work own_work() const { return own_work_; }
    json::Array& returned() { return returned_; }

    // Takes the block at next_index(). False, with error() saying why, when it
    // does not follow, or when the branch grows too large for its work.
    bool add(json::Value&& block, std::size_t bytes) {
        const std::size_t index = next_index();
        const json::Value* previous = pending_.empty() ? &last_ : &pending_.back();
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
                return stage();
            }
        }
        return true;
    }

    // Hands what is held to the ledger when it carries more work than the
    // ledger's blocks above the fork. A signature repeated too near the end
    // of what is held may yet be buried by the blocks to come: a settle
    // before the turn's `last` keeps the blocks and waits for more; the last
    // takes the blocks before the refused one when they carry more work. False,
    // with error(), when a block fails the full check or the ledger refuses
    // the branch.
    bool settle(bool last = false) {
        if (!has_pending() || settled_for_good_) {
            return true;
        }
        own_work_ = bc_.work_above(fork_ + 1);
        if (!ledger::prefer_branch(pending_work(), own_work_)) {
            return true;
        }
        json::Array blocks;
        try {
            blocks = staged_.read();
        } catch (const std::exception& e) {
            return give_up(e.what());
        }
        blocks.insert(blocks.end(), std::make_move_iterator(pending_.begin()),
                      std::make_move_iterator(pending_.end()));
        const std::size_t held_bytes = staged_.bytes() + pending_bytes_;
        staged_.clear();
        pending_.clear();
        pending_bytes_ = 0;
        pending_work_ = 0;
        ledger::BranchCheck check =
            ledger::check_branch(std::move(blocks), fork_ + 1, before_, options_.threads);
        if (!check.branch) {
            const std::string why = "block " + std::to_string(fork_ + 1 + check.failure.bad_block) +
                                    ": " + check.failure.reason;
            if (check.shallow_repeat) {
                if (!last) {
                    return hold(std::move(check.blocks), held_bytes);
                }
                if (check.passing > 0) {
                    check.blocks.resize(check.passing);
                    ledger::BranchCheck front = ledger::check_branch(
                        std::move(check.blocks), fork_ + 1, before_, options_.threads);
                    if (front.branch) {
                        return take_before(std::move(*front.branch), why);
                    }
                }
            }
            return give_up(why);
        }
        ledger::BranchVerdict verdict = bc_.adopt_branch(*check.branch);
        switch (verdict.outcome) {
            case ledger::BranchVerdict::Outcome::adopted:
                taken(verdict, check.branch->blocks().back());
                return true;
            case ledger::BranchVerdict::Outcome::less_work:
                // The chain grew meanwhile; more blocks may still tip it.
                own_work_ = verdict.own_work;
                return hold(std::move(*check.branch).take_blocks(), held_bytes);
            case ledger::BranchVerdict::Outcome::stale:
                stale_ = true;
                return give_up("this chain changed meanwhile: " + verdict.reason);
            case ledger::BranchVerdict::Outcome::refused:
                if (!last) {
                    return hold(std::move(*check.branch).take_blocks(), held_bytes);
                }
                if (auto front = std::move(*check.branch).front(verdict.passing)) {
                    return take_before(std::move(*front), verdict.reason);
                }
                return give_up(verdict.reason);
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
                                    : "") +
                        (repeats_ > 0 ? "; " + std::to_string(repeats_) +
                                            " payment(s) whose signature came before taken as "
                                            "older nodes mined them"
                                      : "");
        } else if (has_pending()) {
            r.outcome = Outcome::kept;
            r.message = "kept the local chain: the branch of " + url + " from block " +
                        std::to_string(fork_ + 1) + " carries work " +
                        std::to_string(pending_work()) + ", not more than the " +
                        std::to_string(own_work_) + " it would replace";
        }
        return r;
    }

private:
    // Records blocks the ledger took, the last being `tip`.
    void taken(ledger::BranchVerdict& verdict, const json::Value& tip) {
        if (added_ == 0) {
            depth_ = verdict.depth;
        }
        added_ += verdict.added;
        fork_ += verdict.added;
        repeats_ += verdict.repeated_signatures;
        before_ = tip;
        last_ = before_;
        returned_.insert(returned_.end(), std::make_move_iterator(verdict.returned.begin()),
                         std::make_move_iterator(verdict.returned.end()));
        if (on_taken_) {
            on_taken_();
        }
    }

    // Holds checked blocks again, to be settled with more: in memory, then
    // staged within the turn's bytes.
    bool hold(json::Array blocks, std::size_t bytes) {
        pending_ = std::move(blocks);
        pending_bytes_ = bytes;
        pending_work_ = ledger::total_work(pending_);
        return pending_bytes_ <= options_.max_pending_bytes || stage();
    }

    // At the turn's last settle: the blocks before one refused for a
    // repeated signature, taken when they carry more work; then gives up.
    bool take_before(ledger::CheckedBranch front, const std::string& why) {
        const std::size_t count = front.blocks().size();
        ledger::BranchVerdict verdict = bc_.adopt_branch(front);
        if (verdict.outcome == ledger::BranchVerdict::Outcome::adopted) {
            taken(verdict, front.blocks().back());
            return give_up(why + " (the " + std::to_string(count) + " block(s) before it taken)");
        }
        if (verdict.outcome == ledger::BranchVerdict::Outcome::stale) {
            stale_ = true;
        }
        return give_up(why);
    }

    // Moves what is held in memory to the staging file.
    bool stage() {
        if (staged_.bytes() + pending_bytes_ > options_.turn_bytes) {
            error_ = "a branch of " + std::to_string(staged_.count() + pending_.size()) +
                     " blocks (" + std::to_string(staged_.bytes() + pending_bytes_) +
                     " bytes) from block " + std::to_string(fork_ + 1) +
                     " on carries no more work than this chain";
            return false;
        }
        try {
            staged_.append(pending_);
        } catch (const std::exception& e) {
            return give_up(e.what());
        }
        last_ = std::move(pending_.back());
        pending_.clear();
        pending_bytes_ = 0;
        pending_work_ = 0;
        return true;
    }

    bool give_up(std::string why) {
        error_ = std::move(why);
        settled_for_good_ = true;
        staged_.clear();
        pending_.clear();
        pending_bytes_ = 0;
        pending_work_ = 0;
        return false;
    }

    ledger::Blockchain& bc_;
    std::size_t fork_;    // position of the last block both chains share
    json::Value before_;  // that block
    json::Value last_;    // the block the next one must follow, when none is pending
    const CatchUpOptions& options_;
    StagedBlocks staged_;  // the older part of what is held, when it grew large
    json::Array pending_;  // the newer part, in memory
    std::size_t pending_bytes_ = 0;
    Work pending_work_ = 0;
    Work own_work_ = 0;
    std::size_t added_ = 0;
    std::size_t depth_ = 0;
    std::size_t repeats_ = 0;  // repeated signatures in the blocks taken
    std::string error_;
    bool stale_ = false;
    bool settled_for_good_ = false;
    json::Array returned_;
    std::function<void()> on_taken_;
};

// The result of a gathering that ended: the gatherer's error first.
CatchUpResult finish(Gatherer& g, const std::string& url) {
    CatchUpResult r = g.result(url);
    r.returned = std::move(g.returned());
    if (!g.error().empty()) {
        const std::string why = "catch-up from " + url + " stopped: " + g.error();
        if (g.stale()) {
            r.stale = true;
            r.message += (r.message.empty() ? "" : "; then ") + why + "; looking again";
            if (r.outcome != Outcome::caught_up) {
                r.outcome = Outcome::up_to_date;
            }
            return r;
        }
        if (r.outcome == Outcome::caught_up) {
            r.message += "; then " + why;  // what was taken stays
            return r;
        }
        CatchUpResult f = failed(why);
        f.returned = std::move(r.returned);
        return f;
    }
    return r;
}

// What one turn may still spend.
struct Budget {
    Clock::time_point deadline;
    std::size_t bytes_left;
    bool spent() const { return bytes_left == 0 || Clock::now() >= deadline; }
};

// Catch-up through the routes for it: tip, fork point, pages above it, within
// the turn's budget.
CatchUpResult from_pages(ledger::Blockchain& bc, const net::BaseUrl& base, const std::string& url,
                         const PeerTip& tip, const CatchUpOptions& options, Budget& budget,
                         const std::function<void()>& on_taken, net::RequestCanceller* canceller) {
    if (!ledger::prefer_branch(tip.work, bc.tip().work)) {
        return {};
    }
    json::Array locator;
    for (std::string& h : bc.locator()) {
        locator.emplace_back(std::move(h));
    }
    const std::string request = json::to_text(
        json::Object{{"locator", json::Value(std::move(locator))}}, json::Style::Compact);
    const net::HttpOutcome out = net::request(
        base, "/api/locate", request,
        {std::min(options.request_timeout, until(budget.deadline)), net::kMaxStatusAnswerBytes},
        canceller);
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

    Gatherer g(bc, fork_at, std::move(*before), options, on_taken);
    std::string broke;  // why the last page ended early, when it brought nothing
    bool out_of_budget = false;
    while (g.next_index() <= tip.index && !(canceller != nullptr && canceller->cancelled())) {
        if (budget.spent()) {
            out_of_budget = true;
            break;
        }
        const auto left = until(budget.deadline);
        const std::size_t cap = std::min(kMaxPageAnswerBytes, budget.bytes_left);
        const BlockStream page = stream_blocks(
            base, "/api/blocks/" + std::to_string(g.next_index()),
            {std::min(options.request_timeout, left), cap},
            [&](json::Value&& block, std::size_t, std::size_t bytes) {
                budget.bytes_left -= std::min(budget.bytes_left, bytes);
                return g.add(std::move(block), bytes);
            },
            canceller);
        if (!g.error().empty()) {
            break;
        }
        if (!page.complete()) {
            if (page.http.failure == net::Failure::TooLarge && cap < kMaxPageAnswerBytes) {
                budget.bytes_left = 0;  // the page was cut at what the turn had left
            }
            if (budget.spent() ||
                (page.http.failure == net::Failure::Deadline && options.request_timeout > left)) {
                out_of_budget = true;
                break;
            }
            if (page.blocks > 0) {
                continue;  // the blocks it brought are kept; the next page starts after them
            }
            broke = page.describe(url);
            break;
        }
        if (page.blocks == 0 || (g.batch_full() && !g.settle())) {
            break;
        }
    }
    // What came before a break or a bad block is taken all the same when it
    // carries more work.
    g.settle(true);
    if (!broke.empty()) {
        CatchUpResult r = finish(g, url);
        const std::string why = "catch-up from " + url + " stopped: " + broke;
        if (r.outcome == Outcome::caught_up) {
            r.message += "; then " + why;
            return r;
        }
        CatchUpResult f = failed(why);
        f.returned = std::move(r.returned);
        return f;
    }
    if (g.error().empty() && out_of_budget) {
        CatchUpResult r = finish(g, url);
        if (r.outcome == Outcome::caught_up) {
            r.more = true;
            return r;
        }
        // Within its budget the peer showed nothing heavier than what it
        // would replace, whatever it claimed.
        r.outcome = Outcome::failed;
        r.behind = true;
        r.message = "catch-up from " + url + " stopped: its turn ended (" +
                    seconds_text(options.turn_time) + ", " + std::to_string(options.turn_bytes) +
                    " bytes) with blocks from block " + std::to_string(g.fork() + 1) +
                    " carrying work " + std::to_string(g.pending_work()) +
                    ", not more than this chain's " + std::to_string(bc.work_above(g.fork() + 1)) +
                    " above them, though it claimed work " + std::to_string(tip.work);
        return r;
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
                               const std::function<void()>& on_taken,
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
                g.emplace(bc, i - 1, std::move(last_shared), options, on_taken);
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
    if (!g) {
        if (!chain.complete()) {
            return failed("catch-up from " + url + " stopped: " + chain.describe(url));
        }
        return {};  // a chain this one holds or extends
    }
    g->settle(true);
    if (g->error().empty() && !chain.complete()) {
        CatchUpResult r = finish(*g, url);
        const std::string why = "catch-up from " + url + " stopped: " + chain.describe(url);
        if (r.outcome == Outcome::caught_up) {
            r.message += "; then " + why;
            return r;
        }
        CatchUpResult f = failed(why);
        f.returned = std::move(r.returned);
        return f;
    }
    return finish(*g, url);
}

// The signature text of a payment, or empty.
std::string signature_text(const json::Value& tx) {
    const std::string* sig = ledger::SignatureIndex::signature_of(tx);
    return sig != nullptr ? *sig : std::string();
}

}  // namespace

json::Array WaitingPayments::due(const json::Array& mempool, Clock::time_point now,
                                 Clock::duration after, std::size_t max) {
    json::Array out;
    std::map<std::string, Waiting> still;
    for (const json::Value& tx : mempool) {
        std::string sig = signature_text(tx);
        if (sig.empty()) {
            continue;
        }
        auto it = waiting_.find(sig);
        Waiting w = it != waiting_.end() ? it->second : Waiting{now, now};
        if (now - w.first_seen >= after && now - w.last_offered >= after && out.size() < max) {
            w.last_offered = now;
            out.push_back(tx);
        }
        still.emplace(std::move(sig), w);
    }
    waiting_ = std::move(still);
    return out;
}

struct CatchUp::Seen {
    std::string url;
    std::optional<net::BaseUrl> base;
    PeerTip tip;
    PeerState state;  // as it was when the look began
};

struct CatchUp::Turn {
    Turn(std::string u, net::BaseUrl b, PeerTip t)
        : url(std::move(u)), base(std::move(b)), tip(std::move(t)) {}
    const std::string url;
    const net::BaseUrl base;
    const PeerTip tip;
    std::atomic<bool> done{false};
};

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
        // Branches staged by an earlier run that ended mid-way.
        std::error_code ec;
        std::filesystem::remove_all(options_.staging_dir.empty()
                                        ? bc_.chain_file().parent_path() / "catch-up"
                                        : options_.staging_dir,
                                    ec);
        look_requested_ = true;  // at start: every listed peer
        link_all_ = true;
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

void CatchUp::peer_added(const std::string& url) {
    {
        std::lock_guard lock(state_mutex_);
        states_[url].link = true;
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
    turn_ended_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    reap_turns(true);
    if (exchanging_.joinable()) {
        exchanging_.join();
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
        const auto now = Clock::now();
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
        s.taken += result.added;
        if (result.outcome == Outcome::caught_up) {
            s.link = true;  // it holds what this node lacked: its payments may wait too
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
        s.next_try = Clock::now();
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

void CatchUp::offer(std::optional<std::vector<std::string>> to, const json::Array& payments) const {
    if (!options_.offer_payments || payments.empty() || (to && to->empty())) {
        return;
    }
    std::vector<std::string> texts;
    for (const json::Value& tx : payments) {
        texts.push_back(json::to_text(tx, json::Style::Compact));
    }
    options_.offer_payments(std::move(to), std::move(texts));
}

void CatchUp::reap_turns(bool all) {
    for (auto it = turns_.begin(); it != turns_.end();) {
        if (all || it->second->done) {
            it->first.join();
            it = turns_.erase(it);
        } else {
            ++it;
        }
    }
}

void CatchUp::run_turn(Turn& t) {
    Budget budget{Clock::now() + options_.turn_time, options_.turn_bytes};
    const auto on_taken = [this] {
        std::lock_guard lock(state_mutex_);
        last_turn_event_ = Clock::now();
    };
    CatchUpResult r;
    const ledger::Work own = bc_.tip().work;
    try {
        r = t.tip.kind == PeerTip::Kind::no_route
                ? from_whole_chain(bc_, t.base, t.url, options_, on_taken, canceller_.get())
                : from_pages(bc_, t.base, t.url, t.tip, options_, budget, on_taken,
                             canceller_.get());
    } catch (const std::exception& e) {
        // A failure to save the chain, say: the next look tries again.
        r.message = "catch-up from " + t.url + " failed: " + e.what();
    }
    // A peer whose chain holds less than its tip claimed misled the node into
    // a download: it waits like one that failed. Not so when this chain grew
    // meanwhile (the same blocks came by relay, say): the peer told the truth.
    const bool misled =
        r.outcome == Outcome::kept && t.tip.kind == PeerTip::Kind::ok && bc_.tip().work == own;
    if (!canceller_->cancelled()) {
        record(t.url, r, misled);
        // Payments the reorganisations gave back reach the peers at once:
        // the other side may be the one that mines.
        offer(std::nullopt, r.returned);
        if (r.outcome == Outcome::caught_up) {
            // The peers below learn of the new tip now; those that lack its
            // blocks catch up from this node in turn.
            announce_tip(peers_.snapshot());
        }
        if (r.more || r.stale || r.outcome == Outcome::caught_up) {
            look_soon();  // for what is left, and the payments of the peer it came from
        }
    }
    bool look_again = false;
    {
        std::lock_guard lock(state_mutex_);
        PeerState& state = states_[t.url];
        state.in_turn = false;
        look_again = std::exchange(state.look_after_turn, false);
        --running_turns_;
    }
    t.done = true;
    turn_ended_.notify_all();
    if (look_again) {
        look_soon();
    }
}

void CatchUp::start_turns(std::vector<Seen*> candidates) {
    // Peers that gave blocks before and have not failed since first, then
    // the most work claimed: an honest peer usually catches the node up alone.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Seen* a, const Seen* b) {
        auto rank = [](const Seen* s) {
            return std::make_tuple(s->state.failures == 0, s->state.taken > 0,
                                   s->tip.kind == PeerTip::Kind::ok, s->tip.work);
        };
        return rank(a) > rank(b);
    });
    const std::size_t parallel = std::max<std::size_t>(1, options_.parallel_turns);
    std::size_t next = 0;
    std::unique_lock lock(state_mutex_);
    while (next < candidates.size() && !stopping_ && !canceller_->cancelled()) {
        const auto now = Clock::now();
        if (running_turns_ >= parallel) {
            turn_ended_.wait_for(lock, options_.turn_time);
            continue;
        }
        // A running turn that takes blocks keeps the others waiting, so
        // that one honest peer catches the node up alone.
        if (running_turns_ > 0 && now - last_turn_event_ < options_.turn_head_start) {
            turn_ended_.wait_until(lock, last_turn_event_ + options_.turn_head_start);
            continue;
        }
        const Seen& s = *candidates[next++];
        if (states_[s.url].in_turn) {
            continue;
        }
        lock.unlock();
        // Once another turn took as much, this peer has nothing more.
        const bool worth = s.tip.kind == PeerTip::Kind::no_route ||
                           ledger::prefer_branch(s.tip.work, bc_.tip().work);
        lock.lock();
        if (!worth || stopping_) {
            continue;
        }
        auto turn = std::make_shared<Turn>(s.url, *s.base, s.tip);
        states_[s.url].in_turn = true;
        ++running_turns_;
        last_turn_event_ = Clock::now();
        try {
            turns_.emplace_back(std::thread([this, turn] { run_turn(*turn); }), turn);
        } catch (const std::system_error& e) {
            states_[s.url].in_turn = false;
            --running_turns_;
            lock.unlock();
            log("catch-up from " + s.url + " failed: no thread for its turn: " + e.what());
            lock.lock();
        }
    }
}

void CatchUp::exchange_payments(const std::vector<LinkedPeer>& peers) {
    if (peers.empty() || (!options_.take_payment && !options_.offer_payments)) {
        return;
    }
    // What each peer showed, by signature: it needs none of those offered.
    std::vector<std::set<std::string>> shown(peers.size());
    if (options_.take_payment) {
        std::vector<std::thread> readers;
        std::mutex taking;  // one peer's payments at a time into the ledger
        for (std::size_t i = 0; i < peers.size(); ++i) {
            try {
                readers.emplace_back([&, i] {
                    const LinkedPeer& s = peers[i];
                    std::size_t count = 0;
                    stream_blocks(
                        s.base, "/api/mempool",
                        {options_.request_timeout, kMaxMempoolAnswerBytes, kMaxMempoolAnswerBytes},
                        [&](json::Value&& tx, std::size_t, std::size_t) {
                            if (++count > kMaxPulledPayments) {
                                return false;
                            }
                            if (std::string sig = signature_text(tx); !sig.empty()) {
                                shown[i].insert(std::move(sig));
                            }
                            std::lock_guard lock(taking);
                            options_.take_payment(tx);
                            return true;
                        },
                        canceller_.get());
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        for (std::thread& t : readers) {
            t.join();
        }
    }
    json::Array offered;
    for (json::Value& tx : bc_.get_mempool()) {
        const std::string sig = signature_text(tx);
        const bool everyone_has = !sig.empty() && std::all_of(shown.begin(), shown.end(),
                                                              [&](const std::set<std::string>& s) {
                                                                  return s.count(sig);
                                                              });
        if (!everyone_has) {
            offered.push_back(std::move(tx));
        }
    }
    std::vector<std::string> to;
    for (const LinkedPeer& s : peers) {
        to.push_back(s.url);
    }
    offer(std::move(to), offered);
}

void CatchUp::offer_waiting() {
    if (!options_.offer_payments) {
        return;
    }
    const auto after = options_.reoffer_after.count() > 0 ? options_.reoffer_after
                       : options_.interval.count() > 0    ? options_.interval
                                                          : std::chrono::seconds(30);
    const json::Array mempool = bc_.get_mempool();
    json::Array due;
    {
        std::lock_guard lock(state_mutex_);
        due = waiting_.due(mempool, Clock::now(), after, Relay::kMaxBatch);
    }
    offer(std::nullopt, due);
}

void CatchUp::look(bool with_older_peers) {
    reap_turns(false);
    const auto now = Clock::now();
    std::vector<Seen> seen;
    std::vector<std::string> listed = peers_.snapshot();
    {
        std::lock_guard lock(state_mutex_);
        for (std::string& url : listed) {
            PeerState& state = states_[url];
            if (link_all_) {
                state.link = true;
            }
            if (state.next_try <= now && !state.in_turn) {
                seen.push_back({url, peer_base(url), {}, state});
            } else if (with_older_peers) {
                // Passed over with news to look at: asked once it can be.
                if (state.in_turn) {
                    state.look_after_turn = true;
                } else {
                    retry_look_ = std::min(retry_look_, state.next_try);
                }
            }
        }
        link_all_ = false;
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
    std::vector<Seen*> candidates;
    std::vector<Seen*> linking;
    const Work own = bc_.tip().work;
    {
        std::lock_guard lock(state_mutex_);
        for (Seen& s : seen) {
            if (!s.base || s.tip.kind == PeerTip::Kind::failed) {
                continue;
            }
            PeerState& state = states_[s.url];
            if (s.tip.kind == PeerTip::Kind::ok && ledger::prefer_branch(s.tip.work, own)) {
                candidates.push_back(&s);
            } else if (s.tip.kind == PeerTip::Kind::no_route && with_older_peers &&
                       state.next_whole_chain <= now) {
                state.next_whole_chain = now + options_.whole_chain_interval;
                candidates.push_back(&s);
            }
            // Reachable again after a refusal, newly listed, at start, or it
            // gave blocks: linked.
            if (state.link || s.state.unreachable) {
                state.link = false;
                linking.push_back(&s);
            }
        }
    }
    for (Seen& s : seen) {
        if (!s.base) {
            continue;
        }
        if (s.tip.kind == PeerTip::Kind::failed) {
            if (s.tip.unreachable) {
                record_unreachable(s.url, s.tip.error);
            } else {
                record(s.url, failed("catch-up from " + s.url + " failed: " + s.tip.error));
            }
        } else if (s.tip.kind == PeerTip::Kind::ok &&
                   std::find(candidates.begin(), candidates.end(), &s) == candidates.end()) {
            record(s.url, {});  // it told the truth, and has nothing more
        }
    }
    start_turns(candidates);
    if (canceller_->cancelled()) {
        return;
    }
    // On a thread of its own, so that news of a block waits for no mempool;
    // while one runs, the peers linking now wait for the next look.
    if (!linking.empty()) {
        bool started = false;
        if (!exchanging_.joinable() || exchange_done_) {
            if (exchanging_.joinable()) {
                exchanging_.join();
            }
            std::vector<LinkedPeer> peers;
            for (const Seen* s : linking) {
                peers.push_back({s->url, *s->base});
            }
            exchange_done_ = false;
            try {
                exchanging_ = std::thread([this, peers = std::move(peers)] {
                    exchange_payments(peers);
                    exchange_done_ = true;
                });
                started = true;
            } catch (const std::system_error&) {
                exchange_done_ = true;
            }
        }
        if (!started) {
            std::lock_guard lock(state_mutex_);
            for (const Seen* s : linking) {
                states_[s->url].link = true;
            }
        }
    }
    offer_waiting();
    // Peers with less work learn of this tip, so that they catch up at once.
    const Work now_own = bc_.tip().work;
    std::vector<std::string> behind;
    for (const Seen& s : seen) {
        if (s.tip.kind == PeerTip::Kind::ok && s.tip.work < now_own) {
            behind.push_back(s.url);
        }
    }
    announce_tip(std::move(behind));
}

void CatchUp::run() {
    auto next_regular = Clock::now() + options_.interval;
    for (;;) {
        bool requested = false;
        {
            std::unique_lock lock(state_mutex_);
            auto woken = [this] {
                return stopping_ || look_requested_ || Clock::now() >= retry_look_;
            };
            const auto until = options_.interval.count() > 0 ? std::min(next_regular, retry_look_)
                                                             : retry_look_;
            if (until == Clock::time_point::max()) {
                wake_.wait(lock, woken);
            } else {
                wake_.wait_until(lock, until, woken);
            }
            if (stopping_) {
                return;
            }
            if (Clock::now() >= retry_look_) {
                retry_look_ = Clock::time_point::max();
                look_requested_ = true;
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
        next_regular = Clock::now() + options_.interval;
    }
}

}  // namespace vrax::node
