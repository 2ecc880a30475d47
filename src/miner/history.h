// The transaction history of one address, built from the node's chain.
//
// Shared by the desktop's Transactions tab and the command-line wallet so both
// write the same text. Thread-safe: no shared state.
#pragma once

#include "json/value.h"

#include <chrono>
#include <string>
#include <string_view>

namespace vrax::miner {

inline constexpr std::chrono::seconds CHAIN_TIME_LIMIT{10};

// The entries of every chain transaction that address sent or received, newest
// block first (stable within a block), two lines and a blank line each; or
// "No transactions found for this address." Throws std::runtime_error naming
// the problem when the chain or one of its records has an unexpected shape.
std::string format_history(const json::Value& chain, const std::string& address);

// A block timestamp as shown: UTC "%Y-%m-%d %H:%M:%S"; "N/A" when missing or
// 0; the value itself as text when it cannot be written as a date.
std::string format_block_time(const json::Value* timestamp);

struct HistoryText {
    bool ok = false;   // false: one of the failure texts below
    std::string text;  // the history, or "No wallet loaded.", "Failed to fetch
                       // chain." or "Error: {reason}"
};

// GETs {node_url}/api/chain (10 s for the whole answer, at most
// net::kMaxChainAnswerBytes) and writes the history of address.
HistoryText fetch_history(std::string_view node_url, const std::string& address);

}  // namespace vrax::miner
