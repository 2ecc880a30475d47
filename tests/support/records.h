// Builders of ledger records (keys, signed payments, blocks) and of data
// folders, for the unit and end-to-end tests.
#pragma once

#include "crypto/keys.h"
#include "json/file.h"
#include "json/value.h"
#include "json/writer.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vrax::testing {

inline const std::string kZeroHash(64, '0');

// A fixed key, so tests can name its address; n >= 1.
inline crypto::PrivateKey test_key(int n) {
    std::string hex = std::to_string(n);
    return crypto::PrivateKey::from_hex(std::string(64 - hex.size(), '0') + hex);
}

inline std::string address_of(const crypto::PrivateKey& key) {
    return crypto::address_from_vk(key.public_key());
}

inline json::Value genesis_block(std::int64_t timestamp = 1700000000) {
    return json::Object{{"index", 0},
                        {"timestamp", timestamp},
                        {"transactions", json::Array{}},
                        {"previous_hash", kZeroHash},
                        {"nonce", 0},
                        {"hash", kZeroHash},
                        {"difficulty", "0000"}};
}

inline json::Value coinbase_tx(const std::string& to, std::int64_t timestamp) {
    return json::Object{
        {"sender", "coinbase"}, {"recipient", to}, {"amount", 50}, {"timestamp", timestamp}};
}

inline json::Value signed_payment(const crypto::PrivateKey& key, const std::string& to,
                                  std::int64_t amount, std::int64_t timestamp) {
    const std::string from = address_of(key);
    return json::Object{{"sender", from},
                        {"recipient", to},
                        {"amount", amount},
                        {"timestamp", timestamp},
                        {"signature", crypto::sign_message(key, crypto::signing_message(
                                                                    from, to, amount, timestamp))}};
}

// A block as the chain file holds it; the hash is not a proof of work, which
// loading never checks.
inline json::Value plain_block(std::int64_t index, std::int64_t timestamp, json::Array txs,
                               std::string difficulty = "0000") {
    std::string hash = std::to_string(index);
    hash = std::string(64 - hash.size(), 'a') + hash;
    return json::Object{{"index", index},
                        {"timestamp", timestamp},
                        {"transactions", std::move(txs)},
                        {"previous_hash", kZeroHash},
                        {"nonce", 0},
                        {"difficulty", std::move(difficulty)},
                        {"hash", hash}};
}

// Writes chain.json (and mempool.json) into dir as the ledger writes them.
inline void write_ledger_files(const std::filesystem::path& dir, const json::Array& chain,
                               const json::Array& mempool = {}) {
    std::filesystem::create_directories(dir);
    json::replace_file_atomically(dir / "chain.json",
                                  json::to_text(json::Value(chain), json::Style::File));
    json::replace_file_atomically(dir / "mempool.json",
                                  json::to_text(json::Value(mempool), json::Style::File));
}

}  // namespace vrax::testing
