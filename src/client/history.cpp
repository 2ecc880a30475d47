#include "client/history.h"

#include "client/http_client.h"
#include "json/array_stream.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vrax::client {
namespace {

// A value as it reads in text: a text without quotes, anything else as JSON.
std::string as_text(const json::Value& v) {
    if (const std::string* s = v.if_string()) {
        return *s;
    }
    return json::to_text(v, json::Style::Compact);
}

std::string text_or(const json::Value* v, std::string_view fallback) {
    return v == nullptr ? std::string(fallback) : as_text(*v);
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

// Seconds of 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr long long kMinTime = -62135596800LL;
constexpr long long kMaxTime = 253402300799LL;

}  // namespace

std::string format_block_time(const json::Value* ts) {
    if (ts == nullptr || ts->is_null()) {
        return "N/A";
    }
    std::optional<long long> secs;
    if (const json::Integer* i = ts->if_integer()) {
        if (i->sign() == 0) {
            return "N/A";
        }
        if (auto v = i->to_int64()) {
            secs = *v;
        }
    } else if (ts->is_double()) {
        const double d = ts->as_double();
        if (d == 0) {
            return "N/A";
        }
        if (std::isfinite(d) && d >= static_cast<double>(kMinTime) &&
            d < static_cast<double>(kMaxTime) + 1) {
            secs = static_cast<long long>(std::floor(d));
        }
    }
    if (!secs || *secs < kMinTime || *secs > kMaxTime) {
        return as_text(*ts);
    }
    long long days = *secs / 86400;
    long long rem = *secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, rem / 3600,
                  (rem % 3600) / 60, rem % 60);
    return buf;
}

namespace {

// One entry with its block's place in the order.
struct Ranked {
    double sort_key = 0;
    HistoryEntry entry;
};

// Appends the block's transactions that address sent or received. Throws
// std::runtime_error naming the problem for a record of an unexpected shape.
void collect_block(const json::Value& block, const std::string& address, std::vector<Ranked>& out) {
    if (!block.is_object()) {
        throw std::runtime_error("a block is not a JSON object");
    }
    const json::Value* txs = block.find("transactions");
    if (txs == nullptr) {
        return;
    }
    if (!txs->is_array()) {
        throw std::runtime_error("a block's transactions are not a JSON array");
    }
    for (const json::Value& tx : txs->as_array()) {
        if (!tx.is_object()) {
            throw std::runtime_error("a transaction is not a JSON object");
        }
        const json::Value* sender = tx.find("sender");
        const json::Value* recipient = tx.find("recipient");
        const bool mine =
            (sender != nullptr && sender->is_string() && sender->as_string() == address) ||
            (recipient != nullptr && recipient->is_string() && recipient->as_string() == address);
        if (!mine) {
            continue;
        }
        Ranked r;
        const json::Value* index = block.find("index");
        if (index != nullptr) {
            if (const json::Integer* i = index->if_integer()) {
                r.sort_key = i->to_double();
            } else if (index->is_double()) {
                r.sort_key = index->as_double();
            } else {
                throw std::runtime_error("a block index is not a number");
            }
        }
        HistoryEntry& h = r.entry;
        h.block = text_or(index, "?");
        h.time = format_block_time(block.find("timestamp"));
        h.sender = text_or(sender, "unknown");
        h.recipient = text_or(recipient, "unknown");
        h.amount = text_or(tx.find("amount"), "0");
        if (h.sender == "coinbase") {
            h.direction = "⛏️ Coinbase";
            h.detail = "→ " + h.recipient;
        } else if (sender != nullptr && sender->is_string() && h.sender == address) {
            h.direction = "⬅️ Sent";
            h.detail = "to " + h.recipient;
        } else {
            h.direction = "➡️ Received";
            h.detail = "from " + h.sender;
        }
        out.push_back(std::move(r));
    }
}

// Newest block first; stable, so a block keeps its own order.
std::vector<HistoryEntry> in_history_order(std::vector<Ranked> found) {
    std::stable_sort(found.begin(), found.end(),
                     [](const Ranked& a, const Ranked& b) { return a.sort_key > b.sort_key; });
    std::vector<HistoryEntry> entries;
    entries.reserve(found.size());
    for (Ranked& r : found) {
        entries.push_back(std::move(r.entry));
    }
    return entries;
}

}  // namespace

std::vector<HistoryEntry> history_entries(const json::Value& chain, const std::string& address) {
    const json::Array* blocks = chain.if_array();
    if (blocks == nullptr) {
        throw std::runtime_error("the chain is not a JSON array");
    }
    std::vector<Ranked> found;
    for (const json::Value& block : *blocks) {
        collect_block(block, address, found);
    }
    return in_history_order(std::move(found));
}

std::string format_history_entry(const HistoryEntry& e) {
    return "[Block " + e.block + "] " + e.time + "\n  " + e.direction + " " + e.amount + " VRAX " +
           e.detail + "\n\n";
}

std::string format_history(const json::Value& chain, const std::string& address) {
    return format_entries(history_entries(chain, address));
}

std::string format_entries(const std::vector<HistoryEntry>& entries) {
    if (entries.empty()) {
        return "No transactions found for this address.";
    }
    std::string out;
    for (const HistoryEntry& e : entries) {
        out += format_history_entry(e);
    }
    return out;
}

namespace {

// Entries asked for per page of "/api/history/", and the most one page may weigh
// (the node stops a page near 1 MiB, after an entry that may itself be as
// large as a request body).
constexpr std::size_t kHistoryPageEntries = 1000;
constexpr std::size_t kMaxHistoryPageBytes = 8 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Whole seconds left until the deadline, at least one.
std::chrono::seconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    return std::max(left, std::chrono::seconds(1));
}

HistoryText history_from_chain(std::string_view node_url, const std::string& address,
                               std::chrono::seconds limit) {
    const HttpOutcome out =
        http_get(node_url, "/api/chain", limit, nullptr, net::kMaxChainAnswerBytes);
    if (!out.answer) {
        return {false, "Error: " + net::describe_failure(node_url, out)};
    }
    if (out.answer->status != 200) {
        return {false, "Failed to fetch chain."};
    }
    return history_from_chain_text(out.answer->body, address);
}

}  // namespace

HistoryText fetch_history(std::string_view node_url, const std::string& address) {
    if (address.empty()) {
        return {false, "No wallet loaded."};
    }
    // The node's address index answers the entries page by page; a node
    // without that route (404) is read whole from "/api/chain". One time
    // limit covers every request.
    const Clock::time_point deadline = Clock::now() + CHAIN_TIME_LIMIT;
    std::vector<Ranked> found;
    std::string after;
    for (bool first = true;; first = false) {
        if (!first && Clock::now() >= deadline) {
            return {false, "Error: no answer from " + std::string(node_url) + " within " +
                               std::to_string(CHAIN_TIME_LIMIT.count()) + " s"};
        }
        const std::string path = "/api/history/" + encode_path_segment(address) +
                                 "?limit=" + std::to_string(kHistoryPageEntries) +
                                 (after.empty() ? "" : "&after=" + after);
        const HttpOutcome out =
            http_get(node_url, path, left_until(deadline), nullptr, kMaxHistoryPageBytes);
        if (!out.answer) {
            return {false, "Error: " + net::describe_failure(node_url, out)};
        }
        if (first && out.answer->status == 404) {
            return history_from_chain(node_url, address, left_until(deadline));
        }
        if (out.answer->status != 200) {
            return {false, "Failed to fetch chain."};
        }
        try {
            const json::Value page = json::parse(out.answer->body);
            const json::Value* entries = page.find("entries");
            const json::Value* next = page.find("next");
            if (entries == nullptr || !entries->is_array() || next == nullptr ||
                !(next->is_null() || next->is_string())) {
                return {false, "Error: the node's history answer has an unexpected shape"};
            }
            for (const json::Value& e : entries->as_array()) {
                const json::Value* tx = e.find("tx");
                if (tx == nullptr) {
                    return {false, "Error: the node's history answer has an unexpected shape"};
                }
                // The entry as a block of its own: its index and time, and the
                // one transaction, give the same text as the whole chain does.
                json::Object block;
                if (const json::Value* index = e.find("block"); index && !index->is_null()) {
                    block.append_unique("index", *index);
                }
                if (const json::Value* time = e.find("time"); time && !time->is_null()) {
                    block.append_unique("timestamp", *time);
                }
                block.append_unique("transactions", json::Array{*tx});
                collect_block(json::Value(std::move(block)), address, found);
            }
            if (next->is_null()) {
                break;
            }
            if (next->as_string() == after) {
                return {false, "Error: the node's history answer does not move on"};
            }
            after = next->as_string();
        } catch (const std::exception& e) {
            return {false, std::string("Error: ") + e.what()};
        }
    }
    return {true, format_entries(in_history_order(std::move(found)))};
}

BlockCount fetch_block_count(std::string_view node_url, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    BlockCount count;
    const HttpOutcome tip = http_get(node_url, "/api/tip", limit, nullptr);
    if (!tip.answer) {
        return count;
    }
    count.answered = true;
    count.status = tip.answer->status;
    if (tip.answer->status == 200) {
        const std::optional<json::Value> v = json::try_parse(tip.answer->body);
        const json::Value* index = v ? v->find("index") : nullptr;
        if (index != nullptr && index->is_integer() && index->as_integer().sign() >= 0) {
            if (auto i = index->as_integer().to_int64()) {
                count.blocks = static_cast<std::size_t>(*i) + 1;
            }
        }
        return count;
    }
    if (tip.answer->status != 404) {
        return count;
    }
    // A node without "/api/tip": its whole chain, counted block by block.
    const HttpOutcome chain = http_get(node_url, "/api/chain", left_until(deadline), nullptr,
                                       net::kMaxChainAnswerBytes);
    count = BlockCount{};
    if (!chain.answer) {
        return count;
    }
    count.answered = true;
    count.status = chain.answer->status;
    if (chain.answer->status == 200) {
        count.blocks = count_blocks(chain.answer->body);
    }
    return count;
}

HistoryText history_from_chain_text(std::string_view text, const std::string& address) {
    // A chain answer is tens of megabytes for a long chain. Reading it block
    // by block keeps only one block's tree at a time instead of the whole
    // chain's; a text this cannot frame, or a block that does not parse, is
    // read whole for the exact verdict, unless it is made of so many values
    // for its size that its tree would take many times its bytes.
    try {
        json::ArrayStream stream({.min_bytes_per_value = json::kMinRecordBytesPerValue});
        std::vector<Ranked> found;
        std::optional<std::string> shape_error;  // the first, in chain order
        bool framed = stream.feed(text, [&](std::string_view element) {
            const auto block = json::try_parse(element);
            if (!block) {
                return false;  // a later block that is not JSON decides the verdict
            }
            if (!shape_error) {
                try {
                    collect_block(*block, address, found);
                } catch (const std::runtime_error& e) {
                    shape_error = e.what();
                }
            }
            return true;
        });
        framed = framed && stream.finish();
        if (framed && shape_error) {
            return {false, "Error: " + *shape_error};
        }
        if (framed) {
            return {true, format_entries(in_history_order(std::move(found)))};
        }
        if (json::too_dense(text, json::kMinRecordBytesPerValue)) {
            return {false, "Error: the chain answer holds too many values for its size"};
        }
        std::string error;
        const auto chain = json::try_parse(text, &error);
        if (!chain) {
            return {false, "Error: the chain is not JSON: " + error};
        }
        return {true, format_history(*chain, address)};
    } catch (const std::exception& e) {
        return {false, std::string("Error: ") + e.what()};
    }
}

std::optional<std::size_t> count_blocks(std::string_view text) {
    json::ArrayStream stream({.min_bytes_per_value = json::kMinRecordBytesPerValue});
    // Each block is parsed, so a text that is no JSON counts nothing, and
    // then dropped, so only one block's tree is held at a time.
    const bool framed = stream.feed(
        text, [](std::string_view element) { return json::try_parse(element).has_value(); });
    if (!framed || !stream.finish()) {
        return std::nullopt;
    }
    return stream.elements();
}

}  // namespace vrax::client
