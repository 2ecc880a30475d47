// What the ledger costs at 1,000, 10,000 and 100,000 blocks of ten signed
// payments and 1,000,000 coinbase-only blocks: taking one block (mined,
// without its search, and from a peer), taking one payment, a node's memory
// after start and after 100 "/api/chain" answers, start-up with the indexes
// in place and a full reindex, one address's history through the client
// code, and a node killed at random moments while it appends and reorganises.
//
// A timing program. The chains are generated here, streamed to files in the
// temporary folder, and removed at the end (they take gigabytes): run
//   storage_bench [lengths...]     e.g. storage_bench 1000 10000
// with no argument for every length.
#include "client/history.h"
#include "crypto/keys.h"
#include "json/array_stream.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "ledger/blockchain.h"
#include "ledger/chain_check.h"
#include "support/node_process.h"
#include "support/records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vrax;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 16;
constexpr std::int64_t kStart = 1700000000;

// A steady clock is used because it never jumps when the system time is adjusted.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. For an even count it returns the
// upper of the two middle values: 4, 1, 3, 2 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// keys[i] and addresses[i] belong together, so both lists must be filled in the same order.
struct Keys {
    std::vector<crypto::PrivateKey> keys;
    std::vector<std::string> addresses;
    crypto::PrivateKey wallet_key = testing::test_key(100);
    // Number 100 lies outside 1 to kKeys, which keeps the wallet apart from the addresses that pay
    // each other in turn. Its history then holds just the payments generate() directs to it.
    std::string wallet = testing::address_of(testing::test_key(100));
    Keys() {
        for (int k = 1; k <= kKeys; ++k) {
            keys.push_back(testing::test_key(k));
            addresses.push_back(testing::address_of(keys.back()));
        }
    }
};

// Finishes a block by finding its nonce and storing the hash. `zeros` must equal the length of the
// block's difficulty string: block_on passes 2 with "00", kill_test passes 4 with "0000".
json::Value seal(json::Value block, std::size_t zeros) {
    auto found = ledger::search_nonce(ledger::NonceTemplate::from_block(block), zeros, 1,
                                      [] { return false; });
    block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
    block.as_object().set("hash", ledger::to_hex(found->digest));
    return block;
}

// Takes the height and the link from `previous`, which must therefore be sealed already: its
// "hash" field is read without a test. The search takes about 256 hashes on average.
json::Value block_on(const json::Value& previous, json::Array txs, std::int64_t timestamp) {
    return seal(json::Object{{"index", previous.find("index")->as_integer() + json::Integer(1)},
                             {"timestamp", timestamp},
                             {"transactions", std::move(txs)},
                             {"previous_hash", *previous.find("hash")},
                             {"nonce", 0},
                             {"difficulty", "00"}},
                2);
}

// Writes a chain of `blocks` blocks after the genesis block to dir/chain.json,
// block by block, `payments` signed payments each (signed on two threads a
// thousand blocks at a time). The wallet address receives one payment every
// thousand blocks: a wallet's history of about blocks / 1000 entries.
void generate(const fs::path& dir, std::size_t blocks, int payments, const Keys& k) {
    fs::create_directories(dir);
    std::FILE* out = std::fopen((dir / "chain.json").c_str(), "wb");
    // Only the latest block is kept from one step to the next, because the next one needs its
    // index and hash. Memory use therefore stays level however long the chain is.
    json::Value previous = ledger::make_genesis_block(kStart);
    std::string text = "[" + json::to_text(previous, json::Style::File);
    std::fwrite(text.data(), 1, text.size(), out);
    constexpr std::size_t kChunk = 1000;
    for (std::size_t first = 1; first <= blocks; first += kChunk) {
        // The last round may be shorter: with 2,500 blocks, the round starting at 2001 has n =
        // 500.
        const std::size_t n = std::min(kChunk, blocks - first + 1);
        std::vector<json::Value> signed_txs(n * static_cast<std::size_t>(payments));
        // Part 0 fills the even slots and part 1 the odd ones, so the two threads never write the
        // same element and need no lock. The vector must not change size while they run.
        auto sign = [&](unsigned part) {
            for (std::size_t i = part; i < signed_txs.size(); i += 2) {
                // The serial runs on across rounds, so no two payments share a timestamp. With ten
                // payments a block, first = 1001 and i = 5 give serial 10005, which means key 5,
                // amount 6 and time kStart + 10005.
                const std::size_t serial = (first - 1) * static_cast<std::size_t>(payments) + i;
                const std::size_t key = serial % kKeys;
                // True for the first payment of each round, so 100,000 blocks bring the wallet 100
                // payments.
                const bool to_wallet = i == 0 && (first - 1) % kChunk == 0;
                signed_txs[i] = testing::signed_payment(
                    k.keys[key], to_wallet ? k.wallet : k.addresses[(key + 1) % kKeys],
                    static_cast<std::int64_t>(1 + serial % 1000),
                    kStart + static_cast<std::int64_t>(serial));
            }
        };
        // Signing is independent work and can be split, whereas sealing below must go in order.
        // The join has to come before any slot is read.
        if (payments > 0) {
            std::thread helper(sign, 1);
            sign(0);
            helper.join();
        }
        for (std::size_t b = 0; b < n; ++b) {
            const std::size_t height = first + b;
            json::Array txs{testing::coinbase_tx(k.addresses[height % kKeys],
                                                 kStart + static_cast<std::int64_t>(height))};
            for (int p = 0; p < payments; ++p) {
                // Block b owns the slots from b * payments on: with ten payments, b = 2 takes
                // slots 20 to 29. They are moved, not copied, as the round has no further use for
                // them.
                txs.push_back(std::move(signed_txs[b * static_cast<std::size_t>(payments) +
                                                   static_cast<std::size_t>(p)]));
            }
            previous =
                block_on(previous, std::move(txs), kStart + static_cast<std::int64_t>(height));
            // The genesis block is already in the file, so each later block brings its own comma
            // and the array needs only a closing bracket.
            text = ", " + json::to_text(previous, json::Style::File);
            std::fwrite(text.data(), 1, text.size(), out);
        }
    }
    std::fwrite("]", 1, 1, out);
    // Closing writes out what is still buffered, so the file is complete before it is measured or
    // loaded.
    std::fclose(out);
    json::replace_file_atomically(dir / "mempool.json", "[]");
}

// One line of the final table. Times ending in _ms are medians, while those ending in _s come from
// a single run.
struct Row {
    std::string name;
    double file_mb = 0;
    double mined_ms = 0, peer_ms = 0, payment_ms = 0;
    long rss_start_mb = 0, rss_after_mb = 0;
    double start_s = 0, reindex_s = 0, check_s = 0;
    double history_ms = 0;
    std::size_t history_entries = 0;
};

// Adds blocks and payments to the ledger in `dir`, so measurements of the chain at its generated
// length must be taken before this call. The chain must end at difficulty "00", since block_on
// makes blocks at that level.
void measure_ledger(const fs::path& dir, int payments, const Keys& k, Row& row) {
    ledger::Blockchain bc(dir, 1);
    // Blocks from a peer, each with `payments` signed payments, made on the tip.
    std::vector<json::Value> peer_blocks;
    json::Value tip = *bc.block_at(bc.chain_length() - 1);
    // The serial doubles as the timestamp. It lies far below kStart, where the generated payments
    // begin, so it cannot repeat one of theirs. With ten payments a block, the 21 peer blocks use
    // 900000000 to 900000209 and the single payments go on from there.
    std::uint64_t serial = 900000000;
    for (int i = 0; i < 21; ++i) {
        json::Array txs{testing::coinbase_tx("1Peer", kStart)};
        for (int p = 0; p < payments; ++p, ++serial) {
            txs.push_back(testing::signed_payment(k.keys[serial % kKeys], "1Far", 1,
                                                  static_cast<std::int64_t>(serial)));
        }
        // Each block is built on the one before, so they must be appended in this order. Signing
        // and searching are finished here, before the clock starts.
        tip = block_on(tip, std::move(txs), kStart);
        peer_blocks.push_back(tip);
    }
    std::vector<double> peer;
    for (const json::Value& block : peer_blocks) {
        const auto t = Clock::now();
        // Once one block is refused the later ones have no parent in the chain, and the timings
        // would mean nothing.
        if (!bc.append_peer_block(block).accepted) {
            std::fprintf(stderr, "peer block refused\n");
            std::exit(1);
        }
        peer.push_back(since(t) * 1000);
    }
    // Payments into the mempool, then blocks mined on them (at "00", the
    // tip's difficulty, before the next retarget: the search is ~256 hashes).
    std::vector<double> pay;
    for (int i = 0; i < 21; ++i, ++serial) {
        // The payment is signed before the clock starts, so the time covers the ledger's work and
        // not the sender's.
        const json::Value tx = testing::signed_payment(k.keys[serial % kKeys], "1Far", 1,
                                                       static_cast<std::int64_t>(serial));
        const auto t = Clock::now();
        bc.add_transaction(tx);
        pay.push_back(since(t) * 1000);
    }
    std::vector<double> mined;
    // Stops after nine blocks, or earlier if the chain reaches the length just before a retarget.
    // If it is there already, nothing is mined and the median is 0.
    while (mined.size() < 9 && (bc.chain_length() + 1) % ledger::ADJUSTMENT_INTERVAL != 0) {
        const auto t = Clock::now();
        bc.mine_block("1Miner");
        mined.push_back(since(t) * 1000);
    }
    row.peer_ms = median(peer);
    row.payment_ms = median(pay);
    row.mined_ms = median(mined);
}

// Runs in a fixed order: the reindex leaves behind the indexes that the timed start-up then relies
// on.
void measure_node(const fs::path& dir, const Keys& k, Row& row) {
    // A full reindex from chain.json alone (what the first start on the file
    // does before it listens), timed in this process.
    fs::remove_all(dir / "index");
    {
        // The inner scope closes this ledger before the node process opens the same folder. The
        // time is read first, so closing is not counted.
        const auto t = Clock::now();
        ledger::Blockchain bc(dir, 1);
        row.reindex_s = since(t);
    }
    // Start-up with the indexes in place.
    const auto t = Clock::now();
    auto node = testing::start_node(dir);
    row.start_s = since(t);
    // VmRSS is given in KiB, hence the division by 1024.
    row.rss_start_mb = node->status_kib("VmRSS") / 1024;
    for (int i = 0; i < 100; ++i) {
        // The receiver drops each piece and returns true to go on, so the whole answer is read
        // without being kept in this process.
        auto r = node->client().Get("/api/chain", [](const char*, std::size_t) { return true; });
        // A request that failed outright has no response to look into, so that is tested before
        // the status.
        if (!r || r->status != 200) {
            std::fprintf(stderr, "/api/chain failed\n");
            std::exit(1);
        }
    }
    row.rss_after_mb = node->status_kib("VmRSS") / 1024;
    // The wallet's history, through the client code.
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto h = Clock::now();
        const client::HistoryText text = client::fetch_history(node->url(), k.wallet);
        times.push_back(since(h) * 1000);
        // Entries are counted by their opening bracket, which holds as long as the history text
        // has exactly one '[' per entry. Each of the five rounds overwrites the count.
        row.history_entries =
            static_cast<std::size_t>(std::count(text.text.begin(), text.text.end(), '['));
    }
    row.history_ms = median(times);
    // The node must be gone before measure_ledger opens the same folder.
    node->stop();
}

// Every rule of the whole chain checked on both cores, the file read as a stream.
double check_whole_file(const fs::path& file) {
    // The time returned includes reading and parsing the file, not just applying the rules.
    const auto t = Clock::now();
    ledger::ChainChecker checker(2);
    json::ArrayStream stream;
    json::Array batch;
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::string piece(1 << 20, '\0');
    for (;;) {
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), in);
        if (n == 0) {
            break;
        }
        // A piece of 1 MiB can end in the middle of a block. The stream object lives across the
        // calls, so the rest of that block can come with the next piece.
        stream.feed(std::string_view(piece.data(), n), [&](std::string_view text) {
            batch.push_back(json::parse(text));
            // Batches of 512 give the two threads enough to share while only a small part of the
            // chain is in memory.
            if (batch.size() == 512) {
                checker.check(batch);
                batch.clear();
            }
            return true;
        });
    }
    std::fclose(in);
    // Checks what is left after the last full batch: 1,001 blocks make one batch of 512 and a rest
    // of 489. It has to run before the result is read.
    checker.check(batch);
    // A failed check is reported but does not stop the run, and the time is still returned.
    if (!checker.result().ok) {
        std::fprintf(stderr, "check failed: %s\n", checker.result().failure().c_str());
    }
    return since(t);
}

// 1,000 appends and 20 reorganisations by a process killed at random
// moments; after each kill the chain loads, holds every acknowledged block,
// and its indexes agree with it.
void kill_test(const fs::path& dir) {
    fs::create_directories(dir);
    json::Value g = ledger::make_genesis_block(kStart);
    json::Value b1 = block_on(g, {testing::coinbase_tx("1A", kStart)}, kStart);
    testing::write_ledger_files(dir, {g, b1});
    long appends = 0;
    long reorganisations = 0;
    int kills = 0;
    int failures = 0;
    // The seed is fixed, so the waits are the same in every run. What the child is doing when it
    // is killed still varies.
    std::mt19937 rng(42);
    // Kept beside the ledger folder, not in it, so the ledger's own files are left as the child
    // wrote them.
    const fs::path acked = dir.parent_path() / "acknowledged";
    while (appends < 1000 || reorganisations < 20) {
        std::error_code ec;
        // Without this, a child killed before its first note would have the previous child's
        // counts added a second time.
        fs::remove(acked, ec);
        std::fflush(stdout);  // else the child writes what is buffered again
        const pid_t child = ::fork();
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            // The child opens its own ledger after the fork. The parent has none open at this
            // point, since its own lives only inside the try block below.
            ledger::Blockchain bc(dir, 1);
            long a = 0;
            long r = 0;
            // There is no way out of this loop except the kill, so the child never runs on into
            // the parent's code.
            for (int i = 0;; ++i) {
                const std::size_t length = bc.chain_length();
                // On every fiftieth round the top two blocks are replaced by one. With length 10
                // the base is block 7 and the new block takes height 8, in place of blocks 8 and
                // 9. Four zeros stand for about 65,536 hashes against 256 for each "00" block, so
                // the shorter branch is the heavier.
                if (i % 50 == 49 && length > 3) {
                    // A heavier branch of one block from two blocks down.
                    const json::Value base = *bc.block_at(length - 3);
                    json::Value heavy = seal(
                        json::Object{{"index", base.find("index")->as_integer() + json::Integer(1)},
                                     {"timestamp", kStart + i},
                                     {"transactions", json::Array{testing::coinbase_tx("1R", i)}},
                                     {"previous_hash", *base.find("hash")},
                                     {"nonce", 0},
                                     {"difficulty", "0000"}},
                        4);
                    auto c = ledger::check_branch({heavy}, length - 2, base);
                    if (bc.adopt_branch(*c.branch).outcome ==
                        ledger::BranchVerdict::Outcome::adopted) {
                        ++r;
                    }
                } else {
                    const json::Value top = *bc.block_at(length - 1);
                    // The round number goes into both timestamps, so blocks made in different
                    // rounds of one child differ.
                    if (bc.append_peer_block(
                              block_on(top, {testing::coinbase_tx("1P", i)}, kStart + i))
                            .accepted) {
                        ++a;
                    }
                }
                // Written only after the ledger call has returned, so a block is noted once it has
                // been accepted and never before. A kill between an append and this note leaves a
                // block that is merely not acknowledged, which the check below allows. The note is
                // replaced atomically, so the parent never reads half of it.
                json::replace_file_atomically(
                    acked, *bc.hash_at(bc.chain_length() - 1) + " " + std::to_string(a) + " " +
                               std::to_string(r));
            }
        }
        // Waits 100 to 599 ms. The waitpid after the kill makes sure the child is gone before the
        // parent opens its files.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ++kills;
        try {
            ledger::Blockchain bc(dir, 1);
            const json::Array chain = bc.get_chain();
            std::string ack;
            // The note is missing when the child was killed before finishing its first round. The
            // text then stays empty and there is no block to look for.
            try {
                ack = json::read_file(acked);
            } catch (...) {
            }
            bool has_acked = true;
            if (!ack.empty()) {
                // The note holds the tip's hash, the appends and the reorganisations, parted by
                // spaces. For "ab12 37 0" the spaces are at 4 and 7, so 37 is added to the appends
                // and 0 to the reorganisations.
                const std::size_t a1 = ack.find(' ');
                const std::size_t a2 = ack.find(' ', a1 + 1);
                has_acked = bc.find_block(ack.substr(0, a1)).has_value();
                appends += std::stol(ack.substr(a1 + 1, a2 - a1 - 1));
                reorganisations += std::stol(ack.substr(a2 + 1));
            }
            // The chain as loaded is the reference: it must pass every rule, and the tip's work
            // and length, the bytes of chain.json and the compact text must all match what is
            // computed from it.
            const bool agree = ledger::check_chain(chain, 2).ok &&
                               bc.tip().work == ledger::chain_work(chain) &&
                               bc.tip().length == chain.size() &&
                               json::read_file(dir / "chain.json") ==
                                   json::to_text(chain, json::Style::File) &&
                               *bc.chain_compact_text() == json::to_text(chain, json::Style::Compact);
            // A start counts as one failure even if both conditions fail.
            if (!agree || !has_acked) {
                ++failures;
            }
        } catch (const std::exception& e) {
            // A ledger that throws while loading counts as a failure too, and the test goes on
            // with the next child.
            std::fprintf(stderr, "restart failed: %s\n", e.what());
            ++failures;
        }
        // Ends the test even when the targets are out of reach, for instance if the children are
        // killed before they get any work done.
        if (kills >= 300) {
            break;
        }
    }
    std::printf(
        "kill test: %d kills during %ld appends and %ld reorganisations; %d start(s) that did "
        "not load, lost an acknowledged block or had indexes disagreeing with the file\n",
        kills, appends, reorganisations, failures);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> which;
    for (int i = 1; i < argc; ++i) {
        which.emplace_back(argv[i]);
    }
    // With no arguments everything is wanted, the kill test included. Given only "kill", the
    // program skips all chain lengths and prints a table without rows.
    auto wanted = [&](const std::string& name) {
        return which.empty() || std::find(which.begin(), which.end(), name) != which.end();
    };
    const Keys k;
    // A chain generated by an earlier run that was stopped is used again
    // (its folder holds "generated"); everything is removed at the end.
    const fs::path root = fs::temp_directory_path() / "vrax-storage-bench";
    std::vector<Row> rows;
    struct Case {
        std::string name;
        std::size_t blocks;
        int payments;
    };
    for (const Case& c : {Case{"1000", 1000, 10}, Case{"10000", 10000, 10},
                          Case{"100000", 100000, 10}, Case{"1000000", 1000000, 0}}) {
        if (!wanted(c.name)) {
            continue;
        }
        const fs::path dir = root / c.name;
        std::printf("generating %zu blocks x %d payments...\n", c.blocks, c.payments);
        std::fflush(stdout);
        auto t = Clock::now();
        // The marker is written only after generate() has returned, so a folder left half filled
        // has none and is made again from nothing.
        if (!fs::exists(dir / "generated")) {
            fs::remove_all(dir);
            generate(dir, c.blocks, c.payments, k);
            json::replace_file_atomically(dir / "generated", "");
        }
        std::printf("  %.1f s\n", since(t));
        Row row;
        row.name = c.name + (c.payments ? " x 10" : " x 0");
        // Megabytes of a million bytes, taken before measure_ledger makes the file longer.
        row.file_mb = static_cast<double>(fs::file_size(dir / "chain.json")) / 1e6;
        // The order matters: the check and the node runs see the chain as generated, and
        // measure_ledger comes last because it appends 21 peer blocks and up to nine mined ones.
        row.check_s = check_whole_file(dir / "chain.json");
        measure_node(dir, k, row);  // first start: reindex
        measure_ledger(dir, c.payments, k, row);
        rows.push_back(row);
        // Removed at once, so the files of one length do not take up disk space while the next is
        // generated.
        fs::remove_all(dir);
        std::printf("  done\n");
        std::fflush(stdout);
    }
    std::printf(
        "\n| blocks x payments | chain.json | block mined p50 | block from peer p50 | payment p50 "
        "| node RSS after start / after 100 /api/chain | start-up (indexes in place) | full "
        "reindex | every rule checked, 2 cores | wallet history (entries) |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    // The rows are printed together at the end, so the progress lines do not break up the table.
    for (const Row& r : rows) {
        std::printf(
            "| %s | %.0f MB | %.2f ms | %.2f ms | %.2f ms | %ld / %ld MB | %.2f s | %.1f s | %.1f s "
            "| %.1f ms (%zu) |\n",
            r.name.c_str(), r.file_mb, r.mined_ms, r.peer_ms, r.payment_ms, r.rss_start_mb,
            r.rss_after_mb, r.start_s, r.reindex_s, r.check_s, r.history_ms, r.history_entries);
    }
    if (wanted("kill")) {
        kill_test(root / "kill");
    }
    fs::remove_all(root);
    return 0;
}
