// Node costs that do not depend on the network: accepting a peer block with
// ten signed payments, and answering reads in process on a 1,000-block chain.
#include "crypto/keys.h"
#include "json/file.h"
#include "json/value.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/pages.h"
#include "node/peers.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using vrax::json::Array;
using vrax::json::Object;
using vrax::json::Value;

// Used by genesis() as its hash and by peer_block() as previous_hash, so the two must stay the
// same string for block 1 to link to the chain on disk.
const std::string kZeros(64, '0');

// Holds a folder of its own for as long as the object lives. Declare it before whatever keeps
// files in it, so that it is destroyed after them.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer,
        // and the name is known only after it returns.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vrax-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempFolder() {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Value genesis() {
    return Object{{"index", 0},
                  {"timestamp", 1700000000},
                  {"transactions", Array{}},
                  {"previous_hash", kZeros},
                  {"nonce", 0},
                  {"hash", kZeros},
                  {"difficulty", "0000"}};
}

void write_files(const std::filesystem::path& dir, const Array& chain) {
    vrax::json::replace_file_atomically(dir / "chain.json",
                                        vrax::json::to_text(Value(chain), vrax::json::Style::File));
    // Both files are replaced on each call, so writing to a folder used before puts back the given
    // chain with no pending payments.
    vrax::json::replace_file_atomically(dir / "mempool.json", "[]");
}

// Block 1 on top of the genesis block: a coinbase and ten signed payments,
// with a proof of work at difficulty "00".
Value peer_block() {
    // Sixty-two zeros and "2a" make 64 hex digits: a fixed key, so the sender address is the same
    // in every run.
    auto key = vrax::crypto::PrivateKey::from_hex(std::string(62, '0') + "2a");
    const std::string from = vrax::crypto::address_from_vk(key.public_key());
    Array txs{Object{{"sender", "coinbase"},
                     {"recipient", "1BenchMiner"},
                     {"amount", 50},
                     {"timestamp", 1700000600}}};
    // Payment i sends i + 1 at 1700000500 + i. The last one, i = 9, sends 10 at 1700000509, still
    // before the block's own time of 1700000600.
    for (int i = 0; i < 10; ++i) {
        const std::string to = "1Payee" + std::to_string(i);
        // The signature covers the same sender, recipient, amount and timestamp as the fields
        // beside it. Change one of them here and it must change in signing_message too.
        txs.push_back(Object{
            {"sender", from},
            {"recipient", to},
            {"amount", i + 1},
            {"timestamp", 1700000500 + i},
            {"signature", vrax::crypto::sign_message(key, vrax::crypto::signing_message(
                                                              from, to, i + 1, 1700000500 + i))}});
    }
    Value block = Object{{"index", 1},          {"timestamp", 1700000600},
                         {"transactions", txs}, {"previous_hash", kZeros},
                         {"nonce", 0},          {"difficulty", "00"}};
    // The loop ends only on a hit. Two hex zeros come up once in 256 hashes on average, so this is
    // short, and it runs before any timing starts.
    for (std::int64_t nonce = 0;; ++nonce) {
        block.as_object().set("nonce", nonce);
        std::string hash = vrax::ledger::block_hash(block);
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        if (hash.rfind("00", 0) == 0) {
            // The hash is added only after the search, so block_hash sees the block without that
            // field on each try.
            block.as_object().set("hash", hash);
            return block;
        }
    }
}

void BM_AcceptPeerBlockWith10SignedTransactions(benchmark::State& state) {
    const Value block = peer_block();
    TempFolder dir;
    for (auto _ : state) {
        // An accepted block changes the ledger, so each iteration needs a fresh one holding just
        // the genesis block. Writing the files and loading them is kept off the clock.
        state.PauseTiming();
        write_files(dir.path(), Array{genesis()});
        auto bc = std::make_unique<vrax::ledger::Blockchain>(dir.path(), 1);
        state.ResumeTiming();
        auto verdict = bc->append_peer_block(block);
        // A refusal would time a different and shorter path, so the run is marked as failed. The
        // break is needed because SkipWithError does not leave the loop by itself.
        if (!verdict.accepted) {
            state.SkipWithError(("block refused: " + verdict.reason).c_str());
            break;
        }
    }
}
BENCHMARK(BM_AcceptPeerBlockWith10SignedTransactions)->Unit(benchmark::kMillisecond);

// The acceptance rules alone, without the save that follows them.
void BM_CheckPeerBlockWith10SignedTransactions(benchmark::State& state) {
    const Value block = peer_block();
    TempFolder dir;
    write_files(dir.path(), Array{genesis()});
    // One ledger, set up before the loop, serves all iterations, so nothing has to be paused here.
    vrax::ledger::Blockchain bc(dir.path(), 1);
    for (auto _ : state) {
        auto verdict = bc.check_block(block);
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_CheckPeerBlockWith10SignedTransactions)->Unit(benchmark::kMillisecond);

// A 1,000-block chain with a coinbase and two payments in every block.
struct BigChain {
    // Members are destroyed in reverse order: app goes first, while the ledger and the peers it
    // was given still exist, and the folder goes last.
    TempFolder dir;
    std::unique_ptr<vrax::ledger::Blockchain> bc;
    vrax::node::Peers peers;
    std::unique_ptr<vrax::node::NodeApp> app;

    BigChain() {
        Array chain{genesis()};
        // Blocks 1 to 999 plus the genesis block make 1,000. The hashes and signatures are filler
        // text of the right length, so building the chain needs no signing and no search.
        for (int i = 1; i < 1000; ++i) {
            Array txs{Object{{"sender", "coinbase"},
                             {"recipient", "1BenchMiner"},
                             {"amount", 50},
                             {"timestamp", 1700000000 + 600 * i}}};
            for (int j = 0; j < 2; ++j) {
                // Payment j is dated j seconds before its block: in block 2, at 1700001200, the
                // payments carry 1700001200 and 1700001199.
                txs.push_back(Object{{"sender", "1BenchMiner"},
                                     {"recipient", "1Payee" + std::to_string(j)},
                                     {"amount", 1},
                                     {"timestamp", 1700000000 + 600 * i - j},
                                     {"signature", std::string(128, 'a')}});
            }
            chain.push_back(Object{{"index", i},
                                   {"timestamp", 1700000000 + 600 * i},
                                   {"transactions", txs},
                                   {"previous_hash", kZeros},
                                   {"nonce", i},
                                   {"difficulty", "0000"},
                                   {"hash", std::string(64, 'b')}});
        }
        write_files(dir.path(), chain);
        bc = std::make_unique<vrax::ledger::Blockchain>(dir.path(), 1);
        app = std::make_unique<vrax::node::NodeApp>(*bc, peers);
    }
};

void BM_DispatchBalance(benchmark::State& state) {
    BigChain big;
    for (auto _ : state) {
        // This address appears in every block after the genesis block, gaining 50 and paying out
        // 2. Summed over 999 blocks that is 47,952.
        auto answer = big.app->dispatch({"GET", "/api/balance/1BenchMiner", "", std::nullopt});
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_DispatchBalance)->Unit(benchmark::kMicrosecond);

void BM_DispatchChain(benchmark::State& state) {
    BigChain big;
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping an answer that nothing else reads.
        auto answer = big.app->dispatch({"GET", "/api/chain", "", std::nullopt});
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_DispatchChain)->Unit(benchmark::kMicrosecond);

void BM_RenderExplorer(benchmark::State& state) {
    // The chain is built before the loop, so only the request for the page is timed.
    BigChain big;
    for (auto _ : state) {
        auto answer = big.app->dispatch({"GET", "/explorer", "", std::nullopt});
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_RenderExplorer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
