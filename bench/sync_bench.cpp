// The checked sync of a 10,000-block chain (10 signed payments a block) from
// a real vrax-node into a fresh ledger, and the chain check on one thread
// against every core. A timing program: each figure is the best of a few runs.
//
// The chain is generated once (about 100,000 signatures and 10,000 proofs of
// work at "00") and kept in the temporary folder for later runs.
#include "crypto/ecdsa_recover.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/blockchain.h"
#include "ledger/chain_check.h"
#include "net/http_client.h"
#include "node/chain_sync.h"
#include "support/node_process.h"
#include "support/records.h"
#include "chain_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace vrax;
using Clock = std::chrono::steady_clock;

using bench::kBlocks;
using bench::kPayments;
constexpr int kRuns = 3;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Best wall-clock time of `runs` runs; *cpu gets the process CPU time of that run.
double seconds_of(const std::function<void()>& f, int runs = kRuns, double* cpu = nullptr) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = cpu_seconds();
        auto start = Clock::now();
        f();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (wall < best) {
            best = wall;
            if (cpu != nullptr) {
                *cpu = cpu_seconds() - cpu_start;
            }
        }
    }
    return best;
}

// Verifies every payment's signature of the chain on one thread.
void verify_all(const json::Array& chain, crypto::SignatureVerifier* verifier) {
    std::size_t ok = 0;
    for (std::size_t b = 1; b < chain.size(); ++b) {
        for (const json::Value& tx : chain[b].find("transactions")->as_array()) {
            const json::Value* sig = tx.find("signature");
            if (sig == nullptr) {
                continue;
            }
            const std::string& sender = tx.find("sender")->as_string();
            const std::string message =
                crypto::signing_message(sender, tx.find("recipient")->as_string(),
                                        tx.find("amount")->as_integer().to_string(),
                                        tx.find("timestamp")->as_integer().to_string());
            ok += verifier != nullptr ? verifier->verify(sender, message, sig->as_string())
                                      : crypto::verify_signature(sender, message, sig->as_string());
        }
    }
    if (ok != static_cast<std::size_t>(kBlocks) * kPayments) {
        std::abort();
    }
}

}  // namespace

int main() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto [source, text, chain] = bench::load_chain(cores);

    testing::TempDir served;
    std::filesystem::copy_file(source, served / "chain.json");
    auto node = testing::start_node(served.path());
    auto base = net::parse_base_url(node->url());

    std::printf("chain: %zu blocks, %zu bytes, %d signed payments; %u cores\n", chain.size(),
                text.size(), kBlocks * kPayments, cores);

    // The whole sync, into a fresh ledger each time.
    node::SyncResult last;
    double cpu_sync = 0;
    const double sync = seconds_of(
        [&] {
            testing::TempDir fresh;
            ledger::Blockchain bc(fresh.path());
            last = node::sync_chain_from(bc, node->url(), {});
        },
        kRuns, &cpu_sync);
    if (last.outcome != node::SyncResult::Outcome::adopted) {
        std::fprintf(stderr, "sync did not adopt the chain: %s\n", last.error.c_str());
        return 1;
    }

    // Its steps alone.
    const double download = seconds_of([&] {
        auto r = net::request(*base, "/api/chain", std::nullopt,
                              net::Limits{std::chrono::seconds(60), net::kMaxChainAnswerBytes});
        if (!r.answer) {
            std::abort();
        }
    });
    std::string body =
        net::request(*base, "/api/chain", std::nullopt,
                     net::Limits{std::chrono::seconds(60), net::kMaxChainAnswerBytes})
            .answer->body;
    const double parse = seconds_of([&] { json::parse(body); });
    // One thread and every thread take turns, so that the other work on a
    // shared machine weighs on both alike; the best of each counts.
    double cpu_one = 0;
    double cpu_all = 0;
    double check_one = 1e9;
    double check_all = 1e9;
    for (int i = 0; i < 2 * kRuns; ++i) {
        double cpu = 0;
        if (double t = seconds_of([&] { ledger::check_chain(chain, 1); }, 1, &cpu); t < check_one) {
            check_one = t;
            cpu_one = cpu;
        }
        if (double t = seconds_of([&] { ledger::check_chain(chain, cores); }, 1, &cpu);
            t < check_all) {
            check_all = t;
            cpu_all = cpu;
        }
    }
    const double replace = seconds_of([&] {
        testing::TempDir fresh;
        ledger::Blockchain bc(fresh.path());
        bc.replace_chain(chain);
    });
    const double verify_plain = seconds_of([&] { verify_all(chain, nullptr); }, 1);
    const double verify_remembered = seconds_of(
        [&] {
            crypto::SignatureVerifier verifier;
            verify_all(chain, &verifier);
        },
        1);
    double load[3] = {};
    getloadavg(load, 3);

    std::printf("whole checked sync (download, check, replace): %6.2f s  (target < 6 s)\n", sync);
    std::printf("  download /api/chain                          %6.2f s\n", download);
    std::printf("  parse                                        %6.2f s\n", parse);
    std::printf("  check, %u thread(s)                           %6.2f s\n", cores, check_all);
    std::printf("  replace_chain into a fresh ledger            %6.2f s\n", replace);
    std::printf("check on 1 thread                              %6.2f s\n", check_one);
    std::printf("  signatures alone, remembering signers' keys  %6.2f s\n", verify_remembered);
    std::printf("  signatures alone, recovering every key       %6.2f s\n", verify_plain);
    std::printf("speed-up of the check, 1 -> %u threads: %.2fx  (target >= 1.8x)\n", cores,
                check_one / check_all);
    std::printf("  CPU time 1 thread %.2f s, %u threads %.2f s; load average %.1f\n", cpu_one,
                cores, cpu_all, load[0]);
    // Workers take blocks 8 at a time, so the CPU time splits evenly across
    // them: on otherwise idle cores the wall time would be cpu_all / cores.
    std::printf("  speed-up on idle cores, from CPU time: %.2fx\n", cpu_one * cores / cpu_all);
    std::printf("whole sync CPU time (this process): %.2f s, %.2f s of it not in the check\n",
                cpu_sync, cpu_sync - cpu_all);
    std::printf(
        "share of the sync spent checking: %.0f %% of its wall time, %.0f %% of its CPU time\n",
        100.0 * check_all / sync, 100.0 * cpu_all / cpu_sync);
    return 0;
}
