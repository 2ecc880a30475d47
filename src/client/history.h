// The transaction history of one address, built from the node's chain.
//
// Shared by the desktop's Transactions tab and the command-line wallet so both
// write the same text. Thread-safe: no shared state.
#pragma once

#include "json/value.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::client {

inline constexpr std::chrono::seconds CHAIN_TIME_LIMIT{10};

// One transaction of the address as the history shows it, every field already
// written as text.
struct HistoryEntry {
    std::string block;      // the block's "index", "?" when it has none
    std::string time;       // the block's time (format_block_time)
    std::string direction;  // "⛏️ Coinbase", "⬅️ Sent" or "➡️ Received"
    std::string amount;     // "amount" as written in the record, "0" when missing
    std::string detail;     // "→ {recipient}", "to {recipient}" or "from {sender}"
    std::string sender;     // "unknown" when missing
    std::string recipient;  // "unknown" when missing
};

// Every chain transaction that address sent or received, newest block first
// and in block order within a block (so a block's coinbase comes first).
// Throws std::runtime_error naming the problem when the chain or one of its
// records has an unexpected shape.
std::vector<HistoryEntry> history_entries(const json::Value& chain, const std::string& address);

// "[Block {block}] {time}\n  {direction} {amount} VRAX {detail}\n\n".
std::string format_history_entry(const HistoryEntry& entry);

// The entries of every chain transaction that address sent or received, newest
// block first (stable within a block), two lines and a blank line each; or
// "No transactions found for this address." Throws std::runtime_error naming
// the problem when the chain or one of its records has an unexpected shape.
std::string format_history(const json::Value& chain, const std::string& address);

// The entries as format_history writes them.
std::string format_entries(const std::vector<HistoryEntry>& entries);

// A block timestamp as shown: UTC "%Y-%m-%d %H:%M:%S"; "N/A" when missing or
// 0; the value itself as text when it cannot be written as a date.
std::string format_block_time(const json::Value* timestamp);

struct HistoryText {
    bool ok = false;   // false: one of the failure texts below
    std::string text;  // the history, or "No wallet loaded.", "Failed to fetch
                       // chain." or "Error: {reason}"
};

// The history of address in the chain's JSON text, or "Error: {reason}" when
// the text is not JSON or not a chain; the same verdict and text as
// format_history on the parsed text, with far less memory for a long chain.
HistoryText history_from_chain_text(std::string_view text, const std::string& address);

// The number of blocks in a chain answer: the length of its JSON array, or
// nullopt when the text is no JSON array (or one whose blocks are made of
// far more values than their bytes suggest). Holds one block's tree at a time.
std::optional<std::size_t> count_blocks(std::string_view text);

// The history of address from the node: its entries from
// "/api/history/<address>", page by page; from a node without that route
// (404), from "/api/chain" (at most net::kMaxChainAnswerBytes). 10 s for
// every request together. The same text either way.
HistoryText fetch_history(std::string_view node_url, const std::string& address);

// What a node says of its chain's length.
struct BlockCount {
    bool answered = false;              // false: no answer (the failure is not kept)
    int status = 0;                     // of the answer that decided
    std::optional<std::size_t> blocks;  // with status 200: the count, unless unreadable
};

// The number of blocks from "/api/tip" (its index plus one); from a node
// without that route (404), the length of "/api/chain" (count_blocks). `limit`
// covers both requests. Never throws except bad_alloc.
BlockCount fetch_block_count(std::string_view node_url, std::chrono::seconds limit);

}  // namespace vrax::client
