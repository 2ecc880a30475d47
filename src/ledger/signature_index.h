// Which transaction signatures a ledger holds, under the "same signature" rule:
// two signature texts are the same when they are equal, or when both are 128
// hex digits (either letter case) with the same r and with s values that are
// equal or add up to the group order n of secp256k1.
#pragma once

#include "json/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vrax::ledger {

// The plain rule, comparing two signature texts.
bool same_signature(std::string_view a, std::string_view b);

// A key equal for exactly the signatures that count as the same: r and
// min(s, n - s) for 128-hex texts (s itself when s > n), the text otherwise.
std::string signature_key(std::string_view signature);

// A multiset of signature keys. Not synchronised: the ledger guards it with
// chain_lock.
class SignatureIndex {
public:
    // The transaction's "signature" when it is a text and its "sender" is not
    // "coinbase"; nullptr otherwise (such transactions take no part in the
    // rule, whatever members they carry).
    static const std::string* signature_of(const json::Value& tx);

    void clear() { counts_.clear(); }
    // Adds / removes the signature of tx, if it has one.
    void add(const json::Value& tx);
    void remove(const json::Value& tx);
    bool contains(std::string_view signature) const;
    bool contains_key(const std::string& key) const { return counts_.count(key) != 0; }
    // How many held signatures have this key.
    std::size_t count_key(const std::string& key) const {
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace vrax::ledger
