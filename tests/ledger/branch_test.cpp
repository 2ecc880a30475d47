// Branches with more work: the fork choice, the check of a branch, and the
// reorganisation that gives the payments of taken-off blocks back.
#include "json/reader.h"
#include "ledger/blockchain.h"
#include "ledger/chain_check.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

TEST(ForkChoice, WorkIsSixteenToTheZerosAndLengthDecidesNothing) {
    auto with_difficulty = [](json::Value d) {
        json::Value b = json::Object{{"index", 1}};
        b.as_object().set("difficulty", std::move(d));
        return b;
    };
    const std::vector<std::pair<json::Value, Work>> cases = {
        {"00", 256},      {"0000", 65536}, {"00000000", Work{1} << 32}, {"0", 0},
        {"000000000", 0}, {"00a", 0},      {json::Value(4), 0},
    };
    for (const auto& [difficulty, work] : cases) {
        EXPECT_EQ(block_work(with_difficulty(difficulty)), work)
            << json::to_text(difficulty, json::Style::Compact);
    }
    EXPECT_EQ(block_work(json::Object{{"index", 1}}), 0u);

    // The genesis block counts for nothing.
    json::Array chain{genesis(), with_difficulty("000")};
    EXPECT_EQ(chain_work(chain), 4096u);

    const Work thousand_easy = 1000 * block_work(with_difficulty("00"));
    const Work twelve_hard = 12 * block_work(with_difficulty("0000"));
    EXPECT_FALSE(prefer_branch(thousand_easy, twelve_hard));
    EXPECT_TRUE(prefer_branch(twelve_hard, thousand_easy));
    EXPECT_FALSE(prefer_branch(twelve_hard, twelve_hard));  // equal work keeps one's own
}

// A ledger whose chain is genesis, b1 (paying A) and one more block of its
// own at "00" holding A -> B 5; the peer's branch forks after b1.
struct Forked {
    TempDir dir;
    Wallet a = new_wallet();
    json::Value g = genesis();
    json::Value b1 = mined_on(g, {coinbase(a.address)});
    json::Value pay_b = payment(a, "1B", 5, 1700000100);
    json::Value own2 = mined_on(b1, {coinbase("1Own"), pay_b}, "00");
    std::unique_ptr<Blockchain> bc;

    Forked() {
        write_chain(dir.path(), {g, b1, own2});
        write_mempool(dir.path(), {});
        bc = std::make_unique<Blockchain>(dir.path());
    }

    CheckedBranch checked(json::Array blocks, std::size_t first = 2) {
        BranchCheck c = check_branch(std::move(blocks), first, first == 2 ? b1 : g);
        EXPECT_TRUE(c.branch) << c.failure.failure();
        return std::move(*c.branch);
    }
};

TEST(Reorganisation, PaymentsOfTakenOffBlocksWaitAgainAndCarriedOnesLeave) {
    Forked f;
    json::Value pay_c = payment(f.a, "1C", 3, 1700000200);
    ASSERT_TRUE(f.bc->add_transaction(pay_c));
    json::Value peer2 = mined_on(f.b1, {coinbase("1Peer")}, "000");
    json::Value peer3 = mined_on(peer2, {coinbase("1Peer"), pay_c}, "00");

    const std::string own_tip = f.own2.find("hash")->as_string();
    ::testing::internal::CaptureStdout();
    BranchVerdict v = f.bc->adopt_branch(f.checked({peer2, peer3}));
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(v.outcome, BranchVerdict::Outcome::adopted) << v.reason;
    EXPECT_EQ(v.depth, 1u);
    EXPECT_EQ(v.added, 2u);
    EXPECT_EQ(v.resurrected, 1u);
    EXPECT_EQ(out, "\U0001f500 Reorganisation of depth 1: old tip #2 " + own_tip + ", new tip #3 " +
                       peer3.find("hash")->as_string() +
                       "; 1 payment(s) back in the mempool, 0 not returned\n");
    EXPECT_EQ(f.bc->get_chain(), (json::Array{f.g, f.b1, peer2, peer3}));
    // A -> B waits again; A -> C is on the new chain and has left.
    EXPECT_EQ(f.bc->get_mempool(), json::Array{f.pay_b});
    EXPECT_EQ(f.bc->get_balance(f.a.address), json::Value(47));
    EXPECT_EQ(f.bc->get_balance("1C"), json::Value(3));
    EXPECT_EQ(f.bc->get_balance("1B"), json::Value(0));
    EXPECT_EQ(f.bc->get_balance("1Own"), json::Value(0));
    EXPECT_EQ(f.bc->get_balance("1Peer"), json::Value(100));
    EXPECT_EQ(f.bc->tip().work, chain_work(f.bc->get_chain()));
    EXPECT_EQ(f.bc->tip().length, 4u);
    // Both files hold the new state, and a restart finds it.
    EXPECT_EQ(json::parse(json::read_file(f.dir / "chain.json")).as_array(), f.bc->get_chain());
    EXPECT_EQ(json::parse(json::read_file(f.dir / "mempool.json")).as_array(),
              json::Array{f.pay_b});
    // The payment that waits again is mined in the next block.
    auto next = f.bc->mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("transactions")->as_array().at(1), f.pay_b);
    EXPECT_EQ(f.bc->get_balance("1B"), json::Value(5));
}

// A payment comes back exactly when "/api/transaction" would take it on the
// new chain: no balance is looked at (balances may go below zero), so X -> Y
// and then Y -> Z, both taken off, both wait again, in chain order.
TEST(Reorganisation, PaymentsComeBackByThePostedPaymentRulesAloneInChainOrder) {
    TempDir dir;
    Wallet a = new_wallet();
    Wallet y = new_wallet();
    json::Value g = genesis();
    json::Value b1 = mined_on(g, {coinbase(a.address)});
    json::Value a_to_y = payment(a, y.address, 30, 1700000100);
    json::Value a_to_c = payment(a, "1C", 30, 1700000101);  // 60 > the 50 A holds
    json::Value carried = payment(a, "1D", 1, 1700000102);
    json::Value own2 = mined_on(b1, {coinbase("1Own"), a_to_y, a_to_c, carried}, "00");
    // Y's coins came from the block that goes.
    json::Value y_to_z = payment(y, "1Z", 20, 1700000103);
    json::Value own3 = mined_on(own2, {coinbase("1Own"), y_to_z}, "00");
    write_chain(dir.path(), {g, b1, own2, own3});
    Blockchain bc(dir.path());

    // The branch carries `carried` with its mirror signature.
    json::Value mirrored = carried;
    mirrored.as_object().set("signature", mirror(carried.find("signature")->as_string()));
    json::Value peer2 = mined_on(b1, {coinbase("1Peer"), mirrored}, "0000");
    BranchCheck c = check_branch({peer2}, 2, b1);
    ASSERT_TRUE(c.branch) << c.failure.failure();
    ::testing::internal::CaptureStdout();
    BranchVerdict v = bc.adopt_branch(*c.branch);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(v.outcome, BranchVerdict::Outcome::adopted) << v.reason;
    EXPECT_EQ(v.depth, 2u);
    EXPECT_EQ(bc.get_mempool(), (json::Array{a_to_y, a_to_c, y_to_z}));
    EXPECT_EQ(v.returned, (json::Array{a_to_y, a_to_c, y_to_z}));
    EXPECT_EQ(v.resurrected, 3u);
    EXPECT_NE(out.find("3 payment(s) back in the mempool, 1 not returned (1 on the new chain)"),
              std::string::npos)
        << out;
    EXPECT_EQ(bc.get_balance(a.address), json::Value(49));
    // The returned payments are mined again, in their order.
    auto next = bc.mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("transactions")->as_array().size(), 4u);
    EXPECT_EQ(bc.get_balance("1Z"), json::Value(20));
    EXPECT_EQ(bc.get_balance(a.address), json::Value(-11));
}

TEST(Reorganisation, BranchesThatCannotBeTakenChangeNothing) {
    Forked f;
    const std::string chain_file = json::read_file(f.dir / "chain.json");
    const std::string mempool_file = json::read_file(f.dir / "mempool.json");
    const json::Array chain = f.bc->get_chain();

    // Equal work: the same difficulty as the block it would replace.
    json::Value equal = mined_on(f.b1, {coinbase("1Peer")}, "00");
    // Follows a block 1 that this chain does not hold.
    json::Value other_b1 = mined_on(f.g, {coinbase("1Other")});
    json::Value on_other = mined_on(other_b1, {coinbase("1Peer")}, "0000");
    json::Value repeats = mined_on(f.own2, {coinbase("1Peer")}, "00");
    json::Value above_own = mined_on(f.own2, {coinbase("1Peer"), f.pay_b}, "0000");

    struct Case {
        const char* name;
        BranchCheck check;
        BranchVerdict::Outcome outcome;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"equal work", check_branch({equal}, 2, f.b1), BranchVerdict::Outcome::less_work});
    cases.push_back({"unknown fork point", check_branch({on_other}, 2, other_b1),
                     BranchVerdict::Outcome::stale});
    cases.push_back({"beyond the tip",
                     check_branch({mined_on(repeats, {coinbase("1P")}, "00")}, 4, repeats),
                     BranchVerdict::Outcome::stale});
    cases.push_back({"signature below the fork", check_branch({above_own}, 3, f.own2),
                     BranchVerdict::Outcome::refused});
    for (Case& c : cases) {
        ASSERT_TRUE(c.check.branch) << c.name << ": " << c.check.failure.failure();
        ::testing::internal::CaptureStdout();
        BranchVerdict v = f.bc->adopt_branch(*c.check.branch);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(v.outcome, c.outcome) << c.name << ": " << v.reason;
        EXPECT_FALSE(v.reason.empty()) << c.name;
        EXPECT_EQ(f.bc->get_chain(), chain) << c.name;
        EXPECT_EQ(json::read_file(f.dir / "chain.json"), chain_file) << c.name;
        EXPECT_EQ(json::read_file(f.dir / "mempool.json"), mempool_file) << c.name;
    }
}

TEST(Reorganisation, SearchInProgressEndsAndTheNextBuildsOnTheNewTip) {
    Forked f;
    // Eight zeros take minutes even hashing many nonces at once: the search
    // can only end by noticing the new blocks. Nothing checks the proof of
    // blocks read from the file.
    json::Array chain = f.bc->get_chain();
    chain[2].as_object().set("difficulty", "00000000");
    write_chain(f.dir.path(), chain);
    f.bc = std::make_unique<Blockchain>(f.dir.path(), 2);
    auto mining = std::async(std::launch::async, [&] { return f.bc->mine_block("1Miner"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    json::Value peer3 = mined_on(chain[2], {coinbase("1Peer")}, "00");
    BranchCheck c = check_branch({peer3}, 3, chain[2]);
    ASSERT_TRUE(c.branch) << c.failure.failure();
    BranchVerdict v = f.bc->adopt_branch(*c.branch);
    ASSERT_EQ(v.outcome, BranchVerdict::Outcome::adopted) << v.reason;
    EXPECT_EQ(v.depth, 0u);
    ASSERT_EQ(mining.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(mining.get());
    auto next = f.bc->mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->find("previous_hash"), *peer3.find("hash"));
}

TEST(BranchCheck, RefusesBranchesAPeerBlockCouldNotForm) {
    Wallet a = new_wallet();
    json::Value g = genesis();
    json::Value b1 = mined_on(g, {coinbase(a.address)});
    json::Value pay = payment(a, "1B", 5);
    json::Value ok2 = mined_on(b1, {coinbase("1P"), pay});
    json::Value twice3 = mined_on(ok2, {coinbase("1P"), pay});
    json::Value unlinked3 = mined_on(b1, {coinbase("1Q")});
    unlinked3.as_object().set("index", 3);
    json::Value forged3 = mined_on(ok2, {coinbase("1P")});
    forged3.as_object().set("nonce", forged3.find("nonce")->as_integer() + json::Integer(1));

    struct Case {
        const char* name;
        json::Array blocks;
        std::size_t first;
        const json::Value* before;
        std::size_t bad_block;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 2, &b1, 0},
        {"after nothing", {b1}, 0, &g, 0},
        {"payment twice on the branch", {ok2, twice3}, 2, &b1, 1},
        {"broken link", {ok2, unlinked3}, 2, &b1, 1},
        {"proof of work", {ok2, forged3}, 2, &b1, 1},
        {"wrong height", {ok2}, 3, &b1, 0},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 3u}) {
            BranchCheck check = check_branch(c.blocks, c.first, *c.before, threads);
            EXPECT_FALSE(check.branch) << c.name;
            EXPECT_EQ(check.failure.bad_block, c.bad_block)
                << c.name << ": " << check.failure.reason;
        }
    }
    BranchCheck good = check_branch({ok2}, 2, b1);
    ASSERT_TRUE(good.branch) << good.failure.failure();
    EXPECT_EQ(good.branch->work(), 256u);
    EXPECT_EQ(good.branch->previous_hash(), b1.find("hash")->as_string());
}

// Older nodes mined some payments twice (a mirrored signature, say): such a
// repeat is taken, and counted, once it lies kBuriedRepeatDepth blocks below
// the branch's end, within the branch or against the chain below the fork;
// nearer the end it is refused, with the blocks given back and the number
// before it that would pass alone.
TEST(BranchCheck, RepeatedSignatureIsTakenOnlyBuriedDeepBelowTheBranchsEnd) {
    static_assert(kBuriedRepeatDepth == 100);
    const Wallet a = new_wallet();
    const json::Value pay = payment(a, "1B", 5, 1700000100);
    const json::Value pay2 = payment(a, "1B", 6, 1700000101);
    const json::Value g = genesis();
    const json::Value b1 = mined_on(g, {coinbase(a.address)});
    const json::Value b2 = mined_on(b1, {coinbase("1Own"), pay});

    struct Case {
        const char* name;
        bool pay_below_fork;  // the chain holds b2 (carrying pay); the branch follows it
        std::map<std::size_t, json::Array> payments;
        std::size_t length;
        std::optional<std::size_t> refused;  // else taken
        std::size_t passing_or_repeats;      // passing when refused, else repeats counted
    };
    const json::Value copy = mirrored(pay);
    const std::vector<Case> cases = {
        {"100 below the end", false, {{0, {pay}}, {1, {copy}}}, 102, {}, 1},
        {"99 below the end", false, {{0, {pay}}, {1, {copy}}}, 101, 1, 1},
        {"twice in a block 100 below the end", false, {{0, {pay, copy}}}, 101, {}, 1},
        {"twice in the last block", false, {{100, {pay, copy}}}, 101, 100, 100},
        {"buried, then one near the end",
         false,
         {{0, {pay, pay2}}, {1, {copy}}, {110, {mirrored(pay2)}}},
         160,
         110,
         110},
        {"below the fork, 100 below the end", true, {{0, {copy}}}, 101, {}, 1},
        {"below the fork, 99 below the end", true, {{1, {copy}}}, 100, 1, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const json::Value& before = c.pay_below_fork ? b2 : b1;
        const json::Array chain = c.pay_below_fork ? json::Array{g, b1, b2} : json::Array{g, b1};
        write_chain(dir.path(), chain);
        write_mempool(dir.path(), {});
        Blockchain bc(dir.path());
        const json::Array blocks = blocks_on(before, c.length, c.payments);
        BranchCheck check = check_branch(blocks, chain.size(), before, 2);
        if (!check.branch) {
            ASSERT_EQ(c.refused, check.failure.bad_block) << c.name << ": " << check.failure.reason;
            EXPECT_TRUE(check.shallow_repeat) << c.name;
            EXPECT_EQ(check.passing, c.passing_or_repeats) << c.name;
            EXPECT_EQ(check.blocks, blocks) << c.name;
            continue;
        }
        BranchVerdict v = bc.adopt_branch(*check.branch);
        if (c.refused) {
            EXPECT_EQ(v.outcome, BranchVerdict::Outcome::refused) << c.name;
            EXPECT_EQ(v.refused_block, *c.refused) << c.name;
            EXPECT_EQ(v.passing, c.passing_or_repeats) << c.name;
            EXPECT_EQ(bc.get_chain(), chain) << c.name;
            // The blocks before it pass alone, and are taken.
            auto front = std::move(*check.branch).front(v.passing);
            ASSERT_TRUE(front) << c.name;
            EXPECT_EQ(bc.adopt_branch(*front).outcome, BranchVerdict::Outcome::adopted) << c.name;
            EXPECT_EQ(bc.chain_length(), chain.size() + v.passing) << c.name;
        } else {
            ASSERT_EQ(v.outcome, BranchVerdict::Outcome::adopted) << c.name << ": " << v.reason;
            EXPECT_EQ(v.repeated_signatures, c.passing_or_repeats) << c.name;
            EXPECT_EQ(bc.chain_length(), chain.size() + c.length) << c.name;
        }
    }
}

TEST(BranchCheck, PassingPrefixEndsWhereEveryRepeatInItIsBuried) {
    struct Case {
        std::vector<std::size_t> repeats;
        std::size_t limit;
        std::size_t passing;
    };
    const std::vector<Case> cases = {
        {{}, 7, 7},   {{5}, 200, 200},      {{5}, 105, 5},      {{5}, 106, 106},
        {{0}, 50, 0}, {{5, 150}, 180, 150}, {{5, 5}, 106, 106}, {{5, 150, 300}, 250, 150},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passing_prefix(c.repeats, c.limit), c.passing)
            << c.repeats.size() << " repeats, limit " << c.limit;
    }
}

TEST(ChainReads, LocatorThinsOutAndPagesAreBoundedInCountAndBytes) {
    TempDir dir;
    json::Array chain{genesis()};
    for (int i = 1; i < 30; ++i) {
        chain.push_back(mined_on(chain.back(), {coinbase("1M" + std::to_string(i))}));
    }
    write_chain(dir.path(), chain);
    Blockchain bc(dir.path());

    std::vector<std::size_t> at;
    for (const std::string& h : bc.locator()) {
        auto i = bc.find_block(h);
        ASSERT_TRUE(i) << h;
        at.push_back(*i);
    }
    EXPECT_EQ(at, (std::vector<std::size_t>{29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 18, 14, 6, 0}));
    EXPECT_FALSE(bc.find_block(std::string(64, 'f')));

    auto page = [&](std::size_t from, std::size_t count, std::size_t bytes) {
        return json::parse(bc.blocks_text(from, count, bytes)).as_array();
    };
    EXPECT_EQ(page(5, 3, 1 << 20), (json::Array{chain[5], chain[6], chain[7]}));
    EXPECT_EQ(page(28, 10, 1 << 20), (json::Array{chain[28], chain[29]}));
    EXPECT_EQ(page(30, 10, 1 << 20), json::Array{});
    EXPECT_EQ(page(5, 10, 1), json::Array{chain[5]});  // one block even past the bytes
    const std::size_t one = json::to_text(chain[5], json::Style::Compact).size();
    EXPECT_EQ(page(5, 10, one + 1).size(), 1u);  // "[" and one block reach it
    EXPECT_EQ(page(5, 10, one + 2).size(), 2u);
    EXPECT_EQ(bc.block_at(7), chain[7]);
    EXPECT_FALSE(bc.block_at(30));
}

}  // namespace
}  // namespace vrax::ledger
