/*
 * Asks a node over HTTP to mine blocks and to report balances, for the key and address held in one
 * wallet slot. The slot, the run counters and the shutdown state live in Core, which the miner
 * shares with its mining threads, each group under its own mutex. start_mining numbers a run and
 * starts a thread that posts a mining request, reports the outcome through emit, pauses and sends
 * statistics, until the run is stopped or a newer one replaces it. stop_mining waits for a bounded
 * time, so a thread may outlast its run; the run number then keeps it away from the newer run's
 * counters and callbacks.
 */
#include "client/vrax_miner.h"

#include "crypto/secure.h"
#include "crypto/wallet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "client/http_client.h"
#include "client/text_util.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

namespace vrax::client {
namespace {

// A node's answer as part of a one-line reason: its refusals are short, but
// nothing stops a node from sending a whole page.
// ": {body}" or nothing for an empty body.
std::string answer_excerpt(std::string_view body) {
    body = trim(body);
    if (body.empty()) {
        return "";
    }
    // The limit counts characters, not bytes, so the cut does not split a multi-byte character.
    constexpr std::size_t kChars = 200;
    std::string out = ": " + std::string(utf8_prefix(body, kChars));
    // The 2 is the length of ": ". A 300-byte ASCII body gives 202 < 302 and gets the dots; one of
    // exactly 200 gives 202 < 202 and does not.
    if (out.size() < body.size() + 2) {
        out += "...";
    }
    return out;
}

// This is the system clock, so an uptime computed from it shifts when the clock is set during a
// run.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// State shared by the miner and its mining threads. Threads hold it through a
// shared_ptr, so a thread that outlives the miner never touches freed memory.
struct VRAX_Miner::Core {
    explicit Core(MinerTimings t) : timings(t) {}

    const MinerTimings timings;
    std::atomic<bool> running{false};
    // Number of the current run; a thread whose run number differs is stale.
    std::atomic<std::uint64_t> current_run{0};
    // Aborts requests in flight when the miner is destroyed.
    RequestCanceller canceller;

    // guards node_url, address, sk, vk, log_callback, failure_callback
    mutable std::mutex fields_mutex;
    std::string node_url;
    std::string address;
    std::optional<crypto::PrivateKey> sk;
    std::optional<crypto::PublicKey> vk;
    LogCallback log_callback;
    FailureCallback failure_callback;

    mutable std::mutex run_mutex;  // guards the counters, start_time and last_block_hash
    std::int64_t blocks_mined = 0;
    std::int64_t total_hashes = 0;
    double start_time = 0;
    std::string last_block_hash;

    std::mutex gate_mutex;  // guards closing, callbacks_in_flight and live_runs
    std::condition_variable gate_cv;
    bool closing = false;
    int callbacks_in_flight = 0;
    // An entry goes in before its thread exists and comes out after the thread's loop returns, so
    // a number missing here means that thread is about to exit and can be joined quickly.
    std::set<std::uint64_t> live_runs;  // runs whose thread has not yet ended

    // Both tests are needed. Suppose run 1 hangs in a request, stop_mining gives up waiting, and
    // start_mining begins run 2: running is true again, but current_run is 2, so run 1 still ends
    // after its pass.
    bool active(std::uint64_t run) const { return running.load() && current_run.load() == run; }

    // Calls f unless the miner is being destroyed or a newer run has begun.
    template <typename F>
    void emit(std::uint64_t run, F&& f) {
        {
            std::lock_guard lock(gate_mutex);
            // The test and the increment share one lock with the destructor's closing flag: either
            // this call sees closing and returns, or the destructor sees the count and waits.
            // running is not tested, so the last events of a stopped run still arrive until a
            // newer run begins.
            if (closing || current_run.load() != run) {
                return;
            }
            ++callbacks_in_flight;
        }
        try {
            f();
        } catch (...) {
            // A callback's failure must not end the process from this thread.
        }
        {
            std::lock_guard lock(gate_mutex);
            --callbacks_in_flight;
        }
        // Pauses, stop_mining and the destructor wait on this one condition variable for different
        // things, so waking a single waiter could wake the wrong one.
        gate_cv.notify_all();
    }

    void log(std::uint64_t run, const std::string& line) {
        LogCallback cb;
        {
            std::lock_guard lock(fields_mutex);
            // The callback is copied and then called with the mutex free, so it may itself call
            // address() or set_log_callback without deadlock. A callback that has just been
            // replaced can therefore still get one more line.
            cb = log_callback;
        }
        if (cb) {
            emit(run, [&] { cb(line); });
        }
    }

    void report_failure(std::uint64_t run, const std::string& reason) {
        FailureCallback cb;
        {
            std::lock_guard lock(fields_mutex);
            cb = failure_callback;
        }
        if (cb) {
            emit(run, [&] { cb(reason); });
        }
    }

    // Sleeps for d, or less when the miner is being destroyed.
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lock(gate_mutex);
        // Clearing running does not cut the pause short; only closing does. After a plain stop the
        // thread sleeps out the rest of its pause.
        gate_cv.wait_for(lock, d, [this] { return closing; });
    }
};

VRAX_Miner::VRAX_Miner(MinerTimings timings) : core_(std::make_shared<Core>(timings)) {}

// The order matters: running is cleared so that no new pass begins, closing shuts the gate for
// callbacks, and only then are requests aborted. The wait for callbacks in flight has no time
// limit, so a callback that destroyed the miner would wait for itself.
VRAX_Miner::~VRAX_Miner() {
    core_->running = false;
    {
        std::unique_lock lock(core_->gate_mutex);
        // Set under the mutex so that a thread between testing closing and falling asleep in
        // pause() cannot miss the notification.
        core_->closing = true;
    }
    core_->gate_cv.notify_all();
    core_->canceller.cancel_all();
    bool all_ended = false;
    {
        std::unique_lock lock(core_->gate_mutex);
        core_->gate_cv.wait(lock, [this] { return core_->callbacks_in_flight == 0; });
        // Requests are aborted and pauses cut short, so threads end promptly;
        // only a connection attempt still in progress can hold one longer.
        all_ended = core_->gate_cv.wait_for(lock, core_->timings.stop_wait,
                                            [this] { return core_->live_runs.empty(); });
    }
    for (auto& [run, thread] : threads_) {
        if (all_ended) {
            thread.join();
        } else {
            // The thread co-owns Core and calls back no more; it ends by itself.
            thread.detach();
        }
    }
}

void VRAX_Miner::set_node(std::string_view url) {
    // Request paths begin with "/", so a trailing one would double it. "node//" is stored as
    // "node", and a text of slashes only becomes empty.
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    std::lock_guard lock(core_->fields_mutex);
    core_->node_url = std::string(url);
}

std::string VRAX_Miner::node_url() const {
    std::lock_guard lock(core_->fields_mutex);
    return core_->node_url;
}

std::string VRAX_Miner::address() const {
    std::lock_guard lock(core_->fields_mutex);
    return core_->address;
}

void VRAX_Miner::set_address(std::string address) {
    std::lock_guard lock(core_->fields_mutex);
    core_->address = std::move(address);
}

// Each getter locks on its own, so sk() followed by vk() can straddle a wallet change and return
// halves of two different pairs.
std::optional<crypto::PrivateKey> VRAX_Miner::sk() const {
    std::lock_guard lock(core_->fields_mutex);
    return core_->sk;
}

std::optional<crypto::PublicKey> VRAX_Miner::vk() const {
    std::lock_guard lock(core_->fields_mutex);
    return core_->vk;
}

bool VRAX_Miner::running() const {
    return core_->running.load();
}

double VRAX_Miner::start_time() const {
    std::lock_guard lock(core_->run_mutex);
    return core_->start_time;
}

void VRAX_Miner::set_log_callback(LogCallback callback) {
    std::lock_guard lock(core_->fields_mutex);
    core_->log_callback = std::move(callback);
}

void VRAX_Miner::set_failure_callback(FailureCallback callback) {
    std::lock_guard lock(core_->fields_mutex);
    core_->failure_callback = std::move(callback);
}

// Decryption and the address check run before the lock is taken, so a slow key derivation does not
// hold up other threads and a failure leaves the slot as it was. The three fields then change
// together.
bool VRAX_Miner::load_wallet(const std::optional<std::string>& address,
                             const std::optional<json::Value>& encrypted,
                             std::string_view passphrase) {
    // A record without an address cannot be used: an empty address means
    // "no wallet" to every caller.
    if (!address || address->empty() || !encrypted) {
        return false;
    }
    try {
        const crypto::PrivateKey key = crypto::decrypt_wallet_key(*encrypted, passphrase);
        crypto::PublicKey pub = key.public_key();
        // An edited address would send every reward and payment meant for
        // this wallet to someone else.
        if (crypto::address_from_vk(pub) != *address) {
            return false;
        }
        std::lock_guard lock(core_->fields_mutex);
        core_->sk = key;
        core_->vk = pub;
        core_->address = *address;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void VRAX_Miner::hold_key(const crypto::PrivateKey& key) {
    crypto::PublicKey pub = key.public_key();
    std::string addr = crypto::address_from_vk(pub);
    std::lock_guard lock(core_->fields_mutex);
    core_->sk = key;
    core_->vk = pub;
    core_->address = std::move(addr);
}

std::pair<std::string, json::Value> VRAX_Miner::adopt_key(const crypto::PrivateKey& key,
                                                          std::string_view passphrase) {
    crypto::PublicKey pub = key.public_key();
    std::string addr = crypto::address_from_vk(pub);
    const auto& raw = key.raw();
    crypto::Bytes raw_bytes(raw.begin(), raw.end());
    // raw_bytes is a further copy of the secret key. The guard stands before the encryption so
    // that its destructor also runs when the encryption throws.
    crypto::CleanseGuard wipe(raw_bytes);
    json::Value enc = crypto::encrypt_private_key(raw_bytes, passphrase);
    std::lock_guard lock(core_->fields_mutex);
    core_->sk = key;
    core_->vk = pub;
    core_->address = addr;
    return {addr, enc};
}

// Nothing is written to disk here; the caller must store the returned address and encrypted key,
// or the key is lost with the miner.
std::pair<std::string, json::Value> VRAX_Miner::create_wallet(std::string_view passphrase) {
    return adopt_key(crypto::generate_keypair().first, passphrase);
}

std::pair<std::string, json::Value> VRAX_Miner::load_from_private_key(
    std::string_view private_key_hex, std::string_view passphrase) {
    try {
        return adopt_key(crypto::PrivateKey::from_hex(private_key_hex), passphrase);
    } catch (const std::exception& e) {
        throw InvalidPrivateKey(e.what());
    }
}

std::optional<json::Integer> VRAX_Miner::get_balance() const {
    return get_balance(nullptr);
}

std::optional<json::Integer> VRAX_Miner::get_balance(std::string* reason) const {
    std::string url;
    std::string addr;
    {
        // Address and URL are copied under one lock so they belong together, and the lock is
        // released before a request that may take up to BALANCE_TIME_LIMIT.
        std::lock_guard lock(core_->fields_mutex);
        url = core_->node_url;
        addr = core_->address;
    }
    auto refuse = [reason](std::string why) -> std::optional<json::Integer> {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return std::nullopt;
    };
    const HttpOutcome out =
        http_get(url, "/api/balance/" + encode_path_segment(addr), BALANCE_TIME_LIMIT);
    if (!out.answer) {
        return refuse(net::describe_failure(url, out));
    }
    if (out.answer->status != 200) {
        return refuse("the node at " + url + " answered " + std::to_string(out.answer->status) +
                      answer_excerpt(out.answer->body));
    }
    const auto body = json::try_parse(out.answer->body);
    if (!body || !body->is_object()) {
        return refuse("the node at " + url + " answered with no balance record");
    }
    const json::Value* balance = body->find("balance");
    // An answer without the member counts as a zero balance, not as a failure.
    if (balance == nullptr) {
        return json::Integer(0);
    }
    if (const json::Integer* i = balance->if_integer()) {
        return *i;
    }
    if (balance->is_double()) {
        const double d = balance->as_double();
        // A whole number written as a double (50.0) is still a balance.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
            return json::Integer(static_cast<std::int64_t>(d));
        }
    }
    return refuse("the node at " + url + " answered a balance that is no whole number");
}

// Outside a run active() is false, so this returns false without sending a request.
bool VRAX_Miner::mine_once() {
    return mine_once_for_run(*core_, core_->current_run.load());
}

// Static and given Core by reference, so a thread that outlives the miner can still finish its
// pass. When the run is no longer active it returns false and leaves reason untouched, which lets
// the loop tell an ended run from a failed request.
bool VRAX_Miner::mine_once_for_run(Core& core, std::uint64_t run, std::string* reason) {
    if (!core.active(run)) {
        return false;
    }
    std::string url;
    json::Object request;
    {
        std::lock_guard lock(core.fields_mutex);
        url = core.node_url;
        request.set("address", core.address);
    }
    // Written as the desktop program writes request bodies: members in order.
    const HttpOutcome out =
        http_post_json(url, "/api/mine", json::to_text(request, json::Style::File), MINE_TIME_LIMIT,
                       &core.canceller);
    auto refuse = [reason](std::string why) {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return false;
    };
    if (!out.answer) {
        return refuse(net::describe_failure(url, out));
    }
    if (out.answer->status != 200) {
        return refuse("the node answered " + std::to_string(out.answer->status) +
                      answer_excerpt(out.answer->body));
    }
    const auto block = json::try_parse(out.answer->body);
    const json::Value* hash = block ? block->find("hash") : nullptr;
    if (hash == nullptr || !hash->is_string() || hash->as_string().empty()) {
        return refuse("the node answered 200 without a block hash");
    }
    std::lock_guard lock(core.run_mutex);
    // A block that arrives after a newer run began belongs to no run's counters.
    if (core.current_run.load() == run) {
        ++core.blocks_mined;
        core.last_block_hash = hash->as_string();
    }
    // True even when the block was not counted; emit then drops the event of the replaced run.
    return true;
}

// One pass is a request, its event, a pause and a stats event, in that order. The loop condition
// is read only between passes, so a stop during a request still leads to one more pause and stats
// event, unless the miner is closing or a newer run has begun.
void VRAX_Miner::_mine_loop(const std::shared_ptr<Core>& core, std::uint64_t run,
                            const EventCallback& callback) {
    {
        std::string addr;
        {
            std::lock_guard lock(core->fields_mutex);
            addr = core->address;
        }
        core->log(
            run, "⛏️ Mining started for address " + std::string(utf8_prefix(addr, 20)) + "...");
    }
    std::int64_t failed = 0;
    while (core->active(run)) {
        std::string reason;
        if (mine_once_for_run(*core, run, &reason)) {
            core->emit(run, [&] { callback(std::string(EVENT_BLOCK_MINED), std::nullopt); });
            // The count is of failures in a row: a mined block resets it, and the log line appears
            // at the 5th, 10th, 15th and so on.
            failed = 0;
        } else {
            ++failed;
            if (!reason.empty()) {
                core->report_failure(run, reason);
            }
            if (failed % 5 == 0) {
                core->log(run, "⏳ Mining attempt #" + std::to_string(failed) + "...");
            }
        }
        {
            std::lock_guard lock(core->run_mutex);
            if (core->current_run.load() == run) {
                // Added for failed passes too: three passes give 3000 whatever the node answered.
                core->total_hashes += HASHES_PER_PASS;
            }
        }
        core->pause(core->timings.pass_pause);
        MiningStats stats;
        {
            // All four values are read under one lock so that they describe the same moment.
            // Should a newer run have reset them already, its number has changed as well, and emit
            // discards this record.
            std::lock_guard lock(core->run_mutex);
            stats.blocks = core->blocks_mined;
            stats.hashes = core->total_hashes;
            stats.uptime = now_seconds() - core->start_time;
            stats.last_hash = core->last_block_hash;
        }
        core->emit(run, [&] { callback(std::string(EVENT_STATS), stats); });
    }
}

void VRAX_Miner::join_finished_threads() {
    std::set<std::uint64_t> live;
    {
        std::lock_guard lock(core_->gate_mutex);
        // Works on a copy because joining under gate_mutex could deadlock with a thread that needs
        // that mutex to finish.
        live = core_->live_runs;
    }
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (live.count(it->first) == 0) {
            it->second.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// A run still going is not stopped first; raising current_run makes its thread stale, and it ends
// after its pass.
void VRAX_Miner::start_mining(EventCallback callback) {
    join_finished_threads();
    std::uint64_t run = 0;
    {
        std::lock_guard lock(core_->run_mutex);
        run = core_->current_run.load() + 1;
        core_->blocks_mined = 0;
        core_->total_hashes = 0;
        core_->start_time = now_seconds();
        // Changed in the same critical section as the counters, so a thread holding run_mutex sees
        // either the old run with its counts or the new run with zeros.
        core_->current_run.store(run);
    }
    // Must come before the thread starts, or its first active() test could fail and end the run at
    // once.
    core_->running = true;
    {
        std::lock_guard lock(core_->gate_mutex);
        // Inserted before the thread is created; otherwise a thread that ended quickly could erase
        // its number first and leave it listed for good.
        core_->live_runs.insert(run);
    }
    threads_.emplace_back(run, std::thread([core = core_, run, cb = std::move(callback)] {
                              _mine_loop(core, run, cb);
                              {
                                  std::lock_guard lock(core->gate_mutex);
                                  core->live_runs.erase(run);
                              }
                              core->gate_cv.notify_all();
                          }));
}

void VRAX_Miner::request_stop() {
    core_->running = false;
}

// A request may last MINE_TIME_LIMIT, 30 s, while the default wait is 2 s, so this can return with
// the thread alive. That thread stays in threads_ until a later start, stop or the destructor
// deals with it.
void VRAX_Miner::stop_mining() {
    core_->running = false;
    if (threads_.empty()) {
        return;
    }
    // The last entry is the newest run; threads of older runs are not waited for.
    const std::uint64_t run = threads_.back().first;
    {
        std::unique_lock lock(core_->gate_mutex);
        core_->gate_cv.wait_for(lock, core_->timings.stop_wait,
                                [&] { return core_->live_runs.count(run) == 0; });
    }
    join_finished_threads();
}

}  // namespace vrax::client
