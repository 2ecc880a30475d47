/*
 * Takes a payment from typed text to the node's reply. check_send_input turns the two input fields
 * into a SendRequest or a message, build_transaction signs that request into a JSON record, and
 * post_transaction submits the record and words the result. The request is passed along again when
 * posting because the success message is written from it, not from the record.
 */
#include "client/payment.h"

#include "json/writer.h"
#include "client/http_client.h"
#include "client/text_util.h"

#include <algorithm>

namespace vrax::client {

std::optional<json::Integer> parse_amount(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only one sign has been removed by now, so "+-5" fails here, as does a sign with nothing
    // after it.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // A plus sign is dropped and a minus put back: "+12" is converted as "12", "-12" as "-12".
    return json::Integer::from_decimal((negative ? "-" : "") + std::string(text));
}

std::variant<SendRequest, std::string> check_send_input(std::string_view recipient,
                                                        std::string_view amount) {
    recipient = trim(recipient);
    amount = trim(amount);
    // Tested after trimming, so a field of nothing but white space counts as empty.
    if (recipient.empty() || amount.empty()) {
        return std::string("Enter recipient and amount");
    }
    auto value = parse_amount(amount);
    if (!value) {
        return std::string("Amount must be a number");
    }
    // "0" and "-5" are well-formed numbers, so they pass parse_amount and are turned down here
    // with a message of their own.
    if (value->sign() <= 0) {
        return std::string("Amount must be positive");
    }
    return SendRequest{std::string(recipient), *value};
}

std::optional<std::string> refuse_non_address(std::string_view recipient) {
    if (crypto::is_address(recipient)) {
        return std::nullopt;
    }
    return "'" + printable(recipient) + "' is not an address (Base58Check with version byte 0)";
}

json::Value build_transaction(const std::string& sender, const SendRequest& request,
                              std::int64_t timestamp, const crypto::PrivateKey& sk) {
    // The signature covers amount and time as decimal text while the record stores them as
    // integers. Both forms come from the same values; changing one without the other would make
    // the signature disagree with the record.
    const std::string amount = request.amount.to_string();
    const std::string time = std::to_string(timestamp);
    json::Object tx;
    tx.append_unique("sender", sender);
    tx.append_unique("recipient", request.recipient);
    tx.append_unique("amount", request.amount);
    tx.append_unique("timestamp", json::Integer(timestamp));
    tx.append_unique(
        "signature",
        crypto::sign_message(sk, crypto::signing_message(sender, request.recipient, amount, time)));
    return tx;
}

SendOutcome post_transaction(std::string_view node_url, const json::Value& tx,
                             const SendRequest& request) {
    // Members in the order built, as the desktop program posts them.
    const HttpOutcome out = http_post_json(
        node_url, "/api/transaction", json::to_text(tx, json::Style::File), TRANSACTION_TIME_LIMIT);
    if (!out.answer) {
        // In these four cases the request may already have reached the node, so the caller must
        // not take the failure as proof that nothing was paid. Other failures leave the flag
        // false.
        const bool sent =
            out.failure == net::Failure::Deadline || out.failure == net::Failure::Broken ||
            out.failure == net::Failure::TooLarge || out.failure == net::Failure::Compressed;
        return {false, "Network error: " + net::describe_failure(node_url, out), sent};
    }
    // The node did answer, so maybe_delivered keeps its default of false and the body is shown as
    // the reason.
    if (out.answer->status != 200) {
        return {false, "Transaction failed: " + out.answer->body};
    }
    return {true, "✅ Sent " + request.amount.to_string() + " VRAX to " +
                      std::string(utf8_prefix(request.recipient, 20)) + "..."};
}

}  // namespace vrax::client
