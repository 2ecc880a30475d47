/*
 * Runs VRAX_Miner against in-process HTTP servers and checks its wallet slot, its balance query
 * and its mining loop. In the loop tests the miner gets a node and an address, then start_mining
 * starts a thread that posts to /api/mine and reports through callbacks. A Recorder collects those
 * reports under a mutex while the test thread waits for a number of "stats" events, stops the
 * miner and compares what was recorded. Atomics and mutexes guard what the server's handlers share
 * with the test, because they run on other threads.
 */
#include "client/vrax_miner.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "net/hostile_server.h"
#include "stub_node.h"

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vrax::client {
namespace {

using test::Latch;
using test::StubNode;
using test::unreachable_url;

const std::string kPass = "correct horse battery";

// Short pauses and stop waits keep the mining tests quick; what they check
// does not depend on the durations.
constexpr MinerTimings kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(300)};

// Records what a miner reports, from its mining thread, for the test thread.
class Recorder {
public:
    struct Event {
        std::string name;
        // Empty for block_mined; the figures come with the "stats" event of the same pass.
        std::optional<MiningStats> stats;
    };

    VRAX_Miner::EventCallback callback() {
        // The callback holds a pointer to this recorder, so the recorder must live as long as a
        // miner thread may still call it.
        return [this](const std::string& name, const std::optional<MiningStats>& data) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, data});
            // Events and log lines go into the same list, which lets a test check how the two
            // interleave.
            order_.push_back(name);
            cv_.notify_all();
        };
    }
    VRAX_Miner::LogCallback logger() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            order_.push_back("log:" + line);
            cv_.notify_all();
        };
    }
    // Waits (bounded) until n "stats" events have arrived.
    bool wait_stats(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(30)) {
        // The wait gives up the mutex while it sleeps, so the callbacks can record. The condition
        // is also checked before sleeping, so events that came earlier still count.
        std::unique_lock lock(mutex_);
        // count() would lock the mutex a second time and deadlock here, hence count_locked.
        return cv_.wait_for(lock, bound, [&] { return count_locked("stats") >= n; });
    }
    std::vector<Event> events() {
        // The getters return copies made under the lock, so a test can walk the result while the
        // mining thread goes on appending.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return count_locked(name);
    }

private:
    // The caller must hold mutex_.
    std::size_t count_locked(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_) {
            n += e.name == name ? 1 : 0;
        }
        return n;
    }
    std::mutex mutex_;  // guards events_, lines_ and order_
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> lines_;
    std::vector<std::string> order_;
};

TEST(SetNode, DropsEveryTrailingSlashAndNothingElse) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"http://h:1/base/", "http://h:1/base"},
        {"not a url", "not a url"},
        {"///", ""},
    };
    VRAX_Miner miner;
    // One miner takes all the cases, so each set_node must fully replace the URL before it. A path
    // such as /base stays, and a text of slashes alone becomes empty.
    for (const auto& c : cases) {
        miner.set_node(c.in);
        EXPECT_EQ(miner.node_url(), c.out) << c.in;
    }
}

TEST(MinerTimings, DefaultToHalfASecondPauseAndATwoSecondStopWait) {
    EXPECT_EQ(MinerTimings{}.pass_pause, std::chrono::milliseconds(500));
    EXPECT_EQ(MinerTimings{}.stop_wait, std::chrono::seconds(2));
}

TEST(MineLoop, PausesForTheGivenTimeAfterEachPass) {
    // A long pause holds the loop after its first pass: no second request
    // within a few of the default pauses.
    std::atomic<int> requests{0};
    StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = 500;
        });
    });
    // The first value is the pause after a pass, the second the longest time stop_mining waits for
    // the thread.
    VRAX_Miner miner({std::chrono::seconds(30), std::chrono::milliseconds(300)});
    miner.set_node(node.url());
    miner.set_address("1Miner");
    miner.start_mining([](const std::string&, const std::optional<MiningStats>&) {});
    // Waits up to 10 seconds (2000 * 5 ms) for the first request, so that the pause is measured
    // from a pass that has really begun.
    for (int i = 0; i < 2000 && requests.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 1500 ms is three default pauses of 500 ms. A loop that ignored the given 30 seconds would
    // have sent more requests by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    miner.stop_mining();
    EXPECT_EQ(requests.load(), 1);
}

TEST(Miner, StartsWithAnEmptyWalletSlotAndIdle) {
    VRAX_Miner miner;
    EXPECT_EQ(miner.address(), "");
    EXPECT_FALSE(miner.sk().has_value());
    EXPECT_FALSE(miner.running());
    // Without an address a pass fails and gives false; it does not throw.
    EXPECT_FALSE(miner.mine_once());
    miner.stop_mining();  // before any run: returns at once
}

TEST(WalletSlot, CreateThenLoadGivesTheSameKeyAndAddress) {
    VRAX_Miner creator;
    auto [address, enc] = creator.create_wallet(kPass);
    EXPECT_EQ(creator.address(), address);
    ASSERT_TRUE(creator.sk().has_value());
    // Deriving the address again from the held key shows that the two parts of the slot belong
    // together.
    EXPECT_EQ(crypto::address_from_vk(creator.sk()->public_key()), address);
    EXPECT_EQ(address[0], '1');

    VRAX_Miner loader;
    EXPECT_TRUE(loader.load_wallet(address, enc, kPass));
    EXPECT_EQ(loader.address(), address);
    // Comparing the raw bytes proves that the encrypted record gave back the very key that was
    // created.
    EXPECT_EQ(loader.sk()->raw(), creator.sk()->raw());
    EXPECT_TRUE(loader.vk().has_value());
}

TEST(WalletSlot, FailedLoadsChangeNothing) {
    VRAX_Miner other;
    auto [other_address, other_enc] = other.create_wallet(kPass);
    VRAX_Miner miner;
    auto [address, enc] = miner.create_wallet(kPass);
    // This is a copy, so enc stays intact; only the "ct" member is replaced, and the passphrase
    // for this record is the right one.
    json::Value damaged = enc;
    damaged.as_object().set("ct", "AAAA");
    const struct {
        const char* what;
        std::optional<std::string> address;
        std::optional<json::Value> enc;
        std::string pass;
    } cases[] = {
        {"wrong passphrase", other_address, other_enc, kPass + " "},
        {"damaged record", other_address, damaged, kPass},
        {"no encrypted key", other_address, std::nullopt, kPass},
        {"no address", std::nullopt, other_enc, kPass},
        {"empty address", std::string(), other_enc, kPass},
        {"not an object", other_address, json::Value("x"), kPass},
    };
    // The miner already holds a wallet, and each failed load must leave it in place. The
    // passphrase case differs by just one trailing space.
    for (const auto& c : cases) {
        EXPECT_FALSE(miner.load_wallet(c.address, c.enc, c.pass)) << c.what;
        EXPECT_EQ(miner.address(), address) << c.what;
        // The address alone would not reveal a load that swapped the key and then failed, so the
        // key is checked as well.
        EXPECT_EQ(crypto::address_from_vk(miner.sk()->public_key()), address) << c.what;
    }
}

// An edited address would send every reward to someone else: the key's own
// address is derived, and a record that names another is not opened.
TEST(WalletSlot, LoadRefusesAnAddressThatIsNotTheKeys) {
    VRAX_Miner a;
    auto [address_a, enc_a] = a.create_wallet(kPass);
    VRAX_Miner b;
    auto [address_b, enc_b] = b.create_wallet(kPass);
    VRAX_Miner miner;
    // The record opens with this passphrase, but its key derives address_a, so the load fails and
    // the slot stays empty.
    EXPECT_FALSE(miner.load_wallet(address_b, enc_a, kPass));
    EXPECT_EQ(miner.address(), "");
    EXPECT_FALSE(miner.sk());
    // The same record loads with its own address, which shows that the mismatch caused the
    // refusal, not the record or the passphrase.
    ASSERT_TRUE(miner.load_wallet(address_a, enc_a, kPass));
    EXPECT_EQ(miner.address(), address_a);
    EXPECT_EQ(miner.sk()->raw(), a.sk()->raw());
}

TEST(WalletSlot, HoldKeyTakesTheKeyWithItsOwnAddress) {
    const auto key = crypto::PrivateKey::from_hex(
        "0000000000000000000000000000000000000000000000000000000000000001");
    VRAX_Miner miner;
    // An address set by hand must not survive hold_key, which replaces it with the one derived
    // from the key.
    miner.set_address("1Before");
    miner.hold_key(key);
    // A fixed address catches a change in the derivation itself. Tests that call address_from_vk
    // for the expected value would not notice one.
    EXPECT_EQ(miner.address(), "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG");
    EXPECT_EQ(miner.sk()->raw(), key.raw());
    EXPECT_EQ(*miner.vk(), key.public_key());
}

TEST(WalletSlot, ImportDerivesTheAddressFromTheKey) {
    const std::string hex = "0000000000000000000000000000000000000000000000000000000000000001";
    VRAX_Miner miner;
    // Spaces around the hex text are accepted, as they come easily with pasted keys.
    auto [address, enc] = miner.load_from_private_key(" " + hex + " ", kPass);
    const auto key = crypto::PrivateKey::from_hex(hex);
    EXPECT_EQ(address, crypto::address_from_vk(key.public_key()));
    EXPECT_EQ(miner.address(), address);
    // The returned record must open with the same passphrase and hold the raw key bytes, not the
    // hex text that was passed in.
    const auto plain = crypto::decrypt_private_key(enc, kPass);
    EXPECT_EQ(crypto::Bytes(key.raw().begin(), key.raw().end()), plain);
}

TEST(WalletSlot, ImportRefusesBadKeysWithItsMessageAndKeepsTheWallet) {
    VRAX_Miner miner;
    auto [address, enc] = miner.create_wallet(kPass);
    // In order: one byte too short, one byte too long, zero (which is no valid private key), a
    // last character that is not hex, and no text.
    const std::string bad[] = {
        std::string(62, 'a'),
        std::string(66, 'a'),
        std::string(64, '0'),
        std::string(63, 'a') + "g",
        "",
    };
    for (const auto& hex : bad) {
        try {
            miner.load_from_private_key(hex, kPass);
            // Reached only when no exception was thrown. An exception of another type leaves the
            // test and fails it too.
            ADD_FAILURE() << "accepted " << hex;
        } catch (const InvalidPrivateKey& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Invalid private key: ")) << e.what();
        }
        // Checked after each bad key, so a refusal that first cleared the slot would show.
        EXPECT_EQ(miner.address(), address);
    }
}

// A node whose balance route answers with the given status and body.
struct BalanceCase {
    const char* what;
    int status;
    const char* body;
    // Empty when get_balance must give no value.
    std::optional<std::int64_t> expected;
};

TEST(GetBalance, ReadsTheNodesAnswer) {
    const BalanceCase cases[] = {
        {"a balance", 200, R"({"address":"1A","balance":150})", 150},
        {"a negative balance", 200, R"({"balance":-5})", -5},
        {"no balance member", 200, R"({"address":"1A"})", 0},
        {"a whole double", 200, R"({"balance":50.0})", 50},
        {"status 404", 404, R"({"balance":7})", std::nullopt},
        {"status 500", 500, "oops", std::nullopt},
        {"not JSON", 200, "<html>", std::nullopt},
        {"not an object", 200, "[1]", std::nullopt},
        {"a text balance", 200, R"({"balance":"7"})", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string seen_path;
        std::mutex seen_mutex;  // guards seen_path
        StubNode node([&](httplib::Server& s) {
            s.Get(R"(/api/balance/.*)", [&](const httplib::Request& req, httplib::Response& res) {
                {
                    std::lock_guard lock(seen_mutex);
                    seen_path = req.path;
                }
                res.status = c.status;
                res.set_content(c.body, "application/json");
            });
        });
        VRAX_Miner miner;
        // The added slash must be dropped, or the path seen by the node would start with two
        // slashes.
        miner.set_node(node.url() + "/");
        miner.set_address("1Addr");
        auto balance = miner.get_balance();
        if (c.expected) {
            ASSERT_TRUE(balance.has_value()) << c.what;
            EXPECT_EQ(*balance, json::Integer(*c.expected)) << c.what;
        } else {
            EXPECT_FALSE(balance.has_value()) << c.what;
        }
        std::lock_guard lock(seen_mutex);
        // This also holds for the failing cases: the request did reach the node, so the missing
        // value comes from the answer and not from a failed connection.
        EXPECT_EQ(seen_path, "/api/balance/1Addr") << c.what;
    }
}

TEST(GetBalance, GivesNoValueForAHostileNodeWithTheCause) {
    using vrax::test::HostileServer;
    // Both servers get a size of 268435456 bytes, 256 times the limit of 1048576 that the miner
    // names in its error text.
    HostileServer bomb(HostileServer::Mode::GzipBomb, 256 * 1024 * 1024);
    HostileServer big(HostileServer::Mode::OversizedDeclared, 256 * 1024 * 1024);
    for (const HostileServer* node : {&bomb, &big}) {
        VRAX_Miner miner;
        miner.set_node(node->url());
        miner.set_address("1A");
        std::string reason;
        EXPECT_FALSE(miner.get_balance(&reason).has_value());
        // Only the common start is compared, since the rest of the reason may differ between the
        // two kinds of answer.
        EXPECT_TRUE(reason.starts_with("bad answer from " + node->url())) << reason;
    }
}

TEST(MineOnce, AnOversizedAnswerIsAFailedPassNotABlock) {
    vrax::test::HostileServer big(vrax::test::HostileServer::Mode::OversizedStreamed,
                                  256 * 1024 * 1024);
    VRAX_Miner miner;
    miner.set_node(big.url());
    miner.set_address("1A");
    std::promise<std::string> first_failure;
    // The loop may fail more than once before it is stopped, and a second set_value on a promise
    // throws. The flag lets only the first reason through; the lambda is mutable because it
    // changes its own copy of it.
    miner.set_failure_callback([&, set = false](const std::string& reason) mutable {
        if (!set) {
            set = true;
            first_failure.set_value(reason);
        }
    });
    miner.start_mining([](const std::string&, const std::optional<MiningStats>&) {});
    // A reason that was set before this call is not lost, because the promise keeps it for the
    // future.
    auto got = first_failure.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // hang guard
    miner.stop_mining();
    EXPECT_EQ(got.get(), "bad answer from " + big.url() + ": answer larger than 1048576 bytes");
}

TEST(GetBalance, GivesNoValueWhenTheNodeIsDown) {
    VRAX_Miner miner;
    miner.set_node(unreachable_url());
    miner.set_address("1Addr");
    EXPECT_FALSE(miner.get_balance().has_value());
    // A URL that cannot be parsed must end as a missing value too, not as an exception.
    miner.set_node("http://[broken");
    EXPECT_FALSE(miner.get_balance().has_value());
}

TEST(MineLoop, LogsAttemptLinesAfterEveryFifthFailedPassAndStatsAfterEach) {
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_log_callback(rec.logger());
    miner.set_node(unreachable_url());
    miner.set_address("1ThisAddressIsLongerThanTwenty");
    miner.start_mining(rec.callback());
    // Eleven finished passes are enough for the lines of attempts 5 and 10 to have been logged.
    ASSERT_TRUE(rec.wait_stats(11));
    miner.stop_mining();
    const auto lines = rec.lines();
    ASSERT_GE(lines.size(), 3u);
    // The address is cut to its first 20 characters, then the dots follow.
    EXPECT_EQ(lines[0], "⛏️ Mining started for address 1ThisAddressIsLonger...");
    EXPECT_EQ(lines[1], "⏳ Mining attempt #5...");
    EXPECT_EQ(lines[2], "⏳ Mining attempt #10...");
    // Each attempt line follows the stats of the pass before it.
    const auto order = rec.order();
    std::size_t stats_before = 0;
    for (const auto& o : order) {
        if (o == "log:⏳ Mining attempt #5...") {
            // The fifth failure logs its line before it reports its own stats, so four stats
            // events come before it. In the same way attempt 10 has nine before it.
            EXPECT_EQ(stats_before, 4u);
        }
        if (o == "log:⏳ Mining attempt #10...") {
            EXPECT_EQ(stats_before, 9u);
        }
        // Counted after the checks, so the number covers only entries earlier than the current
        // one.
        stats_before += o == "stats" ? 1 : 0;
    }
    std::int64_t pass = 0;
    for (const auto& e : rec.events()) {
        ASSERT_EQ(e.name, "stats");
        ++pass;
        // A failed pass adds its 1000 hashes as well: the third event shows 3000 with no block
        // found.
        EXPECT_EQ(e.stats->hashes, 1000 * pass);
        EXPECT_EQ(e.stats->blocks, 0);
        EXPECT_EQ(e.stats->last_hash, "");
        EXPECT_GT(e.stats->uptime, 0.0);
    }
}

TEST(MineLoop, StartLineShowsAShortAddressWhole) {
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_log_callback(rec.logger());
    miner.set_node(unreachable_url());
    miner.set_address("1Short");
    miner.start_mining(rec.callback());
    ASSERT_TRUE(rec.wait_stats(1));
    miner.stop_mining();
    // The dots follow even when nothing was cut off.
    EXPECT_EQ(rec.lines().at(0), "⛏️ Mining started for address 1Short...");
}

// A node whose /api/mine answers are scripted by pass number (1-based).
std::unique_ptr<StubNode> scripted_node(std::function<std::pair<int, std::string>(int)> script,
                                        std::atomic<int>& requests,
                                        std::string* last_body = nullptr,
                                        std::mutex* body_mutex = nullptr) {
    // StubNode cannot be copied, so it is handed out by pointer. The handler keeps a reference to
    // requests, which must therefore outlive the node; the script is copied.
    return std::make_unique<StubNode>(
        [&requests, script, last_body, body_mutex](httplib::Server& s) {
            s.Post("/api/mine", [&requests, script, last_body, body_mutex](
                                    const httplib::Request& req, httplib::Response& res) {
                // Increment and read are one atomic step, so each request gets its own pass
                // number.
                const int n = ++requests;
                // A caller that passes last_body must pass body_mutex too, because it is locked
                // without a check of its own.
                if (last_body != nullptr) {
                    std::lock_guard lock(*body_mutex);
                    *last_body = req.body;
                }
                auto [status, body] = script(n);
                res.status = status;
                res.set_content(body, "application/json");
            });
        });
}

TEST(MineLoop, CountsOnlyAnswersWithAHash) {
    std::atomic<int> requests{0};
    std::string body;
    std::mutex body_mutex;  // guards body
    // Passes: block, 200 without hash, 200 with empty hash, 400, non-JSON, block.
    auto node = scripted_node(
        [](int n) -> std::pair<int, std::string> {
            switch (n) {
                case 1:
                    return {200, R"({"hash":"00aa","index":1})"};
                case 2:
                    return {200, R"({"index":2})"};
                case 3:
                    return {200, R"({"hash":""})"};
                case 4:
                    return {400, R"({"error":"Block #3 already exists!"})"};
                case 5:
                    return {200, "not json"};
                default:
                    return {200, R"({"hash":"00bb"})"};
            }
        },
        requests, &body, &body_mutex);
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_node(node->url());
    miner.set_address("1Miner");
    miner.start_mining(rec.callback());
    ASSERT_TRUE(rec.wait_stats(6));
    miner.stop_mining();
    const auto events = rec.events();
    std::vector<std::string> names;
    // Further passes may finish before stop_mining takes effect, so only the first eight events
    // are compared: one stats event for each of six passes and a block_mined for passes 1 and 6.
    for (std::size_t i = 0; i < events.size() && names.size() < 8; ++i) {
        names.push_back(events[i].name);
    }
    // Within a pass block_mined comes before stats.
    const std::vector<std::string> expected = {"block_mined", "stats", "stats",       "stats",
                                               "stats",       "stats", "block_mined", "stats"};
    EXPECT_EQ(names, expected);
    std::vector<MiningStats> stats;
    for (const auto& e : events) {
        // Skipping block_mined, which carries no figures, makes index i stand for pass i + 1. So
        // stats[5] is the sixth pass, with 6 * 1000 hashes.
        if (e.stats) {
            stats.push_back(*e.stats);
        }
    }
    EXPECT_EQ(stats[0].blocks, 1);
    EXPECT_EQ(stats[0].last_hash, "00aa");
    // Passes 2 to 5 added no block, although two of them were answered with status 200 and valid
    // JSON.
    EXPECT_EQ(stats[4].blocks, 1);
    EXPECT_EQ(stats[5].blocks, 2);
    EXPECT_EQ(stats[5].last_hash, "00bb");
    EXPECT_EQ(stats[5].hashes, 6000);
    std::lock_guard lock(body_mutex);
    // The body is compared as exact text, including the space after the colon.
    EXPECT_EQ(body, R"({"address": "1Miner"})");
}

TEST(MineLoop, AMinedBlockResetsTheFailedPassCount) {
    std::atomic<int> requests{0};
    auto node = scripted_node(
        [](int n) -> std::pair<int, std::string> {
            if (n == 5) {
                return {200, R"({"hash":"00cc"})"};
            }
            return {500, R"({"error":"Mining failed"})"};
        },
        requests);
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_log_callback(rec.logger());
    miner.set_node(node->url());
    miner.set_address("1Miner");
    miner.start_mining(rec.callback());
    // Passes 1 to 4 fail, pass 5 finds a block and passes 6 to 10 fail. The fifth failure in a row
    // is thus pass 10.
    ASSERT_TRUE(rec.wait_stats(10));
    miner.stop_mining();
    // Four failures, a block, then the first progress line after five more.
    std::size_t stats_before = 0;
    bool seen = false;
    for (const auto& o : rec.order()) {
        if (o == "log:⏳ Mining attempt #5...") {
            // Nine passes have reported by then. Without the reset the line would come in pass 6,
            // after only five.
            EXPECT_EQ(stats_before, 9u);
            seen = true;
        }
        stats_before += o == "stats" ? 1 : 0;
    }
    // Without this check the test would pass even if the line never appeared.
    EXPECT_TRUE(seen);
}

TEST(MineLoop, ARestartResetsCountersButKeepsTheLastHash) {
    std::atomic<int> requests{0};
    auto node = scripted_node(
        [](int n) -> std::pair<int, std::string> {
            // Only the first request yields a hash, so "00dd" in the second run can only be
            // carried over from the first.
            if (n == 1) {
                return {200, R"({"hash":"00dd"})"};
            }
            return {500, R"({"error":"Mining failed"})"};
        },
        requests);
    VRAX_Miner miner(kQuick);
    miner.set_node(node->url());
    miner.set_address("1Miner");
    Recorder first;
    miner.start_mining(first.callback());
    ASSERT_TRUE(first.wait_stats(2));
    miner.stop_mining();
    ASSERT_FALSE(miner.running());
    // A recorder of its own keeps the second run's events apart, so its first entry is the first
    // pass after the restart.
    Recorder second;
    miner.start_mining(second.callback());
    EXPECT_TRUE(miner.running());
    ASSERT_TRUE(second.wait_stats(1));
    miner.stop_mining();
    const auto s = second.events().at(0).stats;
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->blocks, 0);
    EXPECT_EQ(s->hashes, 1000);
    EXPECT_EQ(s->last_hash, "00dd");
}

TEST(MineLoop, ANewNodeOrAddressTakesEffectWithTheNextRequest) {
    std::mutex seen_mutex;  // guards seen
    std::vector<std::string> seen;
    auto route = [&](const std::string& name) {
        // The name is captured by copy because the handler runs long after route has returned; the
        // mutex and the list outlive both nodes and are taken by reference.
        return [&, name](httplib::Server& s) {
            s.Post("/api/mine", [&, name](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(seen_mutex);
                seen.push_back(name + " " + req.body);
                res.status = 500;
            });
        };
    };
    StubNode first(route("first"));
    StubNode second(route("second"));
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_node(first.url());
    miner.set_address("1Before");
    miner.start_mining(rec.callback());
    ASSERT_TRUE(rec.wait_stats(1));
    // A pass may start before or between these two calls and mix old and new values. That is why
    // only the first and the last request are compared below.
    miner.set_node(second.url());
    miner.set_address("1After");
    ASSERT_TRUE(rec.wait_stats(3));
    miner.stop_mining();
    std::lock_guard lock(seen_mutex);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), R"(first {"address": "1Before"})");
    EXPECT_EQ(seen.back(), R"(second {"address": "1After"})");
}

TEST(StopMining, ReturnsWhileTheNodeStillHoldsTheRequest) {
    Latch release;
    std::atomic<int> requests{0};
    std::atomic<int> answered{0};
    StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            // The wait is bounded, so the handler returns even if the test leaves early without
            // opening the latch.
            release.wait();
            ++answered;
            res.set_content(R"({"hash":"00ee"})", "application/json");
        });
    });
    VRAX_Miner miner(kQuick);
    Recorder rec;
    miner.set_node(node.url());
    miner.set_address("1Miner");
    miner.start_mining(rec.callback());
    // stop_mining must be called while the node holds a request, so the test first waits for one
    // to arrive.
    for (int i = 0; i < 2000 && requests.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(requests.load(), 1);
    // With kQuick this waits at most about 300 ms for the thread and then returns while the
    // request is still open.
    miner.stop_mining();
    // The handler raises answered only after the latch opens, so 0 shows that the request was
    // still held.
    EXPECT_EQ(answered.load(), 0);  // stop_mining did not wait for the answer
    EXPECT_FALSE(miner.running());
    release.open();
    // The outliving thread finishes its pass: one block_mined and one stats.
    ASSERT_TRUE(rec.wait_stats(1));
    EXPECT_EQ(rec.count("block_mined"), 1u);
    // The thread ends after the pass it was in and sends no second request.
    EXPECT_EQ(requests.load(), 1);
}

TEST(StartMining, AnOldThreadNeverCountsIntoANewRun) {
    Latch release;
    std::atomic<int> requests{0};
    StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            // Only the first request, sent by the old run, is held. The new run's requests fail at
            // once, so any block it showed could come only from the old answer.
            if (++requests == 1) {
                release.wait();
                res.set_content(R"({"hash":"old"})", "application/json");
                return;
            }
            res.status = 500;
            res.set_content(R"({"error":"Mining failed"})", "application/json");
        });
    });
    VRAX_Miner miner(kQuick);
    miner.set_node(node.url());
    miner.set_address("1Miner");
    Recorder old_run;
    miner.start_mining(old_run.callback());
    for (int i = 0; i < 2000 && requests.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    miner.stop_mining();
    Recorder new_run;
    miner.start_mining(new_run.callback());
    // The new run makes progress while the old thread is still stuck in its request.
    ASSERT_TRUE(new_run.wait_stats(2));
    release.open();
    // Let the old thread's answer arrive and its pass end, then look again.
    const std::size_t seen = new_run.count("stats");
    // Three more passes, with pauses between them, give the old answer time to arrive and do harm
    // if it could.
    ASSERT_TRUE(new_run.wait_stats(seen + 3));
    miner.stop_mining();
    // A leak would show as a block_mined event, a block count above 0 or the hash "old".
    for (const auto& e : new_run.events()) {
        ASSERT_EQ(e.name, "stats");
        EXPECT_EQ(e.stats->blocks, 0);
        EXPECT_NE(e.stats->last_hash, "old");
    }
    // Once a new run has started, the old thread reports nothing, not even to its own callback.
    // Without a new run it still reports its last pass, as the stop test above shows.
    EXPECT_TRUE(old_run.events().empty());
}

TEST(Miner, DestroyingItWhileARequestIsHeldIsSafe) {
    Latch release;
    std::atomic<int> requests{0};
    StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            release.wait(std::chrono::seconds(5));
            res.set_content(R"({"hash":"00ff"})", "application/json");
        });
    });
    // Declared outside the block so that it outlives the miner and can catch a late callback.
    Recorder rec;
    {
        VRAX_Miner miner(kQuick);
        miner.set_node(node.url());
        miner.set_address("1Miner");
        miner.start_mining(rec.callback());
        for (int i = 0; i < 2000 && requests.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // After destruction no callback runs again.
    const auto count = rec.events().size();
    // The count is taken before the latch opens, so an event caused by the late answer would raise
    // it.
    release.open();
    // Gives the answer time to travel back; without the pause the check could run before a wrong
    // callback had its chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.events().size(), count);
}

}  // namespace
}  // namespace vrax::client
