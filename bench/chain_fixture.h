// The benchmarks' 10,000-block chain: ten signed payments a block from sixteen
// keys, every block at "00". Generated once (about 100,000 signatures and
// 10,000 proofs of work) and kept in the temporary folder for later runs.
#pragma once

#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/blockchain.h"
#include "ledger/chain_check.h"
#include "support/records.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vrax::bench {

inline constexpr int kBlocks = 10000;  // after the genesis block
inline constexpr int kPayments = 10;

// A block at "00" on top of `previous`, with its proof of work.
inline json::Value block_on(const json::Value& previous, json::Array txs, std::int64_t timestamp,
                            unsigned threads) {
    json::Value block =
        json::Object{{"index", previous.find("index")->as_integer() + json::Integer(1)},
                     {"timestamp", timestamp},
                     {"transactions", std::move(txs)},
                     {"previous_hash", *previous.find("hash")},
                     {"nonce", 0},
                     {"difficulty", "00"}};
    auto found = ledger::search_nonce(ledger::NonceTemplate::from_block(block), 2, threads,
                                      [] { return false; });
    block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
    block.as_object().set("hash", ledger::to_hex(found->digest));
    return block;
}

// The cached chain, its text and blocks.
struct Loaded {
    std::filesystem::path file;
    std::string text;
    json::Array chain;
};

inline json::Array generate_chain(unsigned threads) {
    std::vector<crypto::PrivateKey> keys;
    std::vector<std::string> addresses;
    for (int k = 1; k <= 16; ++k) {
        keys.push_back(testing::test_key(k));
        addresses.push_back(testing::address_of(keys.back()));
    }
    // Signing dominates; every payment is distinct, so no signature repeats.
    std::vector<json::Value> payments(static_cast<std::size_t>(kBlocks) * kPayments);
    auto sign_part = [&](unsigned part) {
        for (std::size_t i = part; i < payments.size(); i += threads) {
            const std::size_t k = i % keys.size();
            payments[i] = testing::signed_payment(keys[k], addresses[(k + 1) % keys.size()],
                                                  static_cast<std::int64_t>(1 + i % 1000),
                                                  1700000000 + static_cast<std::int64_t>(i));
        }
    };
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back(sign_part, t);
        }
    }
    json::Array chain{ledger::make_genesis_block(1700000000)};
    for (int b = 1; b <= kBlocks; ++b) {
        json::Array txs{testing::coinbase_tx(addresses[b % keys.size()], 1700000000 + b)};
        for (int p = 0; p < kPayments; ++p) {
            txs.push_back(std::move(payments[static_cast<std::size_t>(b - 1) * kPayments + p]));
        }
        chain.push_back(block_on(chain.back(), std::move(txs), 1700000000 + b, threads));
    }
    return chain;
}

// The cached chain file, made when missing or not the expected chain.
inline std::filesystem::path chain_file(unsigned threads) {
    const auto path = std::filesystem::temp_directory_path() / "vrax-sync-bench-10000x10.json";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto cached = json::try_parse(json::read_file(path));
        if (cached && cached->is_array() && cached->as_array().size() == kBlocks + 1 &&
            ledger::check_chain(cached->as_array(), threads).ok) {
            return path;
        }
    }
    std::printf("generating the chain (once; kept as %s)...\n", path.c_str());
    auto start = std::chrono::steady_clock::now();
    json::Array chain = generate_chain(threads);
    json::replace_file_atomically(path, json::to_text(chain, json::Style::File));
    std::printf("  %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return path;
}

// chain_file(), read and parsed.
inline Loaded load_chain(unsigned threads) {
    Loaded l;
    l.file = chain_file(threads);
    l.text = json::read_file(l.file);
    l.chain = json::parse(l.text).as_array();
    return l;
}

}  // namespace vrax::bench
