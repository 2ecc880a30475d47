// The catch-up against stub peers in-process: a page that breaks off mid-way
// keeps its blocks, a lighter branch larger than the memory bound is staged
// and taken once heavier, a signature repeated in the peer's history is taken
// once buried deep enough (a batch that ends just after it waits for more), a linked peer's mempool
// is read within its bounds and offered what it lacks, and the rule of offering waiting payments
// again.
#include "node/catch_up.h"

#include "client/stub_node.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/ledger_fixture.h"
#include "support/eventually.h"
#include "support/records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>

#include <mutex>

namespace vrax::node {
namespace {

using json::Array;
using json::Value;
using namespace ledger::testing;
namespace nt = vrax::testing;
using Clock = std::chrono::steady_clock;

std::string text_of(const Array& blocks) {
    return json::to_text(Value(blocks), json::Style::Compact);
}

// A block on `prev` carrying a member of `pad` bytes that sorts before every
// other, so its proof of work costs no more than a small block's.
Value padded_on(const Value& prev, std::size_t pad, const std::string& difficulty) {
    Value block = json::Object{{"aa_pad", std::string(pad, 'p')},
                               {"index", prev.find("index")->as_integer() + json::Integer(1)},
                               {"timestamp", 1700000000},
                               {"transactions", Array{coinbase("1Branch")}},
                               {"previous_hash", *prev.find("hash")},
                               {"nonce", 0},
                               {"difficulty", difficulty}};
    auto found = ledger::search_nonce(ledger::NonceTemplate::from_block(block), difficulty.size(),
                                      1, [] { return false; });
    block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
    block.as_object().set("hash", ledger::to_hex(found->digest));
    return block;
}

// A peer serving `chain` (its genesis block is ours) through the catch-up
// routes, pages of every block from the one asked for; `cut_after` blocks
// into a page, the connection breaks off.
void serve_chain(httplib::Server& s, const Array& chain, std::size_t cut_after = 0) {
    s.Get("/api/tip", [&chain](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            json::to_text(
                json::Object{
                    {"hash", *chain.back().find("hash")},
                    {"index", json::Integer(static_cast<std::int64_t>(chain.size() - 1))},
                    {"work", json::Integer(static_cast<std::int64_t>(ledger::chain_work(chain)))}},
                json::Style::Compact),
            "application/json");
    });
    s.Post("/api/locate", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"hash\":\"" + kZeros + "\",\"index\":0}", "application/json");
    });
    s.Get(R"(/api/blocks/(\d+))", [&chain, cut_after](const httplib::Request& req,
                                                      httplib::Response& res) {
        const std::size_t from = std::stoul(req.matches[1]);
        Array page(chain.begin() + static_cast<std::ptrdiff_t>(std::min(from, chain.size())),
                   chain.end());
        std::string text = text_of(page);
        if (cut_after > 0 && page.size() > cut_after) {
            // The first blocks whole, then a piece of the next, then nothing.
            std::string head =
                text_of(Array(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(cut_after)));
            head.pop_back();
            head += ",{\"index\":";
            res.set_chunked_content_provider("application/json",
                                             [head](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(head.data(), head.size());
                                                 return false;  // breaks the connection off
                                             });
            return;
        }
        res.set_content(text, "application/json");
    });
}

class CatchUpTest : public ::testing::Test {
protected:
    // The ledger starts from `chain` (written as its file) and lists `peer`.
    void start(const Array& chain, const std::string& peer, CatchUpOptions options = {}) {
        write_chain(dir_.path(), chain);
        bc_ = std::make_unique<ledger::Blockchain>(dir_.path(), 1);
        peers_.add(peer);
        options.interval = std::chrono::seconds(0);
        options.threads = 1;
        options.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_ += std::string(line) + "\n";
        };
        catch_up_ = std::make_unique<CatchUp>(*bc_, peers_, std::move(options));
        catch_up_->start();
    }
    std::string log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    void TearDown() override {
        if (catch_up_) {
            catch_up_->stop();
        }
    }

    nt::TempDir dir_;
    std::unique_ptr<ledger::Blockchain> bc_;
    Peers peers_;
    std::unique_ptr<CatchUp> catch_up_;
    std::mutex log_mutex_;  // guards log_
    std::string log_;
};

TEST_F(CatchUpTest, PageThatBreaksOffMidWayKeepsItsBlocksAndTheNextStartsAfterThem) {
    Array theirs{genesis()};
    for (int i = 0; i < 7; ++i) {
        theirs.push_back(mined_on(theirs.back(), {coinbase("1Peer" + std::to_string(i))}, "00"));
    }
    client::test::StubNode peer([&](httplib::Server& s) { serve_chain(s, theirs, 2); });
    start({theirs[0]}, peer.url());
    EXPECT_TRUE(nt::eventually([&] { return bc_->get_chain() == theirs; })) << log();
    EXPECT_EQ(log().find("next try in"), std::string::npos) << log();
}

// News of more work that comes while the peer is backed off is not lost:
// with no regular looks, the peer is asked once its back-off ends.
TEST_F(CatchUpTest, NewsWhileThePeerIsBackedOffIsLookedAtWhenTheBackOffEnds) {
    Array theirs{genesis()};
    theirs.push_back(mined_on(theirs.back(), {coinbase("1Peer")}, "00"));
    std::atomic<bool> failing{true};
    client::test::StubNode peer([&](httplib::Server& s) {
        s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
            if (!failing) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        });
        serve_chain(s, theirs);
    });
    CatchUpOptions options;
    options.first_backoff = std::chrono::seconds(2);
    start({theirs[0]}, peer.url(), options);
    ASSERT_TRUE(nt::eventually([&] { return log().find("next try in 2 s") != std::string::npos; }))
        << log();
    failing = false;
    catch_up_->look_soon();
    EXPECT_TRUE(nt::eventually([&] { return bc_->get_chain() == theirs; })) << log();
}

TEST_F(CatchUpTest, LighterBranchLargerThanTheMemoryBoundIsStagedAndTakenOnceHeavier) {
    // Ours: two blocks at "0000" (work 131072). Theirs: 40 padded blocks at
    // "00" (10240), 400 KB in all, then one small block at "00000" (1048576).
    Array ours{genesis()};
    for (int i = 0; i < 2; ++i) {
        ours.push_back(mined_on(ours.back(), {coinbase("1Own")}, "0000"));
    }
    Array theirs{genesis()};
    for (int i = 0; i < 40; ++i) {
        theirs.push_back(padded_on(theirs.back(), 10000, "00"));
    }
    theirs.push_back(mined_on(theirs.back(), {coinbase("1Heavy")}, "00000"));
    client::test::StubNode peer([&](httplib::Server& s) { serve_chain(s, theirs); });
    CatchUpOptions options;
    options.max_pending_bytes = 32 * 1024;
    start(ours, peer.url(), options);
    EXPECT_TRUE(nt::eventually([&] { return bc_->get_chain() == theirs; })) << log();
    // The turn logs once it has ended.
    EXPECT_TRUE(nt::eventually([&] {
        return log().find("caught up from " + peer.url() +
                          ": took 41 block(s), tip now #41, after taking off 2 block(s)") !=
               std::string::npos;
    })) << log();
    EXPECT_EQ(log().find("next try in"), std::string::npos) << log();
    // The staging file went with the turn.
    const auto staging = dir_.path() / "catch-up";
    EXPECT_TRUE(!std::filesystem::exists(staging) || std::filesystem::is_empty(staging));
}

TEST_F(CatchUpTest, LighterBranchBeyondTheTurnsBytesIsNotTaken) {
    Array ours{genesis()};
    for (int i = 0; i < 2; ++i) {
        ours.push_back(mined_on(ours.back(), {coinbase("1Own")}, "0000"));
    }
    Array theirs{genesis()};
    for (int i = 0; i < 40; ++i) {
        theirs.push_back(padded_on(theirs.back(), 10000, "00"));
    }
    theirs.push_back(mined_on(theirs.back(), {coinbase("1Heavy")}, "00000"));
    client::test::StubNode peer([&](httplib::Server& s) { serve_chain(s, theirs); });
    CatchUpOptions options;
    options.max_pending_bytes = 32 * 1024;
    options.turn_bytes = 200 * 1024;
    start(ours, peer.url(), options);
    EXPECT_TRUE(nt::eventually([&] { return log().find("next try in") != std::string::npos; }))
        << log();
    EXPECT_EQ(bc_->get_chain(), ours);
}

// A chain whose history holds a payment twice (its mirrored signature), as
// older nodes mined it: genesis, then `length` blocks at "00" with the payment
// in block `first` and its mirror in block `again`.
Array chain_repeating(std::size_t length, std::size_t first, std::size_t again) {
    const Value pay = payment(new_wallet(), "1B", 5);
    Array chain{genesis()};
    for (Value& b :
         blocks_on(chain[0], length, {{first - 1, {pay}}, {again - 1, {mirrored(pay)}}})) {
        chain.push_back(std::move(b));
    }
    return chain;
}

TEST_F(CatchUpTest, RepeatNearTheEndOfABatchWaitsForTheBlocksThatBuryIt) {
    // Batches of a few blocks: the first ends just after the repeat.
    const Array theirs = chain_repeating(130, 1, 2);
    client::test::StubNode peer([&](httplib::Server& s) { serve_chain(s, theirs); });
    CatchUpOptions options;
    options.max_pending_bytes = 2048;
    start({theirs[0]}, peer.url(), options);
    EXPECT_TRUE(nt::eventually([&] { return bc_->get_chain() == theirs; })) << log();
    EXPECT_TRUE(nt::eventually([&] {
        return log().find(
                   "took 130 block(s), tip now #130; 1 payment(s) whose signature came "
                   "before taken as older nodes mined them") != std::string::npos;
    })) << log();
}

TEST_F(CatchUpTest, RepeatNearThePeersTipIsRefusedAndTheBlocksBeforeItTaken) {
    const Array theirs = chain_repeating(20, 3, 15);
    client::test::StubNode peer([&](httplib::Server& s) { serve_chain(s, theirs); });
    start({theirs[0]}, peer.url());
    EXPECT_TRUE(nt::eventually([&] {
        return log().find("took 14 block(s), tip now #14; then catch-up from " + peer.url() +
                          " stopped: block 15: a transaction's signature is already on the "
                          "branch (the 14 block(s) before it taken)") != std::string::npos;
    })) << log();
    EXPECT_EQ(bc_->get_chain(), Array(theirs.begin(), theirs.begin() + 15));
}

TEST_F(CatchUpTest, LinkedPeersMempoolIsReadWithinItsBoundAndOffersGoToWhatItLacks) {
    // The peer holds our chain and 300 payments; we hold one of our own.
    const Array chain = quick_chain();
    Array theirs;
    for (int i = 0; i < 300; ++i) {
        theirs.push_back(nt::signed_payment(nt::test_key(70), "1Them", 1, 1700000000 + i));
    }
    client::test::StubNode peer([&](httplib::Server& s) {
        serve_chain(s, chain);
        s.Get("/api/mempool", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(text_of(theirs), "application/json");
        });
    });
    std::mutex offered_mutex;  // guards offered
    std::vector<std::pair<std::optional<std::vector<std::string>>, std::vector<std::string>>>
        offered;
    CatchUpOptions options;
    options.take_payment = [this](const Value& tx) { return bc_->add_transaction(tx); };
    options.offer_payments = [&](std::optional<std::vector<std::string>> to,
                                 std::vector<std::string> payments) {
        std::lock_guard lock(offered_mutex);
        offered.emplace_back(std::move(to), std::move(payments));
    };
    const Value own = nt::signed_payment(nt::test_key(71), "1Us", 2, 1700000000);
    write_chain(dir_.path(), chain);
    write_mempool(dir_.path(), Array{own});
    start(chain, peer.url(), options);
    EXPECT_TRUE(nt::eventually([&] {
        std::lock_guard lock(offered_mutex);
        return !offered.empty();
    }));
    const Array mempool = bc_->get_mempool();
    ASSERT_EQ(mempool.size(), 1 + kMaxPulledPayments);
    EXPECT_EQ(mempool[0], own);
    EXPECT_EQ(Array(mempool.begin() + 1, mempool.end()),
              Array(theirs.begin(), theirs.begin() + kMaxPulledPayments));
    std::lock_guard lock(offered_mutex);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].first, std::vector<std::string>{peer.url()});
    EXPECT_EQ(offered[0].second,
              std::vector<std::string>{json::to_text(own, json::Style::Compact)});
}

TEST(WaitingPayments, AreOfferedOnceTheyWaitedAndThenAtMostOncePerWait) {
    const Value a = nt::signed_payment(nt::test_key(72), "1A", 1, 1700000000);
    const Value b = nt::signed_payment(nt::test_key(72), "1B", 1, 1700000000);
    const Value unsigned_entry = json::Object{{"sender", "1X"}, {"amount", 1}};
    const auto t0 = Clock::now();
    const auto wait = std::chrono::seconds(10);
    const auto s = [](int n) { return std::chrono::seconds(n); };
    WaitingPayments w;
    struct Step {
        int at;  // seconds after t0
        Array mempool;
        Array due;
    };
    const std::vector<Step> steps = {
        {0, {a, unsigned_entry}, {}},
        {9, {a, b}, {}},
        {10, {a, b}, {a}},
        {15, {a, b}, {}},
        {19, {a, b}, {b}},
        {20, {a, b}, {a}},
        {25, {b}, {}},      // a was mined: forgotten
        {29, {a, b}, {b}},  // a is new again
        {39, {a, b}, {a, b}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(w.due(step.mempool, t0 + s(step.at), wait, 10), step.due);
    }
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.due({a, b}, t0 + s(100), wait, 1), Array{a});
}

}  // namespace
}  // namespace vrax::node
