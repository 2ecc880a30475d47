// Taking over another node's chain, checked first: the one sync used by the
// node daemon and the desktop program.
//
// Logs nothing; the caller shows `error` and `warnings`. Thread-safe as far
// as the ledger is; meant for a ledger whose server is not answering yet.
#pragma once

#include "ledger/blockchain.h"
#include "net/http_client.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vrax::node {

struct SyncOptions {
    bool only_if_more_work = false;            // keep a local chain with at least as much work
    unsigned threads = 0;                      // for verifying signatures; 0: one per core
    std::chrono::milliseconds timeout{15000};  // for the whole download
    // Called on the syncing thread with the number of blocks received so far,
    // after each block; false ends the download, and the sync fails with
    // "the download was cancelled".
    std::function<bool(std::size_t blocks)> on_block{};
    // Lets another thread end the download at once (the same failure).
    net::RequestCanceller* canceller = nullptr;
};

struct SyncResult {
    enum class Outcome { adopted, kept, http_error, failed } outcome = Outcome::failed;
    int status = 0;                     // HTTP status when an answer arrived
    std::size_t blocks = 0;             // blocks downloaded that passed the quick rules
                                        // (the whole chain unless it failed)
    std::string error;                  // failed: what went wrong, to follow "Sync error: ";
                                        // http_error: the status; kept: why
    std::vector<std::string> warnings;  // whole lines to log, each beginning "⚠️ "
    std::optional<std::filesystem::path> backup;  // where the replaced chain file was kept
};

// GETs "{base_url}/api/chain" (bounded by the chain-sized cap and `timeout`,
// read block by block), checks it as it arrives (the quick rules per block,
// every signature a batch at a time on all cores: ledger::ChainChecker) and
// writes each checked batch to a staged file beside chain.json, so memory
// holds one batch, never a whole chain. Unless only_if_more_work keeps the
// local chain, the staged file takes the chain file's place
// (bc.adopt_staged), which reloads the ledger and drops from the mempool
// what the new chain carries. A downloaded chain that
// does not extend the local one first gets the local chain file copied beside
// it as "chain.json.{UTC yyyymmddThhmmssZ}.replaced". Anything short of
// adopted leaves the chain file and the ledger as they were, except a failure
// inside replace_chain (see there). Never throws except bad_alloc.
SyncResult sync_chain_from(ledger::Blockchain& bc, const std::string& base_url,
                           const SyncOptions& options = {});

}  // namespace vrax::node
