// The checked sync against real vrax-node processes (and a stub for answers a
// node never gives), and vrax-node --sync-from.
#include "node/chain_sync.h"

#include "json/reader.h"
#include "ledger/ledger_fixture.h"
#include "client/stub_node.h"
#include "support/node_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vrax::node {
namespace {

using json::Array;
using json::Value;
using ledger::testing::coinbase;
using ledger::testing::genesis;
using ledger::testing::mined_on;
using ledger::testing::new_wallet;
using ledger::testing::payment;
using ledger::testing::Wallet;
using Outcome = SyncResult::Outcome;
using vrax::testing::NodeProcess;
using vrax::testing::read_text;
using vrax::testing::start_node;
using vrax::testing::TempDir;

// `blocks` blocks on `base`, each with a coinbase paying `miner` and the
// given payments in the first one.
Array grow(Array chain, int blocks, const std::string& miner, Array payments = {}) {
    for (int i = 0; i < blocks; ++i) {
        // Each timestamp follows the chain's length, so coinbases to one miner differ from block
        // to block: on a lone genesis block the first gets 1700000001, the next 1700000002.
        Array txs{coinbase(miner, 50, 1700000000 + static_cast<int>(chain.size()))};
        if (i == 0) {
            // The payments are moved out, which is fine because only the first round reads them
            // and grow owns its copy. The chain is a copy too, so the caller's base stays usable.
            for (Value& p : payments) {
                txs.push_back(std::move(p));
            }
        }
        // mined_on builds on the current last block, so blocks have to be added one at a time and
        // in order.
        chain.push_back(mined_on(chain.back(), std::move(txs), "00"));
    }
    return chain;
}

// Sets up the two sides of a sync: serve() runs a real node on the remote chain, and local() opens
// a ledger in this process on the chain that may be replaced. The helpers below read the local
// folder directly, so the tests see what is on disk and not only what the ledger reports.
class ChainSync : public ::testing::Test {
protected:
    // A vrax-node serving `chain` from a data folder of its own.
    std::unique_ptr<NodeProcess> serve(const Array& chain) {
        auto dir = std::make_unique<TempDir>();
        vrax::testing::write_ledger_files(dir->path(), chain);
        auto node = start_node(dir->path());
        // The fixture keeps the folder, because the node goes on using it after this function
        // returns. Fixture members outlive the locals of a test body, so the folder is removed
        // only after the node is gone.
        dirs_.push_back(std::move(dir));
        return node;
    }

    // The local ledger, holding `chain` (and `mempool`) from the start.
    ledger::Blockchain& local(const Array& chain, const Array& mempool = {}) {
        vrax::testing::write_ledger_files(local_dir_.path(), chain, mempool);
        // The files must be written before the ledger is built on them. A second call replaces the
        // ledger, and a reference from an earlier call then dangles.
        bc_ = std::make_unique<ledger::Blockchain>(local_dir_.path());
        return *bc_;
    }

    // Compares raw text rather than parsed blocks, so even a rewrite with equal content would be
    // noticed.
    std::string chain_bytes() const { return read_text(local_dir_ / "chain.json"); }

    std::vector<std::filesystem::path> backups() const {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(local_dir_.path())) {
            if (e.path().filename().string().find(".replaced") != std::string::npos) {
                found.push_back(e.path());
            }
        }
        return found;
    }

    // Declared before bc_ and therefore destroyed after it: the folder stays in place until the
    // ledger that uses it is gone.
    TempDir local_dir_;
    std::unique_ptr<ledger::Blockchain> bc_;
    std::vector<std::unique_ptr<TempDir>> dirs_;
};

TEST_F(ChainSync, UnusableAnswersChangeNothing) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        Outcome outcome;
        const char* error;
    };
    // Two kinds of refusal: a status other than 200 gives http_error whatever the body says, while
    // a 200 whose body is no chain gives failed.
    const std::vector<Case> cases = {
        {"status 500", 500, R"({"error":"boom"})", Outcome::http_error, "500"},
        {"empty array", 200, "[]", Outcome::failed, "not a chain"},
        {"JSON object", 200, R"({"chain":[]})", Outcome::failed, "not a chain"},
        {"array of numbers", 200, "[1,2]", Outcome::failed, "not a chain"},
        {"not JSON", 200, "<html>", Outcome::failed, "not a chain"},
    };
    ledger::Blockchain& bc = local(grow({genesis()}, 2, "1Local"));
    const std::string before = chain_bytes();
    for (const Case& c : cases) {
        // The handlers capture the case by reference, which holds because the stub lives for one
        // round of the loop only.
        client::test::StubNode stub([&](httplib::Server& s) {
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                res.status = c.status;
                res.set_content(c.body, "application/json");
            });
        });
        SyncResult r = sync_chain_from(bc, stub.url());
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
        EXPECT_EQ(chain_bytes(), before) << c.name;
        // The genesis block and the two blocks grown on it.
        EXPECT_EQ(bc.chain_length(), 3u) << c.name;
        EXPECT_TRUE(backups().empty()) << c.name;
    }
}

TEST_F(ChainSync, NodeDownIsAFailureThatChangesNothing) {
    ledger::Blockchain& bc = local(grow({genesis()}, 1, "1Local"));
    const std::string before = chain_bytes();
    std::string url;
    {
        // A real node is started and stopped only for its URL: the address is well formed, but
        // nothing answers there any more.
        TempDir dir;
        auto node = start_node(dir.path());
        url = node->url();
        node->stop();
    }
    SyncResult r = sync_chain_from(bc, url);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_NE(r.error.find(url), std::string::npos) << r.error;
    EXPECT_EQ(chain_bytes(), before);
}

TEST_F(ChainSync, TamperedChainIsRefusedNamingTheBlock) {
    Array remote = grow({genesis()}, 4, "1Remote");
    // Changes the content after mining and leaves the stored hash as it was, so the block
    // contradicts itself. Index 3 is also the block's number, since the genesis block is block 0.
    remote[3].as_object().find("transactions")->as_array()[0].as_object().set("amount", 5000);
    auto node = serve(remote);
    ledger::Blockchain& bc = local(grow({genesis()}, 1, "1Local"));
    const std::string before = chain_bytes();
    SyncResult r = sync_chain_from(bc, node->url(), {.threads = 2});
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.error, "block 3: hash does not match the block's content");
    // Of the five blocks served, the count of 3 covers blocks 0 to 2, those ahead of the bad one.
    EXPECT_EQ(r.blocks, 3u);  // the download ended at the bad block
    EXPECT_EQ(chain_bytes(), before);
    EXPECT_EQ(bc.chain_length(), 2u);
    EXPECT_TRUE(backups().empty());
}

TEST_F(ChainSync, ShorterValidChainReplacesTheLocalOneAndKeepsABackup) {
    const Array remote = grow({genesis()}, 1, "1Remote");
    auto node = serve(remote);
    ledger::Blockchain& bc = local(grow({genesis()}, 3, "1Local"));
    const std::string before = chain_bytes();
    // Without only_if_more_work a valid chain is taken even when it is shorter, here two blocks in
    // place of four. That drops local blocks, which is why this path needs the backup.
    SyncResult r = sync_chain_from(bc, node->url());
    ASSERT_EQ(r.outcome, Outcome::adopted) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.blocks, 2u);
    EXPECT_EQ(bc.get_chain(), remote);
    // The balances must follow the new chain: the three local coinbases of 50 are gone, and the
    // single remote one counts.
    EXPECT_EQ(bc.get_balance("1Local"), Value(0));
    EXPECT_EQ(bc.get_balance("1Remote"), Value(50));
    ASSERT_TRUE(r.backup);
    EXPECT_TRUE(std::regex_match(r.backup->filename().string(),
                                 std::regex(R"(chain\.json\.\d{8}T\d{6}Z\.replaced)")))
        << *r.backup;
    EXPECT_EQ(read_text(*r.backup), before);
    EXPECT_EQ(backups(), std::vector<std::filesystem::path>{*r.backup});
    ASSERT_EQ(r.warnings.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the warning
    // begins with the sign.
    EXPECT_EQ(r.warnings[0].rfind("\u26a0\ufe0f ", 0), 0u) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find(r.backup->string()), std::string::npos) << r.warnings[0];

    // A second replacement in the same second gets a name of its own.
    auto other = serve(grow({genesis()}, 2, "1Other"));
    // The file as the first sync left it. It differs from the original text, so the checks below
    // show that each backup holds its own version and that the second did not overwrite the first.
    const std::string middle = chain_bytes();
    SyncResult again = sync_chain_from(bc, other->url());
    ASSERT_EQ(again.outcome, Outcome::adopted) << again.error;
    ASSERT_TRUE(again.backup);
    EXPECT_NE(*again.backup, *r.backup);
    EXPECT_EQ(read_text(*again.backup), middle);
    EXPECT_EQ(read_text(*r.backup), before);
}

TEST_F(ChainSync, ChainThatExtendsTheLocalOneNeedsNoBackup) {
    const Array mine = grow({genesis()}, 1, "1Local");
    const Array remote = grow(mine, 2, "1Remote");
    auto node = serve(remote);
    ledger::Blockchain& bc = local(mine);
    // The remote chain contains every local block and adds two, so it has more work and nothing is
    // lost by taking it. Both the backup and the warning about it are therefore absent.
    SyncResult r = sync_chain_from(bc, node->url(), {.only_if_more_work = true});
    ASSERT_EQ(r.outcome, Outcome::adopted) << r.error;
    EXPECT_EQ(bc.get_chain(), remote);
    EXPECT_FALSE(r.backup);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_TRUE(backups().empty());
}

// The caller sees each block arrive and may end the download: nothing of it
// stays, on disk or in the ledger.
TEST_F(ChainSync, CancelledDownloadChangesNothingAndLeavesNoStagedFile) {
    const Array mine = grow({genesis()}, 1, "1Local");
    auto node = serve(grow(mine, 5, "1Remote"));
    ledger::Blockchain& bc = local(mine);
    const std::string before = chain_bytes();
    auto names = [&] {
        std::set<std::string> found;
        // Recursive, so that a staged file in a subfolder would be found as well; the set makes
        // the comparison independent of the iteration order.
        for (const auto& e : std::filesystem::recursive_directory_iterator(local_dir_.path())) {
            found.insert(e.path().lexically_relative(local_dir_.path()).string());
        }
        return found;
    };
    // Listed after the ledger has opened, so files it may create on opening are not mistaken for
    // leftovers of the sync.
    const std::set<std::string> files = names();
    std::vector<std::size_t> seen;
    SyncOptions options;
    options.on_block = [&](std::size_t blocks) {
        seen.push_back(blocks);
        // True for 1 and 2, false for 3. The remote chain has seven blocks, so seeing exactly 1,
        // 2, 3 shows that the download ended at the first false.
        return blocks < 3;
    };
    SyncResult r = sync_chain_from(bc, node->url(), options);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.error, "the download was cancelled");
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(bc.get_chain(), mine);
    EXPECT_EQ(chain_bytes(), before);
    EXPECT_EQ(names(), files);
}

TEST_F(ChainSync, NewDataFolderNeedsNoBackup) {
    // Every node's genesis block has the time of its own creation.
    const Array remote = grow({genesis(1700000000)}, 2, "1Remote");
    auto node = serve(remote);
    // The two genesis blocks differ, so the remote chain does not extend the local one. A ledger
    // holding nothing but its genesis block still has nothing worth keeping, so no backup is made.
    ledger::Blockchain& bc = local({genesis(1800000000)});
    SyncResult r = sync_chain_from(bc, node->url(), {.only_if_more_work = true});
    ASSERT_EQ(r.outcome, Outcome::adopted) << r.error;
    EXPECT_EQ(bc.get_chain(), remote);
    EXPECT_FALSE(r.backup);
    EXPECT_TRUE(backups().empty());
}

TEST_F(ChainSync, MempoolLosesWhatTheNewChainCarries) {
    const Wallet w = new_wallet();
    const Value carried = payment(w, "1Bob", 5, 1700000200);
    const Value waiting = payment(w, "1Bob", 6, 1700000201);
    Value carried_mirrored = carried;
    // The same payment with another signature text. It must leave the mempool when the chain
    // brings the original, so comparing signatures as plain text would not be enough.
    carried_mirrored.as_object().set(
        "signature", ledger::testing::mirror(carried.find("signature")->as_string()));
    auto node = serve(grow({genesis()}, 2, "1Remote", {carried}));
    ledger::Blockchain& bc = local({genesis()});
    ASSERT_TRUE(bc.add_transaction(carried_mirrored));
    ASSERT_TRUE(bc.add_transaction(waiting));
    SyncResult r = sync_chain_from(bc, node->url());
    ASSERT_EQ(r.outcome, Outcome::adopted) << r.error;
    EXPECT_EQ(bc.get_mempool(), Array{waiting});
    // The wallet never received any coins, so the carried payment of 5 takes it below zero; the
    // waiting payment of 6 does not count, as it is in no block.
    EXPECT_EQ(bc.get_balance(w.address), Value(-5));
    EXPECT_FALSE(bc.add_transaction(carried)) << "the new chain's signatures are held";
}

TEST_F(ChainSync, OnlyIfMoreWorkJudgesByWorkNotLength) {
    // Blocks at "00" carry 256 each, at "0000" 65536.
    auto at = [](int blocks, const std::string& difficulty, const std::string& miner) {
        Array chain{genesis()};
        for (int i = 0; i < blocks; ++i) {
            chain.push_back(mined_on(chain.back(), {coinbase(miner, 50, 1700000000 + i)},
                                     difficulty));
        }
        return chain;
    };
    struct Case {
        const char* name;
        Array remote;
        Array local;
        Outcome outcome;
    };
    // The work, leaving out the genesis block: 256 against 768, then 768 against 768, then 1280
    // against 65536, and last 65536 against 768. Equal work keeps the local chain, so two nodes on
    // equal chains do not keep swapping.
    const std::vector<Case> cases = {
        {"shorter, same difficulty", at(1, "00", "1Remote"), at(3, "00", "1Local"), Outcome::kept},
        {"equal work", at(3, "00", "1Remote"), at(3, "00", "1Local"), Outcome::kept},
        {"longer, less work", at(5, "00", "1Remote"), at(1, "0000", "1Local"), Outcome::kept},
        {"shorter, more work", at(1, "0000", "1Remote"), at(3, "00", "1Local"), Outcome::adopted},
    };
    // All cases share one local folder, and an adopted chain leaves a backup in it. The adopting
    // case therefore has to stay last, or the checks for no backups in the kept cases would fail.
    for (const Case& c : cases) {
        auto node = serve(c.remote);
        ledger::Blockchain& bc = local(c.local);
        const std::string before = chain_bytes();
        SyncResult r = sync_chain_from(bc, node->url(), {.only_if_more_work = true});
        EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.error;
        if (c.outcome == Outcome::kept) {
            EXPECT_NE(r.error.find("not more than the work"), std::string::npos) << r.error;
            EXPECT_EQ(chain_bytes(), before) << c.name;
            EXPECT_TRUE(backups().empty()) << c.name;
        } else {
            EXPECT_EQ(bc.get_chain(), c.remote) << c.name;
        }
    }
    // The line says when a longer chain was refused for its work.
    auto node = serve(at(5, "00", "1Remote"));
    // Five blocks of 256 against one of 65536: the remote chain is longer and still loses, which
    // the message must explain to a user who compares only lengths.
    SyncResult r = sync_chain_from(local(at(1, "0000", "1Local")), node->url(),
                                   {.only_if_more_work = true});
    EXPECT_NE(r.error.find("longer, but with less work"), std::string::npos) << r.error;
}

TEST_F(ChainSync, RepeatedSignaturesAreTakenWithOneWarning) {
    const Wallet w = new_wallet();
    const Value p = payment(w, "1Bob", 5, 1700000200);
    Array remote = grow({genesis()}, 1, "1Remote", {p});
    // The payment is in block 1 once and in block 2 twice, so two of its three appearances are
    // repeats and the first repeat is in block 2. These are the numbers the warning has to give.
    remote = grow(remote, 1, "1Remote", {p, p});
    auto node = serve(remote);
    ledger::Blockchain& bc = local({genesis()});
    SyncResult r = sync_chain_from(bc, node->url());
    ASSERT_EQ(r.outcome, Outcome::adopted) << r.error;
    // One warning sums up both repeats. No backup warning joins it, because the local ledger held
    // only its genesis block.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("\u26a0\ufe0f ", 0), 0u);
    EXPECT_NE(r.warnings[0].find("2 payment"), std::string::npos) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find("block 2"), std::string::npos) << r.warnings[0];
    EXPECT_EQ(bc.chain_length(), 3u);
}

TEST(NodeSyncFrom, LateNodeCatchesUp) {
    TempDir first_dir, late_dir;
    vrax::testing::write_ledger_files(first_dir.path(), grow({genesis()}, 3, "1First"));
    auto first = start_node(first_dir.path());
    // The late node starts in an empty folder, and its chain is read as soon as start_node
    // returns, so the sync must be finished by then.
    auto late = start_node(late_dir.path(), {"--sync-from", first->url()});
    auto chain_of = [](const NodeProcess& n) {
        return vrax::testing::body_of(n.client().Get("/api/chain"));
    };
    EXPECT_EQ(chain_of(*late), chain_of(*first));
    // Four blocks: the genesis block and the three grown on it.
    EXPECT_NE(late->err().find("took 4 blocks from " + first->url()), std::string::npos)
        << late->err();
}

TEST(NodeSyncFrom, StartsOnItsOwnChainWhenTheSyncFails) {
    TempDir tampered_dir, late_dir;
    Array tampered = grow({genesis()}, 3, "1First");
    tampered[2].as_object().set("nonce", 1);
    vrax::testing::write_ledger_files(tampered_dir.path(), tampered);
    auto bad = start_node(tampered_dir.path());
    auto late = start_node(late_dir.path(), {"--sync-from", bad->url()});
    auto r = late->client().Get("/api/chain");
    ASSERT_TRUE(r);
    // Only the late node's own genesis block; blocks received before the bad one must not remain.
    EXPECT_EQ(json::parse(r->body).as_array().size(), 1u);
    EXPECT_NE(late->err().find("kept the local chain; the sync failed: block 2: "),
              std::string::npos)
        << late->err();

    const std::string down = bad->url();
    bad->stop();
    late->stop();  // one node per data folder
    // The same folder again, now with a source that does not answer. A sync that fails for this
    // reason must not keep the node from starting either.
    auto later = start_node(late_dir.path(), {"--sync-from", down});
    EXPECT_NE(later->err().find("kept the local chain"), std::string::npos) << later->err();
}

TEST(NodeSyncFrom, MalformedUrlIsAUsageError) {
    // run_node is used here because the process is expected to end by itself: the URL's scheme is
    // refused, with status 2 and a message that names the option.
    vrax::testing::Exit e = vrax::testing::run_node({"--sync-from", "ftp://127.0.0.1:1"});
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find("--sync-from"), std::string::npos) << e.err;
}

}  // namespace
}  // namespace vrax::node
