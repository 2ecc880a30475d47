// Helpers for ledger tests: chain files written directly, blocks made valid
// by a real proof-of-work search, signed payments.
#pragma once

#include "crypto/keys.h"
#include "json/file.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/blockchain.h"
#include "support/records.h"
#include "support/temp_dir.h"

#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace vrax::ledger::testing {

inline const std::string& kZeros = vrax::testing::kZeroHash;

inline json::Value genesis(std::int64_t timestamp = 1700000000) {
    return vrax::testing::genesis_block(timestamp);
}

inline json::Value coinbase(const std::string& to, json::Value amount = 50,
                            std::int64_t timestamp = 1700000000) {
    return json::Object{{"sender", "coinbase"},
                        {"recipient", to},
                        {"amount", std::move(amount)},
                        {"timestamp", json::Integer(timestamp)}};
}

// A block on top of `prev` with a real proof of work at `difficulty`.
inline json::Value mined_on(const json::Value& prev, json::Array txs,
                            const std::string& difficulty = "00",
                            std::int64_t timestamp = 1700000000) {
    json::Object b{{"index", prev.find("index")->as_integer() + json::Integer(1)},
                   {"timestamp", json::Integer(timestamp)},
                   {"transactions", std::move(txs)},
                   {"previous_hash", *prev.find("hash")},
                   {"nonce", 0},
                   {"difficulty", difficulty}};
    json::Value block = std::move(b);
    auto found =
        search_nonce(NonceTemplate::from_block(block), difficulty.size(), 1, [] { return false; });
    block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
    block.as_object().set("hash", to_hex(found->digest));
    return block;
}

inline void write_chain(const std::filesystem::path& dir, const json::Array& chain) {
    json::replace_file_atomically(dir / "chain.json", json::to_text(chain, json::Style::File));
}

inline void write_mempool(const std::filesystem::path& dir, const json::Array& mempool) {
    json::replace_file_atomically(dir / "mempool.json", json::to_text(mempool, json::Style::File));
}

// A chain of the genesis block and one mined block at difficulty "00", so
// that mining on it is quick.
inline json::Array quick_chain() {
    json::Value g = genesis();
    json::Value b1 = mined_on(g, {coinbase("1Someone")});
    return {g, b1};
}

struct Wallet {
    crypto::PrivateKey sk;
    std::string address;
};

inline Wallet new_wallet() {
    auto [sk, vk] = crypto::generate_keypair();
    std::string addr = crypto::address_from_vk(vk);
    return {sk, addr};
}

inline json::Value payment(const Wallet& from, const std::string& to, std::int64_t amount,
                           std::int64_t timestamp = 1700000100) {
    std::string sig =
        crypto::sign_message(from.sk, crypto::signing_message(from.address, to, amount, timestamp));
    return json::Object{{"sender", from.address},
                        {"recipient", to},
                        {"amount", json::Integer(amount)},
                        {"timestamp", json::Integer(timestamp)},
                        {"signature", sig}};
}

// The signature with s replaced by n - s: it verifies as well.
inline std::string mirror(const std::string& sig) {
    json::BigInt n("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    json::BigInt s("0x" + sig.substr(64));
    std::ostringstream out;
    out << std::hex << std::setw(64) << std::setfill('0') << json::BigInt(n - s);
    return sig.substr(0, 64) + out.str();
}

// The payment with its signature mirrored: another text, the same payment to
// the same-signature rule.
inline json::Value mirrored(json::Value tx) {
    tx.as_object().set("signature", mirror(tx.find("signature")->as_string()));
    return tx;
}

// `count` blocks at `difficulty` on `prev`, each with a coinbase; block i
// (from 0) also carries payments[i] when given.
inline json::Array blocks_on(const json::Value& prev, std::size_t count,
                             const std::map<std::size_t, json::Array>& payments = {},
                             const std::string& difficulty = "00") {
    json::Array blocks;
    for (std::size_t i = 0; i < count; ++i) {
        json::Array txs{coinbase("1Miner")};
        if (auto it = payments.find(i); it != payments.end()) {
            txs.insert(txs.end(), it->second.begin(), it->second.end());
        }
        blocks.push_back(
            mined_on(blocks.empty() ? prev : blocks.back(), std::move(txs), difficulty));
    }
    return blocks;
}

}  // namespace vrax::ledger::testing
