// Proof-of-work search throughput on every SHA-256 path this CPU can run, on
// one thread and on all of them, beside OpenSSL's bulk rate (one long stream,
// the limit for hashing one message at a time) for the same text length.
//
//   ledger_bench [--hash-path auto|portable|shani|avx2|avx512] [benchmark flags]
//
// Without --hash-path every usable path is measured; "auto" measures the one
// vrax-node would pick. A summary of the rates and ratios follows the runs;
// with --benchmark_repetitions=N it takes each benchmark's best repetition,
// the rate least disturbed by other work on a shared machine.
#include "crypto/hash.h"
#include "crypto/sha256x/sha256x.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/sha256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vrax;
namespace sha256x = crypto::sha256x;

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
constexpr const char* kTypicalNonce = "1234567";

// Each search runs a fixed number of chunks: enough that starting the
// threads and the last chunk's wait take a small part of it on the fastest
// path, few enough that the portable path ends in about a second.
struct Text {
    const char* name;
    std::size_t payments;
    int chunks_per_search;
};
constexpr Text kTexts[] = {{"coinbase_only", 0, 256}, {"ten_payments", 10, 32}};

std::size_t text_bytes(const Text& t) {
    const auto tpl = ledger::NonceTemplate::from_block(block_with(t.payments));
    return tpl.prefix.size() + std::strlen(kTypicalNonce) + tpl.suffix.size();
}

// SHA-256 blocks one try hashes: the text, 0x80 and the 8-byte length.
std::size_t blocks_per_try(std::size_t bytes) {
    return (bytes + 9 + 63) / 64;
}

void search(benchmark::State& state, const Text& text, unsigned threads, sha256x::Path path) {
    ledger::NonceTemplate tpl = ledger::NonceTemplate::from_block(block_with(text.payments));
    ledger::SearchOptions options;
    options.threads = threads;
    options.path = path;
    for (auto _ : state) {
        std::atomic<int> polls{0};
        // Sixty-four zeros never succeed; the search runs exactly that many chunks.
        auto r = ledger::search_nonce(tpl, 64, options,
                                      [&] { return polls.fetch_add(1) >= text.chunks_per_search; });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * text.chunks_per_search *
                            static_cast<int64_t>(kChunk));
}

// One message per call through OpenSSL: what the search did before it hashed
// several nonces per pass.
void one_message(benchmark::State& state, std::size_t payments) {
    ledger::NonceTemplate tpl = ledger::NonceTemplate::from_block(block_with(payments));
    std::string text = tpl.prefix + kTypicalNonce + tpl.suffix;
    ledger::Sha256 hasher;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher.hash(text.data(), text.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

// OpenSSL over one 1 MiB stream; items are 64-byte blocks.
void bulk(benchmark::State& state) {
    std::string mib(1 << 20, 'x');
    crypto::Sha256Hasher hasher;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher.hash(mib.data(), mib.size()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mib.size() / 64));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mib.size()));
}

// Console output as usual, and each benchmark's best rate kept for the summary.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                it != run.counters.end()) {
                double& best = rates[run.run_name.function_name];
                best = std::max(best, it->second.value);
            }
        }
    }
    std::map<std::string, double> rates;
};

enum class Threads { one, all, all_cpu };

std::string search_name(const Text& t, sha256x::Path path, Threads threads) {
    static constexpr const char* kSuffix[] = {"/1_thread", "/all_threads", "/all_threads_cpu"};
    return std::string("search/") + t.name + "/" + std::string(sha256x::path_name(path)) +
           kSuffix[static_cast<int>(threads)];
}

void print_summary(const RateReporter& r, const std::vector<sha256x::Path>& paths,
                   unsigned all_threads) {
    auto rate = [&](const std::string& name) {
        auto it = r.rates.find(name);
        return it == r.rates.end() ? 0.0 : it->second;
    };
    const double bulk_blocks = rate("openssl_bulk_1MiB");
    std::printf(
        "\nProof-of-work search, tries per second (M = million); bulk: OpenSSL over 1 MiB\n"
        "divided by the blocks one try hashes; all threads: %u (wall clock); per CPU-s/1:\n"
        "all threads' tries per second of process CPU time over one thread's\n",
        all_threads);
    for (const Text& t : kTexts) {
        const std::size_t bytes = text_bytes(t);
        const double bulk_tries = bulk_blocks / static_cast<double>(blocks_per_try(bytes));
        std::printf(
            "\n%s: %zu bytes, %zu blocks per try; bulk %.2f M/s, one message per call "
            "%.2f M/s\n",
            t.name, bytes, blocks_per_try(bytes), bulk_tries / 1e6,
            rate(std::string("openssl_one_message/") + t.name) / 1e6);
        std::printf("  %-9s %10s %7s %12s %7s %6s %12s\n", "path", "1 thread", "x bulk",
                    "all threads", "x bulk", "all/1", "per CPU-s/1");
        for (sha256x::Path p : paths) {
            const double one = rate(search_name(t, p, Threads::one));
            const double all = rate(search_name(t, p, Threads::all));
            const double all_cpu = rate(search_name(t, p, Threads::all_cpu));
            auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::printf("  %-9s %8.2f M %7.2f %10.2f M %7.2f %6.2f %12.2f\n",
                        std::string(sha256x::path_name(p)).c_str(), one / 1e6,
                        ratio(one, bulk_tries), all / 1e6, ratio(all, bulk_tries), ratio(all, one),
                        ratio(all_cpu, one));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --hash-path NAME or --hash-path=NAME, taken out before Google Benchmark
    // reads the rest.
    std::string choice;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hash-path" && i + 1 < argc) {
            choice = argv[++i];
        } else if (arg.rfind("--hash-path=", 0) == 0) {
            choice = arg.substr(std::strlen("--hash-path="));
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::vector<sha256x::Path> paths;
    if (choice.empty()) {
        paths = sha256x::usable_paths();
    } else if (choice == "auto") {
        paths = {sha256x::fastest_path()};
    } else if (auto p = sha256x::path_from_name(choice); p && sha256x::passes_self_test(*p)) {
        paths = {*p};
    } else {
        std::fprintf(stderr, "ledger_bench: --hash-path %s: not a path this CPU can use (usable:",
                     choice.c_str());
        for (sha256x::Path u : sha256x::usable_paths()) {
            std::fprintf(stderr, " %s", std::string(sha256x::path_name(u)).c_str());
        }
        std::fprintf(stderr, ", or auto)\n");
        return 2;
    }

    const unsigned all_threads = std::max(1u, std::thread::hardware_concurrency());
    // One thread's rates are per second of its CPU time, which on an idle
    // machine is wall-clock time and on a shared one leaves out the time other
    // programs took. All threads are measured both ways: wall-clock tries per
    // second (what the node gets when the cores are free) and tries per
    // second of the whole process's CPU time (whether the threads slow each
    // other down when they do run side by side).
    benchmark::RegisterBenchmark("openssl_bulk_1MiB", bulk);
    for (const Text& t : kTexts) {
        benchmark::RegisterBenchmark((std::string("openssl_one_message/") + t.name).c_str(),
                                     one_message, t.payments);
        for (sha256x::Path p : paths) {
            benchmark::RegisterBenchmark(search_name(t, p, Threads::one).c_str(), search, t, 1u, p);
            benchmark::RegisterBenchmark(search_name(t, p, Threads::all).c_str(), search, t,
                                         all_threads, p)
                ->UseRealTime();
            benchmark::RegisterBenchmark(search_name(t, p, Threads::all_cpu).c_str(), search, t,
                                         all_threads, p)
                ->MeasureProcessCPUTime();
        }
    }

    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) {
        return 2;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter, paths, all_threads);
    benchmark::Shutdown();
    return 0;
}
