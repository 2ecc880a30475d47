// Proof-of-work search throughput beside the raw SHA-256 rate over a buffer
// of the same length (the limit a search can reach on one core).
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/sha256.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace vrax;

json::Value block_with(std::size_t payments) {
    json::Array txs = {json::Object{{"sender", "coinbase"},
                                    {"recipient", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
                                    {"amount", 50},
                                    {"timestamp", 1700000000}}};
    for (std::size_t i = 0; i < payments; ++i) {
        txs.push_back(json::Object{{"sender", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
                                   {"recipient", "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4"},
                                   {"amount", 25},
                                   {"timestamp", 1700000000},
                                   {"signature", std::string(128, 'a')}});
    }
    return json::Object{{"index", 1234},
                        {"timestamp", 1700000000},
                        {"transactions", std::move(txs)},
                        {"previous_hash", std::string(64, '0')},
                        {"nonce", 0},
                        {"difficulty", "0000"}};
}

constexpr std::uint64_t kChunk = 1u << 14;  // tries between two stop polls
constexpr int kChunksPerRun = 64;

void search(benchmark::State& state, std::size_t payments, unsigned threads) {
    ledger::NonceTemplate tpl = ledger::NonceTemplate::from_block(block_with(payments));
    for (auto _ : state) {
        std::atomic<int> polls{0};
        // Sixty-four zeros never succeed; the search runs exactly kChunksPerRun chunks.
        auto r = ledger::search_nonce(tpl, 64, threads,
                                      [&] { return polls.fetch_add(1) >= kChunksPerRun; });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kChunksPerRun * static_cast<int64_t>(kChunk));
    state.counters["text_bytes"] = static_cast<double>(tpl.prefix.size() + tpl.suffix.size() + 7);
}

void sha256_limit(benchmark::State& state, std::size_t payments) {
    ledger::NonceTemplate tpl = ledger::NonceTemplate::from_block(block_with(payments));
    std::string text = tpl.prefix + "1234567" + tpl.suffix;  // typical nonce width
    ledger::Sha256 hasher;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher.hash(text.data(), text.size()));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(text.size());
}

const unsigned kAllThreads = std::max(1u, std::thread::hardware_concurrency());

BENCHMARK_CAPTURE(sha256_limit, coinbase_only, 0);
BENCHMARK_CAPTURE(search, coinbase_only_1_thread, 0, 1)->UseRealTime();
BENCHMARK_CAPTURE(search, coinbase_only_all_threads, 0, kAllThreads)->UseRealTime();
BENCHMARK_CAPTURE(sha256_limit, ten_payments, 10);
BENCHMARK_CAPTURE(search, ten_payments_1_thread, 10, 1)->UseRealTime();
BENCHMARK_CAPTURE(search, ten_payments_all_threads, 10, kAllThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
