/*
 * Exercises block mining and the difficulty changes that follow it, on ledgers kept in temporary
 * directories. The mining tests write the chain file, and where needed the mempool file, before
 * constructing a Blockchain, because the constructor loads them; they then compare the block that
 * mine_block returns with the ledger's state. A mined block takes its difficulty from the tip
 * unless a retarget has left one pending, which the next mined block uses up. Two tests run the
 * search on a second thread while the first thread changes the chain under it. The retarget rule
 * is also checked alone, from a table of spans.
 */
#include "ledger/blockchain.h"

#include "json/reader.h"
#include "ledger/retarget.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

// Keeps the stored order, so comparing the result with a list checks the order of members as well
// as their presence.
std::vector<std::string> names(const json::Value& obj) {
    std::vector<std::string> out;
    for (const auto& m : obj.as_object())
        out.push_back(m.first);
    return out;
}

TEST(MineBlock, EmptyMempoolGivesCoinbaseOnlyBlockAppendedAndSaved) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Blockchain bc(dir.path());
    auto block = bc.mine_block("1Miner");
    ASSERT_TRUE(block);
    EXPECT_EQ(names(*block),
              (std::vector<std::string>{"index", "timestamp", "transactions", "previous_hash",
                                        "nonce", "difficulty", "hash"}));
    EXPECT_EQ(*block->find("index"), json::Value(2));
    EXPECT_EQ(*block->find("difficulty"), json::Value("00"));
    // Relies on quick_chain() giving the same block on each call: its timestamps, recipient and
    // difficulty are fixed.
    EXPECT_EQ(*block->find("previous_hash"), *quick_chain()[1].find("hash"));
    const std::string& hash = block->find("hash")->as_string();
    EXPECT_EQ(hash, block_hash(*block));
    EXPECT_EQ(hash.substr(0, 2), "00");
    const json::Array& txs = block->find("transactions")->as_array();
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(names(txs[0]),
              (std::vector<std::string>{"sender", "recipient", "amount", "timestamp"}));
    EXPECT_EQ(*txs[0].find("amount"), json::Value(BLOCK_REWARD));
    EXPECT_EQ(bc.get_balance("1Miner"), json::Value(50));
    EXPECT_EQ(json::parse(json::read_file(dir / "chain.json")).as_array().back(), *block);
}

TEST(MineBlock, TakesTheFirstTenWaitingTransactionsAsTheyStand) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    json::Array waiting;
    for (int i = 0; i < 12; ++i) {
        // Not even signed: the rules apply when a transaction is submitted.
        waiting.push_back(json::Object{{"sender", "1S"}, {"recipient", "1R"}, {"amount", i + 1}});
    }
    write_mempool(dir.path(), waiting);
    Blockchain bc(dir.path(), 2);
    auto block = bc.mine_block("1Miner");
    ASSERT_TRUE(block);
    const json::Array& txs = block->find("transactions")->as_array();
    ASSERT_EQ(txs.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(txs[i + 1], waiting[i]);
    // The amounts run from 1 to 12. The block holds the coinbase and the first ten, so 1R receives
    // 1 + ... + 10 = 55, and the entries of 11 and 12 stay waiting in their order.
    EXPECT_EQ(bc.get_mempool(), (json::Array{waiting[10], waiting[11]}));
    EXPECT_EQ(bc.get_balance("1R"), json::Value(55));
}

TEST(MineBlock, UnusableTipDifficultyMinesAtTheDefault) {
    // In turn: characters other than zeros, no zeros at all, a number instead of a string, and
    // nine zeros, one more than the longest usable length of 8. Each falls back to four zeros.
    for (json::Value odd :
         {json::Value("abc"), json::Value(""), json::Value(4), json::Value("000000000")}) {
        TempDir dir;
        json::Value tip = genesis();
        tip.as_object().set("difficulty", odd);
        write_chain(dir.path(), {tip});
        Blockchain bc(dir.path());
        auto block = bc.mine_block("1Miner");
        ASSERT_TRUE(block);
        EXPECT_EQ(*block->find("difficulty"), json::Value("0000"));
        EXPECT_EQ(block->find("hash")->as_string().substr(0, 4), "0000");
    }
}

TEST(MineBlock, PeerBlockDuringTheSearchGivesNoBlockAndChangesNothingElse) {
    TempDir dir;
    json::Array chain = quick_chain();
    // Eight zeros take minutes even hashing many nonces at once: the search
    // can only end by noticing the peer block. Nothing checks the proof of
    // blocks read from the file.
    chain[1].as_object().set("difficulty", "00000000");
    write_chain(dir.path(), chain);
    write_mempool(dir.path(), {coinbase("1Waiting")});
    Blockchain bc(dir.path(), 2);
    // std::launch::async forces a real thread; a deferred call would not start until get(). The
    // future is declared after bc, so on an early return its destructor waits for the search
    // before bc is destroyed.
    auto mining = std::async(std::launch::async, [&] { return bc.mine_block("1Miner"); });
    // Gives the search time to start on the old tip. If the peer block came first, mine_block
    // would build on it at "00" and return a block.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    BlockVerdict v = bc.append_peer_block(mined_on(chain[1], {coinbase("1Peer")}, "00"));
    ASSERT_TRUE(v.accepted) << v.reason;
    ASSERT_EQ(mining.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(mining.get());
    EXPECT_EQ(bc.get_chain().size(), 3u);
    EXPECT_EQ(bc.get_mempool().size(), 1u);
    EXPECT_EQ(bc.get_balance("1Miner"), json::Value(0));
    // Adding the peer block and abandoning the search leave no pending difficulty behind.
    EXPECT_FALSE(bc.next_difficulty());
    // The next search builds on the peer's block and takes its difficulty.
    auto next = bc.mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->find("difficulty"), json::Value("00"));
}

TEST(MineBlock, ReloadThatKeepsLengthAndTipDoesNotStopTheSearch) {
    TempDir dir;
    json::Array chain = quick_chain();
    // Five zeros: long enough a search for many reloads to fall inside it.
    chain[1].as_object().set("difficulty", "00000");
    write_chain(dir.path(), chain);
    Blockchain bc(dir.path());
    auto mining = std::async(std::launch::async, [&] { return bc.mine_block("1Miner"); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int reloads = 0;
    // The short wait both paces the reloads and notices the end of the search. The deadline turns
    // a search that keeps restarting into a failure instead of an endless loop.
    while (mining.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the search never ended";
        bc.replace_chain(chain);
        ++reloads;
    }
    auto block = mining.get();
    ASSERT_TRUE(block) << "after " << reloads << " reloads";
    EXPECT_EQ(*block->find("previous_hash"), *chain[1].find("hash"));
}

// `span` is the time in seconds across ten blocks, so the average in `line` is a tenth of it: 4799
// gives 479.9. `current` and `expected` count the zeros of the difficulty.
struct RetargetCase {
    json::Value span;
    std::size_t current;
    std::size_t expected;
    std::string line;
};

TEST(Retarget, ThresholdsBoundsAndLines) {
    // A span below 4800 adds a zero and one above 7200 removes one; the two limits themselves
    // change nothing. The wording follows the change of length, not the pace: 100 at length 8
    // cannot go higher and reads as healthy, while 5400 at length 12 is cut to 8 and reads as too
    // slow. The choice uses the span before rounding, so 7200.5 is slow although it prints as
    // 720.0.
    const RetargetCase cases[] = {
        {4000, 4, 5, "\u26a1 Blocks too fast (400.0s avg). Increasing difficulty to 00000"},
        {4800, 4, 4, "\u2705 Block time is healthy (480.0s avg). Difficulty unchanged"},
        {4799, 4, 5, "\u26a1 Blocks too fast (479.9s avg). Increasing difficulty to 00000"},
        {7200, 4, 4, "\u2705 Block time is healthy (720.0s avg). Difficulty unchanged"},
        {7201, 4, 3, "\U0001f422 Blocks too slow (720.1s avg). Decreasing difficulty to 000"},
        {100, 8, 8, "\u2705 Block time is healthy (10.0s avg). Difficulty unchanged"},
        {10000, 2, 2, "\u2705 Block time is healthy (1000.0s avg). Difficulty unchanged"},
        {5400, 4, 4, "\u2705 Block time is healthy (540.0s avg). Difficulty unchanged"},
        {-5, 4, 5, "\u26a1 Blocks too fast (-0.5s avg). Increasing difficulty to 00000"},
        // Lengths outside 2..8 come back into range.
        {5400, 12, 8, "\U0001f422 Blocks too slow (540.0s avg). Decreasing difficulty to 00000000"},
        {5400, 0, 2, "\u26a1 Blocks too fast (540.0s avg). Increasing difficulty to 00"},
        // Spans of any size are compared and printed whole.
        {json::Integer::from_decimal(
             "98765432109876543210987654321098765432109876543210987654321098765432107")
             .value(),
         4, 3,
         "\U0001f422 Blocks too slow "
         "(9876543210987654321098765432109876543210987654321098765432109876543210.7s avg). "
         "Decreasing difficulty to 000"},
        {json::Integer::from_decimal("-9007199254740993").value(), 4, 5,
         "\u26a1 Blocks too fast (-900719925474099.3s avg). Increasing difficulty to 00000"},
        {9, 4, 5, "\u26a1 Blocks too fast (0.9s avg). Increasing difficulty to 00000"},
        {0, 4, 5, "\u26a1 Blocks too fast (0.0s avg). Increasing difficulty to 00000"},
        // A double timestamp (a chain written elsewhere) gives a double span.
        {4000.0, 4, 5, "\u26a1 Blocks too fast (400.0s avg). Increasing difficulty to 00000"},
        {7200.5, 4, 3, "\U0001f422 Blocks too slow (720.0s avg). Decreasing difficulty to 000"},
        {1e70, 4, 3,
         "\U0001f422 Blocks too slow "
         "(1000000000000000072531436381529235126158374409646521955518210155479040.0s avg). "
         "Decreasing difficulty to 000"},
    };
    for (const RetargetCase& c : cases) {
        Retarget r = retarget(c.span, c.current);
        EXPECT_EQ(r.new_length, c.expected) << c.line;
        EXPECT_EQ(r.line, c.line);
    }
}

// A ledger whose tenth block was just mined on nine blocks at "00", the first
// stamped `first_timestamp`; with what mining the tenth printed.
std::pair<std::unique_ptr<Blockchain>, std::string> mine_tenth(TempDir& dir,
                                                               json::Value first_timestamp) {
    auto now = static_cast<std::int64_t>(time(nullptr));
    json::Array chain = {genesis(now)};
    // The genesis block keeps the hash it was built with, and the next block copies that as its
    // previous_hash, so the links hold whatever the timestamp is.
    chain[0].as_object().set("timestamp", first_timestamp);
    for (int i = 1; i < 9; ++i) {
        chain.push_back(mined_on(chain.back(), {coinbase("1Early")}, "00", now));
    }
    write_chain(dir.path(), chain);
    auto bc = std::make_unique<Blockchain>(dir.path());
    ::testing::internal::CaptureStdout();
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns one.
    EXPECT_TRUE(bc->mine_block("1Miner"));
    return {std::move(bc), ::testing::internal::GetCapturedStdout()};
}

TEST(Retarget, RunsAfterTheTenthMinedBlockAndIsUsedOnce) {
    TempDir dir;
    auto [bc, printed] =
        mine_tenth(dir, json::Integer(static_cast<std::int64_t>(time(nullptr)) - 50));
    // The span is about 50 seconds, far below 4800, so "00" grows to "000". The clock may move on
    // while mining, so the test compares just the start of the line.
    EXPECT_EQ(printed.rfind("\u26a1 Blocks too fast (", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(bc->next_difficulty(), std::optional<std::string>("000"));
    auto eleventh = bc->mine_block("1Miner");
    ASSERT_TRUE(eleventh);
    EXPECT_EQ(*eleventh->find("difficulty"), json::Value("000"));
    EXPECT_FALSE(bc->next_difficulty());
    // The twelfth takes the tip's difficulty.
    EXPECT_EQ(*bc->mine_block("1Miner")->find("difficulty"), json::Value("000"));
}

TEST(Retarget, SpanOfTimestampsBeyondDoublePrecisionIsExact) {
    // The first timestamp, about -2^60, has no exact double: subtracting
    // after a conversion would change the last digits of the span.
    TempDir dir;
    // The number is 2^60 + 1. Doubles of that size are more than one apart, so a span computed in
    // doubles could not keep its last digit.
    const json::Integer first = json::Integer(static_cast<std::int64_t>(time(nullptr))) -
                                json::Integer(1152921504606846977);
    auto [bc, printed] = mine_tenth(dir, first);
    const json::Array mined = bc->get_chain();
    const json::Value& last = *mined.back().find("timestamp");
    std::string digits = (last.as_integer() - first).to_string();
    // Putting the point before the last digit divides by ten without rounding, as 4799 becomes
    // 479.9. The digits come from the timestamp the mined block really got, so the clock does not
    // matter.
    digits.insert(digits.size() - 1, ".");
    // The tip mines at "00": a slow window keeps the length at its minimum.
    EXPECT_EQ(printed,
              "\u2705 Block time is healthy (" + digits + "s avg). Difficulty unchanged\n");
}

TEST(Retarget, WindowWithoutNumericTimestampIsSkipped) {
    TempDir dir;
    auto [bc, printed] = mine_tenth(dir, json::Value("yesterday"));
    // Mining itself still succeeds, as mine_tenth checks; just the retarget is left out, with no
    // line printed and no difficulty pending.
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(bc->next_difficulty());
}

TEST(Retarget, PeerBlockReachingTenDoesNotRetarget) {
    TempDir dir;
    json::Array chain = {genesis()};
    for (int i = 1; i < 9; ++i)
        chain.push_back(mined_on(chain.back(), {coinbase("1E")}));
    write_chain(dir.path(), chain);
    Blockchain bc(dir.path());
    ::testing::internal::CaptureStdout();
    // All ten timestamps are equal, so the span is 0 and a retarget would print a line and raise
    // "00" to "000". Silence and no pending difficulty show that none ran.
    EXPECT_TRUE(bc.append_peer_block(mined_on(chain.back(), {coinbase("1P")})).accepted);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(bc.get_chain().size(), 10u);
    EXPECT_FALSE(bc.next_difficulty());
}

}  // namespace
}  // namespace vrax::ledger
