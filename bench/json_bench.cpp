// Throughput of the JSON reader and writers on a realistic chain file:
// 10,000 blocks of 10 signed transactions each.
#include "json/reader.h"
#include "json/writer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

using vrax::json::Array;
using vrax::json::Object;
using vrax::json::Style;
using vrax::json::Value;

std::string random_text(std::mt19937_64& rng, std::string_view alphabet, std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        s.push_back(alphabet[rng() % alphabet.size()]);
    }
    return s;
}

std::string address(std::mt19937_64& rng) {
    return "1" + random_text(rng, "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 33);
}

Value make_chain(std::size_t blocks, std::size_t transactions_per_block) {
    std::mt19937_64 rng(42);
    const std::string_view hex = "0123456789abcdef";
    Array chain;
    chain.reserve(blocks);
    std::string previous(64, '0');
    for (std::size_t i = 0; i < blocks; ++i) {
        const long long time = 1700000000 + static_cast<long long>(i) * 600;
        Array transactions;
        transactions.push_back(Object{{"sender", "coinbase"},
                                      {"recipient", address(rng)},
                                      {"amount", 50},
                                      {"timestamp", time}});
        for (std::size_t t = 1; t < transactions_per_block; ++t) {
            transactions.push_back(Object{{"sender", address(rng)},
                                          {"recipient", address(rng)},
                                          {"amount", static_cast<long long>(rng() % 1000 + 1)},
                                          {"timestamp", time - static_cast<long long>(rng() % 600)},
                                          {"signature", random_text(rng, hex, 128)}});
        }
        std::string hash = "0000" + random_text(rng, hex, 60);
        chain.push_back(Object{{"index", static_cast<long long>(i)},
                               {"timestamp", time},
                               {"transactions", std::move(transactions)},
                               {"previous_hash", previous},
                               {"nonce", static_cast<long long>(rng() % 1000000)},
                               {"difficulty", "0000"},
                               {"hash", hash}});
        previous = hash;
    }
    return Value(std::move(chain));
}

const Value& chain() {
    static const Value value = make_chain(10000, 10);
    return value;
}

const std::string& chain_text() {
    static const std::string text = vrax::json::to_text(chain(), Style::File);
    return text;
}

// Each pass frees the whole previous chain first, so the allocator hands its
// memory back to the kernel and the next pass faults fresh pages: the cost of
// reading a chain file into a new process.
void BM_ReadChain(benchmark::State& state) {
    const std::string& text = chain_text();
    for (auto _ : state) {
        Value v = vrax::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The previous chain is freed outside the measured time and after the next one
// is read, so the heap stays warm: the reader's own cost in a long-running node.
void BM_ReadChainWarmHeap(benchmark::State& state) {
    const std::string& text = chain_text();
    Value previous;
    for (auto _ : state) {
        Value v = vrax::json::parse(text);
        benchmark::DoNotOptimize(v);
        state.PauseTiming();
        previous = std::move(v);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The output buffer is reused so that the figure is the writer's, not the cost
// of the kernel handing a fresh 30 MB allocation its pages.
void write_chain(benchmark::State& state, Style style) {
    const Value& v = chain();
    std::string out;
    for (auto _ : state) {
        out.clear();
        vrax::json::write(out, v, style);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// Saving a data file: a fresh text each time, as the ledger does.
void BM_ToTextChainFile(benchmark::State& state) {
    const Value& v = chain();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = vrax::json::to_text(v, Style::File);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteChainCanonical(benchmark::State& state) {
    write_chain(state, Style::Canonical);
}
void BM_WriteChainFile(benchmark::State& state) {
    write_chain(state, Style::File);
}
void BM_WriteChainCompact(benchmark::State& state) {
    write_chain(state, Style::Compact);
}

// One block's canonical text: what the proof-of-work search writes per nonce.
void BM_WriteBlockCanonical(benchmark::State& state) {
    const Value& block = chain().as_array()[1];
    std::string out;
    for (auto _ : state) {
        out.clear();
        vrax::json::write(out, block, Style::Canonical);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_WriteDoubles(benchmark::State& state) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pick(-1e6, 1e6);
    std::vector<double> values(1000);
    for (double& d : values) {
        d = pick(rng);
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const double d : values) {
            vrax::json::write_double(out, d);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

BENCHMARK(BM_ReadChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChainWarmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChainCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToTextChainFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBlockCanonical);
BENCHMARK(BM_WriteDoubles);

}  // namespace

BENCHMARK_MAIN();
