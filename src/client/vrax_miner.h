// `VRAX_Miner`: the client side of the node API for the wallet and the miner.
//
// It holds the wallet slot (private key, public key, address), the node's base
// URL, asks the node for balances, and while mining runs a background thread
// asks the node again and again to mine a block that pays the address.
//
// Errors: network failures never escape (get_balance gives no value, mine_once
// false); load_wallet gives false; load_from_private_key throws
// InvalidPrivateKey; create_wallet passes on failures of the random source or
// the encryption.
//
// Thread-safety: every operation may be called from any thread, but
// start_mining, stop_mining and the destructor must not run concurrently with
// each other (the application calls them from its GUI thread). Callbacks run
// on the mining thread, one at a time, with no lock held; they must return
// quickly and must not call start_mining, stop_mining or destroy the miner.
#pragma once

#include "crypto/keys.h"
#include "json/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vrax::client {

// The record of every "stats" event; each event carries its own copy.
struct MiningStats {
    std::int64_t blocks = 0;  // blocks mined in the current run
    std::int64_t hashes = 0;  // nominal hash count of the run, 1000 per pass
    double uptime = 0;        // seconds since the run started
    std::string last_hash;    // hash of the last block mined, empty before the first
};

// The failure of load_from_private_key; what() is "Invalid private key: {reason}".
class InvalidPrivateKey : public std::runtime_error {
public:
    explicit InvalidPrivateKey(const std::string& reason)
        : std::runtime_error("Invalid private key: " + reason) {}
};

// The mining loop's pause after each pass and the longest wait of
// stop_mining (and of the destructor) for the mining thread.
struct MinerTimings {
    std::chrono::milliseconds pass_pause{500};
    std::chrono::milliseconds stop_wait{2000};
};

inline constexpr std::string_view EVENT_BLOCK_MINED = "block_mined";
inline constexpr std::string_view EVENT_STATS = "stats";

class VRAX_Miner {
public:
    // Receives "block_mined" (no data) and "stats" (with its record).
    using EventCallback =
        std::function<void(const std::string& event, const std::optional<MiningStats>& data)>;
    using LogCallback = std::function<void(const std::string& line)>;
    // Receives why a mining pass produced no block: the network failure
    // ("cannot connect to {url}: connection refused", "no answer from {url}
    // within 30 s") or the node's answer ("the node answered 400:
    // {"error":...}"), unsanitised.
    using FailureCallback = std::function<void(const std::string& reason)>;

    static constexpr std::chrono::seconds BALANCE_TIME_LIMIT{5};
    static constexpr std::chrono::seconds MINE_TIME_LIMIT{30};
    static constexpr std::chrono::milliseconds PASS_PAUSE = MinerTimings{}.pass_pause;
    static constexpr std::chrono::milliseconds STOP_WAIT = MinerTimings{}.stop_wait;
    static constexpr std::int64_t HASHES_PER_PASS = 1000;

    explicit VRAX_Miner(MinerTimings timings = {});
    // Ends mining: clears `running`, aborts requests in flight and waits until
    // no callback runs; after it returns no callback is called again. A thread
    // still finishing its pass is joined, or left to end on its own with state
    // it co-owns, so nothing it touches is freed under it.
    ~VRAX_Miner();
    VRAX_Miner(const VRAX_Miner&) = delete;
    VRAX_Miner& operator=(const VRAX_Miner&) = delete;

    // Stores url without any trailing "/"; nothing else is checked.
    void set_node(std::string_view url);
    std::string node_url() const;

    // The wallet's address; empty while no wallet is loaded.
    std::string address() const;
    // Mines and asks balances for an address whose key is not held (the
    // command-line miner's --address). Leaves any held key as it is.
    void set_address(std::string address);
    // Copies of the held keys, or none.
    std::optional<crypto::PrivateKey> sk() const;
    std::optional<crypto::PublicKey> vk() const;

    bool running() const;
    // Wall-clock start of the current (or last) run, seconds since the epoch.
    double start_time() const;
    void set_log_callback(LogCallback callback);
    // Called on the mining thread after every failed pass, like the log
    // callback; the desktop program sets none.
    void set_failure_callback(FailureCallback callback);

    // Opens a wallet record: decrypts the key and holds it when `address` is
    // the key's own address. False on every failure (wrong passphrase,
    // damaged or incomplete record, plaintext that is no key, an address that
    // is not the key's); nothing changes then.
    bool load_wallet(const std::optional<std::string>& address,
                     const std::optional<json::Value>& encrypted, std::string_view passphrase);

    // Holds key, its public key and the address derived from it, replacing
    // what the wallet slot held (the wallet service calls it once the wallet
    // file is saved).
    void hold_key(const crypto::PrivateKey& key);

    // A new key pair; gives its address and the encrypted key, and holds both.
    std::pair<std::string, json::Value> create_wallet(std::string_view passphrase);

    // Imports a key from its hex form; the address is derived from it. Throws
    // InvalidPrivateKey and changes nothing on failure.
    std::pair<std::string, json::Value> load_from_private_key(std::string_view private_key_hex,
                                                              std::string_view passphrase);

    // GET {node_url}/api/balance/{address}: the balance, 0 for an answer
    // without "balance", no value for any failure.
    std::optional<json::Integer> get_balance() const;
    // As get_balance, but a failure comes with its reason for a person:
    // "cannot connect to {url}: connection refused", "no answer from {url}
    // within 5 s", "the node at {url} answered 404", ...
    std::optional<json::Integer> get_balance(std::string* reason) const;

    // One mining request for the current run; false when not running or when
    // the node produced no block.
    bool mine_once();

    // Starts a run: resets the counters and start time and starts its thread.
    void start_mining(EventCallback callback);
    // Clears `running` and waits at most the stop wait for the run's thread.
    void stop_mining();
    // Clears `running` without waiting, so the run ends after its current
    // pass; unlike stop_mining it may be called from a callback.
    void request_stop();

private:
    struct Core;

    // The body of a mining thread; `run` is the number of its run.
    static void _mine_loop(const std::shared_ptr<Core>& core, std::uint64_t run,
                           const EventCallback& callback);
    // reason, when given, receives why no block came.
    static bool mine_once_for_run(Core& core, std::uint64_t run, std::string* reason = nullptr);
    void join_finished_threads();
    // Encrypts the key under the passphrase, then puts key and address in the
    // wallet slot; the slot is unchanged when encryption throws.
    std::pair<std::string, json::Value> adopt_key(const crypto::PrivateKey& key,
                                                  std::string_view passphrase);

    std::shared_ptr<Core> core_;
    // Threads of every run not yet joined, with their run numbers. Touched only
    // by start_mining, stop_mining and the destructor.
    std::vector<std::pair<std::uint64_t, std::thread>> threads_;
};

}  // namespace vrax::client
