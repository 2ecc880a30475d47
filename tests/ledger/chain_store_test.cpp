// The chain on disk: appends and cuts in place with the same bytes as a
// whole-file write, all-or-nothing under a writer killed at every step, and
// indexes that are rebuilt whenever they do not match the file.
#include "ledger/chain_store.h"

#include "json/reader.h"
#include "ledger/blockchain.h"
#include "ledger/chain_check.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
    return json::read_file(p);
}

// The ledger's view and the two files agree, and the chain file holds the
// bytes that writing the whole chain gives.
void expect_consistent(const std::filesystem::path& dir, const Blockchain& bc) {
    const json::Array chain = bc.get_chain();
    EXPECT_EQ(slurp(dir / "chain.json"), json::to_text(chain, json::Style::File));
    EXPECT_EQ(*bc.chain_compact_text(), json::to_text(chain, json::Style::Compact));
    EXPECT_EQ(bc.tip().length, chain.size());
    EXPECT_EQ(bc.tip().work, chain_work(chain));
    EXPECT_EQ(json::parse(slurp(dir / "mempool.json")).as_array(), bc.get_mempool());
}

TEST(ChainStore, AppendsAndCutsGiveTheBytesOfAWholeFileWrite) {
    TempDir dir;
    Wallet a = new_wallet();
    json::Value g = genesis();
    json::Value b1 = mined_on(g, {coinbase(a.address)});
    write_chain(dir.path(), {g, b1});
    Blockchain bc(dir.path());
    ASSERT_TRUE(bc.add_transaction(payment(a, "1B", 5, 1700000100)));
    ASSERT_TRUE(bc.mine_block("1Miner"));
    ASSERT_TRUE(bc.mine_block("1Miner"));
    expect_consistent(dir.path(), bc);
    ASSERT_TRUE(bc.append_peer_block(mined_on(*bc.block_at(3), {coinbase("1Peer")})).accepted);
    expect_consistent(dir.path(), bc);
    // A reorganisation cuts back to block 1 and puts a heavier branch on.
    BranchCheck c = check_branch({mined_on(b1, {coinbase("1Other")}, "0000")}, 2, b1);
    ASSERT_TRUE(c.branch);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bc.adopt_branch(*c.branch).outcome, BranchVerdict::Outcome::adopted);
    ::testing::internal::GetCapturedStdout();
    expect_consistent(dir.path(), bc);
    EXPECT_EQ(bc.get_mempool().size(), 1u);  // A -> B waits again
    // A restart trusts the indexes it finds matching the file.
    const json::Array before = bc.get_chain();
    Blockchain again(dir.path());
    EXPECT_FALSE(again.reindexed_at_start());
    EXPECT_EQ(again.get_chain(), before);
    EXPECT_EQ(again.get_balance("1Other"), json::Value(50));
    EXPECT_EQ(again.get_balance("1Miner"), json::Value(0));
    expect_consistent(dir.path(), again);
}

// The writer is stopped at each step of a change: the next start finds both
// files old or both new, never torn or apart, and indexes that agree.
TEST(ChainStore, WriterKilledAtEveryStepLeavesBothFilesOldOrNew) {
    const StoreStep steps[] = {StoreStep::journal_written, StoreStep::journal_flushed,
                               StoreStep::chain_half_written, StoreStep::chain_written,
                               StoreStep::chain_flushed, StoreStep::mempool_replaced};
    Wallet a = new_wallet();
    const json::Value g = genesis();
    const json::Value b1 = mined_on(g, {coinbase(a.address)});
    const json::Value pay = payment(a, "1B", 5, 1700000100);
    const json::Value own2 = mined_on(b1, {coinbase("1Own"), pay});
    // Two changes: an append that takes the waiting payment, and a
    // reorganisation that gives it back.
    const json::Value peer2 = mined_on(b1, {coinbase("1Peer"), pay});
    const json::Value heavy2 = mined_on(b1, {coinbase("1Heavy")}, "0000");
    for (const bool reorganise : {false, true}) {
        for (const StoreStep at : steps) {
            SCOPED_TRACE(std::string(reorganise ? "reorganisation" : "append") + ", step " +
                         std::to_string(static_cast<int>(at)));
            TempDir dir;
            write_chain(dir.path(), reorganise ? json::Array{g, b1, own2} : json::Array{g, b1});
            write_mempool(dir.path(), reorganise ? json::Array{} : json::Array{pay});
            { Blockchain warm(dir.path()); }  // indexes built
            const std::string chain_before = slurp(dir / "chain.json");
            const std::string mempool_before = slurp(dir / "mempool.json");

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Blockchain bc(dir.path());
                set_store_step_hook([at](StoreStep s) {
                    if (s == at) {
                        ::_exit(7);
                    }
                });
                ::testing::internal::CaptureStdout();
                if (reorganise) {
                    BranchCheck c = check_branch({heavy2}, 2, b1);
                    bc.adopt_branch(*c.branch);
                } else {
                    bc.append_peer_block(peer2);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 7);  // every step is reached

            Blockchain bc(dir.path());
            // A killed process loses nothing its writes handed to the system:
            // once the chain file holds the whole tail, the change is done.
            const bool done = at >= StoreStep::chain_written;
            EXPECT_EQ(bc.rolled_back_at_start(), !done);
            if (done) {
                EXPECT_NE(slurp(dir / "chain.json"), chain_before);
                EXPECT_EQ(bc.tip().length, 3u);
                EXPECT_EQ(bc.get_mempool(),
                          reorganise ? json::Array{pay} : json::Array{});
            } else {
                EXPECT_EQ(slurp(dir / "chain.json"), chain_before);
                EXPECT_EQ(slurp(dir / "mempool.json"), mempool_before);
            }
            expect_consistent(dir.path(), bc);
            EXPECT_EQ(slurp(dir / "chain.json-journal"), "");
        }
    }
}

TEST(ChainStore, ChainFileChangedByHandIsReindexed) {
    TempDir dir;
    const json::Value g = genesis();
    const json::Value b1 = mined_on(g, {coinbase("1A")});
    write_chain(dir.path(), {g, b1});
    { Blockchain bc(dir.path()); }
    // Another chain of the same length, and then one block more: both differ
    // from what the index recorded (size or tip).
    const json::Value other1 = mined_on(g, {coinbase("1B", 50, 1700000001)});
    for (const json::Array& chain :
         {json::Array{g, other1}, json::Array{g, other1, mined_on(other1, {coinbase("1C")})}}) {
        write_chain(dir.path(), chain);
        Blockchain bc(dir.path());
        EXPECT_TRUE(bc.reindexed_at_start());
        EXPECT_EQ(bc.get_chain(), chain);
        EXPECT_EQ(bc.get_balance("1A"), json::Value(0));
        EXPECT_EQ(bc.get_balance("1B"), json::Value(50));
        EXPECT_EQ(bc.find_block(b1.find("hash")->as_string()), std::nullopt);
        EXPECT_EQ(bc.find_block(other1.find("hash")->as_string()), 1u);
    }
    // Written elsewhere with other spacing: read, and put in the file's own
    // form, so that appends keep that form.
    {
        std::ofstream out(dir / "chain.json");
        out << "[\n  " << json::to_text(g, json::Style::Compact) << ",\n  "
            << json::to_text(other1, json::Style::Canonical) << "\n]\n";
    }
    Blockchain bc(dir.path());
    EXPECT_TRUE(bc.reindexed_at_start());
    ASSERT_TRUE(bc.mine_block("1Miner"));
    expect_consistent(dir.path(), bc);
    EXPECT_EQ(bc.get_chain().size(), 3u);
}

TEST(ChainStore, TornEndWithoutJournalStopsTheStartNamingFileAndOffset) {
    TempDir dir;
    const json::Value g = genesis();
    const json::Value b1 = mined_on(g, {coinbase("1A")});
    write_chain(dir.path(), {g, b1});
    { Blockchain bc(dir.path()); }
    std::string text = slurp(dir / "chain.json");
    text.resize(text.size() - 20);
    { std::ofstream(dir / "chain.json", std::ios::binary | std::ios::trunc) << text; }
    try {
        Blockchain bc(dir.path());
        FAIL() << "started on a torn chain file";
    } catch (const LoadError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find((dir / "chain.json").string()), std::string::npos) << what;
        EXPECT_NE(what.find("byte offset " + std::to_string(text.size())), std::string::npos)
            << what;
    }
    EXPECT_EQ(slurp(dir / "chain.json"), text);  // nothing cut back
}

TEST(ChainStore, IndexesMissingOrOfAnotherVersionAreRebuilt) {
    TempDir dir;
    const json::Value g = genesis();
    const json::Value b1 = mined_on(g, {coinbase("1A")});
    write_chain(dir.path(), {g, b1});
    write_mempool(dir.path(), {});
    { Blockchain bc(dir.path()); }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "index" / "chain.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        Blockchain bc(dir.path());
        EXPECT_TRUE(bc.reindexed_at_start());
        EXPECT_EQ(bc.get_balance("1A"), json::Value(50));
    }
    { Blockchain bc(dir.path()); EXPECT_FALSE(bc.reindexed_at_start()); }
    std::filesystem::remove_all(dir / "index");
    Blockchain bc(dir.path());
    EXPECT_TRUE(bc.reindexed_at_start());
    EXPECT_EQ(bc.get_balance("1A"), json::Value(50));
    expect_consistent(dir.path(), bc);
}

TEST(Mempool, BoundedInCountAndBytes) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Blockchain bc(dir.path());
    Wallet a = new_wallet();
    // A payment whose extra member makes it large: the byte bound is reached
    // well before the count.
    const std::string filler(600 * 1024, 'x');
    std::size_t taken = 0;
    std::size_t per_entry = 0;
    TxVerdict last = TxVerdict::accepted;
    for (int i = 0; i < 20 && last == TxVerdict::accepted; ++i) {
        json::Value tx = payment(a, "1B", 1, 1700000000 + i);
        tx.as_object().set("memo", filler);
        per_entry = json::to_text(tx, json::Style::File).size() + 2;
        last = bc.submit_transaction(tx);
        taken += last == TxVerdict::accepted;
    }
    EXPECT_EQ(last, TxVerdict::mempool_full);
    EXPECT_EQ(taken, (kMaxMempoolBytes - 2) / per_entry);
    EXPECT_EQ(bc.get_mempool().size(), taken);
    EXPECT_EQ(json::parse(slurp(dir / "mempool.json")).as_array().size(), taken);
}

}  // namespace
}  // namespace vrax::ledger
