// A payment: the checks made before any key is needed, the signed record and
// its submission to the node. Shared by the desktop's Wallet tab and the
// command-line wallet. Thread-safe: no shared state.
#pragma once

#include "crypto/keys.h"
#include "json/value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vrax::client {

inline constexpr std::chrono::seconds TRANSACTION_TIME_LIMIT{10};

// A whole number in base 10: an optional sign, then decimal digits (leading
// zeros allowed). nullopt for anything else ("2.5", "abc", "", "+").
std::optional<json::Integer> parse_amount(std::string_view text);

struct SendRequest {
    std::string recipient;  // trimmed
    json::Integer amount;   // > 0
};

// The key-less checks of a payment, in order, each with its message:
// "Enter recipient and amount", "Amount must be a number", "Amount must be positive".
std::variant<SendRequest, std::string> check_send_input(std::string_view recipient,
                                                        std::string_view amount);

// The check a recipient passes before vrax-cli sends to it or a payment link
// names it: an address (Base58Check, version byte 0). nullopt when it is one,
// else "'{recipient}' is not an address (Base58Check with version byte 0)",
// with the recipient made printable.
std::optional<std::string> refuse_non_address(std::string_view recipient);

// {"sender", "recipient", "amount", "timestamp", "signature"} in that order,
// signed over its signing message with sk.
json::Value build_transaction(const std::string& sender, const SendRequest& request,
                              std::int64_t timestamp, const crypto::PrivateKey& sk);

struct SendOutcome {
    bool ok = false;
    // "✅ Sent {amount} VRAX to {recipient20}...", "Transaction failed: {body}"
    // or "Network error: {reason}", the reason naming the node's URL.
    std::string message;
    // The payment was sent but its answer was lost (no answer in time, the
    // connection broke, an unusable answer): the node may hold it all the same.
    bool maybe_delivered = false;
};

// POSTs tx to {node_url}/api/transaction with a 10-second limit for the whole
// exchange.
SendOutcome post_transaction(std::string_view node_url, const json::Value& tx,
                             const SendRequest& request);

}  // namespace vrax::client
