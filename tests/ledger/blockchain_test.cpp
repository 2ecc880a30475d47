/*
 * Checks how a ledger lives in its data folder: what it writes on a first start, which contents it
 * loads, sets aside or refuses, and what a replaced chain or a killed process leaves behind. Each
 * test prepares the stored chain and mempool first, because the constructor reads them, and then
 * compares the ledger's answers with the text on disk. Balances are derived from the chain's
 * transactions, with malformed entries passed over. A failed load must leave the stored text as it
 * was, since it may be the user's one copy.
 */
#include "ledger/blockchain.h"

#include "json/reader.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

// Returns the stored text unparsed, so comparisons catch changes in layout as well as in content.
std::string slurp(const std::filesystem::path& p) {
    return json::read_file(p);
}

TEST(BlockchainStore, FirstStartWritesGenesisChainAndEmptyMempool) {
    TempDir dir;
    Blockchain bc(dir.path());
    std::string chain = slurp(dir / "chain.json");
    // The timestamp is the one part left open. Member order and spacing are fixed, and the hash is
    // 64 zeros and not computed from the block, so ledgers started at different times share it.
    EXPECT_TRUE(std::regex_match(
        chain, std::regex(R"(\[\{"index": 0, "timestamp": \d+, "transactions": \[\], )"
                          R"("previous_hash": "0{64}", "nonce": 0, "hash": "0{64}", )"
                          R"("difficulty": "0000"\}\])")))
        << chain;
    EXPECT_EQ(slurp(dir / "mempool.json"), "[]");
    EXPECT_EQ(bc.get_chain().size(), 1u);
    EXPECT_EQ(bc.get_balance("1Nobody"), json::Value(0));
}

TEST(BlockchainStore, MempoolWithoutChainIsEmptiedBeforeItIsRead) {
    TempDir dir;
    write_mempool(dir.path(), {coinbase("1A")});
    Blockchain bc(dir.path());
    // Without a chain the waiting transactions have nothing to build on, so they are dropped from
    // memory and from disk at the start.
    EXPECT_TRUE(bc.get_mempool().empty());
    EXPECT_EQ(slurp(dir / "mempool.json"), "[]");
}

TEST(BlockchainStore, ChainWithoutMempoolWritesNothingUntilTheFirstChange) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Blockchain bc(dir.path());
    // Loading alone must not create anything; the mempool is written with the first change, here
    // the mined block.
    EXPECT_FALSE(std::filesystem::exists(dir / "mempool.json"));
    ASSERT_TRUE(bc.mine_block("1Miner"));
    EXPECT_EQ(slurp(dir / "mempool.json"), "[]");
    EXPECT_EQ(json::parse(slurp(dir / "chain.json")).as_array().size(), 3u);
}

TEST(BlockchainStore, BalancesFollowTheChainExactly) {
    TempDir dir;
    // This is 2^70, beyond 64 bits. A double could not hold the result of taking 1 from it, so the
    // balance has to be kept in exact integers.
    json::Value big = *json::Integer::from_decimal("1180591620717411303424");
    // Traced for two addresses: 1A gets 50 and pays 5, which leaves 45; 1B gets 5 from 1A and 5
    // from 1Poor, which makes 10. The entries without a usable sender or amount add nothing to
    // either.
    json::Array txs = {
        coinbase("1A"),
        json::Object{{"sender", "1A"}, {"recipient", "1B"}, {"amount", 5}},
        json::Object{{"sender", "1Poor"}, {"recipient", "1B"}, {"amount", 5}},  // goes below 0
        json::Object{{"sender", "1Self"}, {"recipient", "1Self"}, {"amount", 7}},
        json::Object{{"sender", "coinbase"}, {"recipient", "1Big"}, {"amount", big}},
        json::Object{{"sender", "1Big"}, {"recipient", "1C"}, {"amount", 1}},
        // Malformed entries, as a chain written elsewhere may hold: skipped.
        json::Object{{"sender", "1A"}, {"recipient", "1B"}},
        json::Object{{"sender", "1A"}, {"recipient", "1B"}, {"amount", "5"}},
        json::Object{{"sender", "1A"}, {"recipient", "1B"}, {"amount", true}},
        json::Object{{"sender", 3}, {"recipient", "1B"}, {"amount", 5}},
        json::Value("not a transaction"),
    };
    // Entries that are not proper blocks are mixed in, because one odd entry must not stop the
    // blocks around it from being counted.
    json::Array chain = {
        genesis(), json::Object{{"index", 1}, {"transactions", txs}},
        json::Object{{"index", 2}},  // no transactions: contributes nothing
        json::Value(42),             // not even a block
        json::Object{
            {"index", 3},
            {"transactions", json::Array{json::Object{
                                 {"sender", "coinbase"}, {"recipient", "1D"}, {"amount", 2.5}}}}}};
    write_chain(dir.path(), chain);
    Blockchain bc(dir.path());
    EXPECT_EQ(bc.get_balance("1A"), json::Value(45));
    EXPECT_EQ(bc.get_balance("1B"), json::Value(10));
    EXPECT_EQ(bc.get_balance("1Poor"), json::Value(-5));
    // Paying oneself subtracts 7 and adds 7. The next line checks that the result is still an
    // integer, as an integer 0 and 0.0 are different values here.
    EXPECT_EQ(bc.get_balance("1Self"), json::Value(0));
    EXPECT_TRUE(bc.get_balance("1Self").is_integer());
    EXPECT_EQ(json::canonical_json(bc.get_balance("1Big")), "1180591620717411303423");
    EXPECT_EQ(bc.get_balance("1C"), json::Value(1));
    // A double in the chain makes that balance a double, while the other addresses keep exact
    // integers.
    EXPECT_TRUE(bc.get_balance("1D").is_double());
    EXPECT_EQ(bc.get_balance("1D").as_double(), 2.5);
    // Rewards create coins: the sender name "coinbase" is not charged for what it hands out.
    EXPECT_EQ(bc.get_balance("coinbase"), json::Value(0));
    EXPECT_EQ(bc.get_balance("never seen"), json::Value(0));
}

TEST(BlockchainStore, FileThatIsNotJsonStopsStartAndStaysAsItIs) {
    // Either of the two is enough to stop the start, even when the other one loads well.
    for (const char* name : {"chain.json", "mempool.json"}) {
        TempDir dir;
        write_chain(dir.path(), quick_chain());
        { std::ofstream(dir / name) << "[{\"index\": 0,\n  oops"; }
        std::string before = slurp(dir / name);
        try {
            Blockchain bc(dir.path());
            FAIL() << "started on a broken " << name;
        } catch (const LoadError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(name), std::string::npos) << what;
            EXPECT_NE(what.find("line 2"), std::string::npos) << what;
        }
        EXPECT_EQ(slurp(dir / name), before);
    }
}

TEST(BlockchainStore, ChainFileThatIsNotANonEmptyArrayStopsStartAndStaysAsItIs) {
    // These contents parse as JSON, so the refusal comes from their shape. An empty array counts
    // as well, since a chain has at least its genesis.
    for (const char* content : {R"({"not": "a chain"})", "[]", "7", "\"chain\"", "null"}) {
        SCOPED_TRACE(content);
        TempDir dir;
        { std::ofstream(dir / "chain.json") << content; }
        // A waiting transaction is stored to show that the emptying done when no chain exists does
        // not happen when a chain is present but unusable.
        write_mempool(dir.path(), {coinbase("1Waiting")});
        std::string mempool_before = slurp(dir / "mempool.json");
        try {
            Blockchain bc(dir.path());
            FAIL() << "started on a chain file holding " << content;
        } catch (const LoadError& e) {
            EXPECT_NE(std::string(e.what()).find((dir / "chain.json").string()), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(slurp(dir / "chain.json"), content);
        EXPECT_EQ(slurp(dir / "mempool.json"), mempool_before);
    }
}

TEST(BlockchainStore, MempoolFileThatIsNotAnArrayIsKeptAsideAndTheMempoolStartsEmpty) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    const std::string content = R"({"sender": "1A", "recipient": "1B", "amount": 5})";
    { std::ofstream(dir / "mempool.json") << content; }
    ::testing::internal::CaptureStdout();
    // Valid JSON of the wrong shape does not stop the start, unlike text that fails to parse: the
    // content is moved aside and one printed line tells where.
    Blockchain bc(dir.path());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bc.get_mempool().empty());
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("mempool.json"), std::string::npos) << printed;
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests for a prefix, so the plain name would match too. Exactly one
        // match therefore means that the content was renamed and not copied.
        if (name != "chain.json" && name.rfind("mempool.json", 0) == 0) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), content);
    EXPECT_NE(printed.find(kept[0].filename().string()), std::string::npos) << printed;
    // Mining still works and writes a proper mempool file beside the copy.
    ASSERT_TRUE(bc.mine_block("1Miner"));
    EXPECT_EQ(slurp(dir / "mempool.json"), "[]");
    // The next save takes the original name, and the content set aside must survive it.
    EXPECT_EQ(slurp(kept[0]), content);
}

TEST(BlockchainStore, UnusableDataFolderIsAnError) {
    TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    // A regular file stands where a parent folder would be needed, so the folder cannot be
    // created.
    EXPECT_THROW(paths::ensure_data_dir(dir / "file" / "VRAX"), std::runtime_error);
    EXPECT_THROW(Blockchain(dir / "file" / "VRAX"), std::runtime_error);
    EXPECT_NO_THROW(paths::ensure_data_dir(dir / "a" / "b"));
    EXPECT_NO_THROW(paths::ensure_data_dir(dir / "a" / "b"));  // existing is fine
}

TEST(BlockchainStore, ReplaceChainReloadsButKeepsPendingDifficulty) {
    TempDir dir;
    // Nine blocks a second apart: the tenth, mined now, ends a fast window.
    json::Array chain = {genesis(static_cast<std::int64_t>(time(nullptr)) - 100)};
    // Adds eight blocks to the genesis, stamped one second apart and about 100 seconds in the
    // past, so the block mined next is the tenth.
    for (int i = 1; i < 9; ++i) {
        chain.push_back(mined_on(chain.back(), {coinbase("1Early")}, "00",
                                 static_cast<std::int64_t>(time(nullptr)) - 100 + i));
    }
    write_chain(dir.path(), chain);
    Blockchain bc(dir.path());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(bc.mine_block("1Miner"));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Increasing difficulty to 000"),
              std::string::npos);
    ASSERT_EQ(bc.next_difficulty(), std::optional<std::string>("000"));
    // Written behind the open ledger's back; finding it later proves that replace_chain reads the
    // mempool again from disk.
    write_mempool(dir.path(), {coinbase("1Waiting")});

    bc.replace_chain(quick_chain());
    EXPECT_EQ(bc.get_chain().size(), 2u);
    EXPECT_EQ(bc.get_balance("1Someone"), json::Value(50));
    EXPECT_EQ(bc.get_balance("1Miner"), json::Value(0));
    EXPECT_EQ(bc.get_mempool(), (json::Array{coinbase("1Waiting")}));
    // The pending difficulty belongs to the node and not to the chain, so it outlives the
    // replacement although the new chain did not produce it.
    EXPECT_EQ(bc.next_difficulty(), std::optional<std::string>("000"));

    // A chain that cannot be loaded leaves the ledger as it was.
    { std::ofstream(dir / "mempool.json") << "[oops"; }
    // The one-block chain is valid in itself; the broken mempool makes the load fail. The chain in
    // memory must be swapped only after both parts have loaded.
    EXPECT_THROW(bc.replace_chain({genesis()}), LoadError);
    EXPECT_EQ(bc.get_chain().size(), 2u);

    // An empty chain is refused before the chain file is touched.
    const std::string chain_before = slurp(dir / "chain.json");
    EXPECT_THROW(bc.replace_chain({}), LoadError);
    EXPECT_EQ(slurp(dir / "chain.json"), chain_before);
    EXPECT_EQ(bc.get_chain().size(), 2u);
}

TEST(BlockchainStore, CompactChainTextFollowsChanges) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Blockchain bc(dir.path());
    auto before = bc.chain_compact_text();
    EXPECT_EQ(*before, json::to_text(bc.get_chain(), json::Style::Compact));
    // Compares the returned handles and not the texts: with no change in between, the same stored
    // text is handed out again.
    EXPECT_EQ(bc.chain_compact_text(), before);  // cached
    ASSERT_TRUE(bc.mine_block("1Miner"));
    // Mining has to drop the cached text, or readers would be given a chain without its newest
    // block.
    EXPECT_EQ(*bc.chain_compact_text(), json::to_text(bc.get_chain(), json::Style::Compact));
    EXPECT_TRUE(bc.has_block_with_index(2));
    EXPECT_FALSE(bc.has_block_with_index(3));
    // A null value matches no block, so a message without an index does not pass for a known
    // block.
    EXPECT_FALSE(bc.has_block_with_index(json::Value()));
}

// A process killed in the middle of saving never leaves a file that does not parse.
TEST(BlockchainStore, KillDuringSaveLeavesParsableFiles) {
    TempDir dir;
    json::Array small = quick_chain();
    json::Array large = small;
    // 3002 blocks take long enough to write that a kill has a fair chance of landing inside a
    // save; difficulty "00" keeps mining them quick.
    for (int i = 0; i < 3000; ++i) {
        large.push_back(mined_on(large.back(), {coinbase("1Filler" + std::to_string(i))}, "00"));
    }
    write_chain(dir.path(), small);
    write_mempool(dir.path(), {coinbase("1Waiting")});
    std::mt19937 rng(1);
    for (int round = 0; round < 8; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Opened in the child after the fork, so the parent holds no ledger on the folder.
            // From the second round on, this start also has to cope with what the last kill left.
            Blockchain bc(dir.path());
            for (int i = 0;; ++i) {
                // Alternates between 3002 blocks and 2, starting with the large chain. The loop
                // has no exit, so the child cannot return into the test framework and run the
                // remaining tests twice.
                bc.replace_chain(i % 2 ? small : large);
            }
        }
        // Waits between 20 and about 170 milliseconds, so that the kill hits a different point in
        // each round.
        usleep(20000 + rng() % 150000);
        // SIGKILL cannot be caught, so no destructor or handler gets to finish the save.
        kill(child, SIGKILL);
        // Waits until the child is really gone, as it could otherwise still be writing while the
        // parent reads.
        waitpid(child, nullptr, 0);
        for (const char* name : {"chain.json", "mempool.json"}) {
            json::Value v;
            ASSERT_NO_THROW(v = json::parse(slurp(dir / name))) << name << " round " << round;
            EXPECT_TRUE(v.is_array());
        }
        std::size_t blocks = json::parse(slurp(dir / "chain.json")).as_array().size();
        // Parsing is not enough: the chain must be one of the two complete ones, not a shorter
        // mixture that happens to be valid JSON.
        EXPECT_TRUE(blocks == small.size() || blocks == large.size());
    }
    // A kill may leave a temporary copy behind, which is tolerated; other unexpected names fail
    // the test.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // Besides the two files: the derived indexes and the (empty) journal.
        EXPECT_TRUE(name == "chain.json" || name == "mempool.json" || name == "index" ||
                    name == "chain.json-journal" || name.find(".tmp") != std::string::npos)
            << name;
    }
}

}  // namespace
}  // namespace vrax::ledger
