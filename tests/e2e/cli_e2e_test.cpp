// vrax-cli and the miner client against a real vrax-node on loopback.
#include "client/http_client.h"
#include "client/stub_node.h"
#include "client/vrax_miner.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/eventually.h"
#include "support/node_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace vrax {
namespace {

namespace fs = std::filesystem;
using testing::NodeProcess;
using testing::Process;
using testing::start_node;

// Runs vrax-cli as a child process and compares its exit status, output, error text and wallet
// files with what a user should see. The fixture starts a node with its own data folder for each
// test, and wallet names become folders beside it, so several wallets can share one chain. The
// helper cli() runs a single command to its end; tests that must act on a command still running
// build the Process themselves. One test puts a stub in the node's place to hold answers back, and
// the last one drives the miner class inside the test process and replays the events it reported.
const std::string kPass = "a passphrase of some length";
// The address of the key 1 (the generator point): a valid recipient.
const std::string kSomeone = "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG";

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

class CliEndToEnd : public ::testing::Test {
protected:
    // The node's folder is a sibling of the wallet folders, so no test may call a wallet "node".
    void SetUp() override {
        root_ = dir_.path();
        fs::create_directories(root_ / "node");
        node_ = start_node(root_ / "node");
    }
    // Runs before the members are destroyed, so the node has stopped writing by the time dir_ goes
    // away.
    void TearDown() override {
        node_->stop();
        node_.reset();
    }
    // vrax-cli with the wallet folder `wallet` and this test's node.
    CliResult cli(const std::string& wallet, std::vector<std::string> args,
                  const std::string& input = "") {
        // The shared options come first and the command's own words after them. With
        // --passphrase-stdin a passphrase has to be part of `input`, as a line ending in a
        // newline.
        std::vector<std::string> full = {"--node", node_->url(), "--data-dir",
                                         (root_ / wallet).string(), "--passphrase-stdin"};
        full.insert(full.end(), args.begin(), args.end());
        Process p(VRAX_CLI_BIN, full, input);
        const int status = p.finish();
        return {status, p.out(), p.err()};
    }
    // Without a newline find gives npos and the whole text comes back. The tests rely on create
    // printing the new address as its first line.
    std::string line(const std::string& text) { return text.substr(0, text.find('\n')); }
    // Maps each file name to its content, so two snapshots compare equal only if no file was
    // added, removed or altered. A folder that does not exist gives an empty map, the same as an
    // empty folder.
    std::map<std::string, std::string> files(const std::string& wallet) {
        std::map<std::string, std::string> out;
        if (fs::exists(root_ / wallet)) {
            for (const auto& e : fs::directory_iterator(root_ / wallet)) {
                out[e.path().filename().string()] = json::read_file(e.path());
            }
        }
        return out;
    }
    std::string mempool() {
        auto got = client::http_get(node_->url(), "/api/mempool", std::chrono::seconds(10));
        return got.answer ? got.answer->body : "(no answer)";
    }

    testing::TempDir dir_;
    fs::path root_;
    std::unique_ptr<NodeProcess> node_;
};

// The search resumes one character after each match, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++n;
    }
    return n;
}

TEST_F(CliEndToEnd, CreateMinePayAndReadTheHistory) {
    CliResult a = cli("alice", {"create"}, kPass + "\n");
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string alice = line(a.out);
    CliResult b = cli("bob", {"create"}, kPass + "\n");
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string bob = line(b.out);

    // Three blocks at 50 VRAX each make the 150 VRAX checked below. Mining and asking for a
    // balance are given no passphrase here; creating a wallet and sending are.
    CliResult mined = cli("alice", {"mine", "--blocks", "3"});
    ASSERT_EQ(mined.status, 0) << mined.err;
    EXPECT_EQ(count(mined.out, "⛏️ Block mined!"), 3u) << mined.out;
    EXPECT_NE(mined.out.find("⛏️ Mining started for address " + alice.substr(0, 20) + "..."),
              std::string::npos);
    EXPECT_NE(mined.out.find("Blocks Mined: 3  Hash Rate: "), std::string::npos) << mined.out;
    EXPECT_TRUE(mined.out.ends_with("⏹ Mining stopped\n")) << mined.out;
    EXPECT_EQ(cli("alice", {"balance"}).out, "150 VRAX\n");

    CliResult sent = cli("alice", {"send", bob, "5"}, kPass + "\n");
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "✅ Sent 5 VRAX to " + bob.substr(0, 20) + "...\n");
    // The payment only waits in the mempool until a block takes it in, so one more has to be mined
    // before the balances can show it.
    ASSERT_EQ(cli("alice", {"mine", "--blocks", "1"}).status, 0);

    // 150 from the first three blocks, less the 5 sent, plus 50 for the block just mined: 195.
    EXPECT_EQ(cli("alice", {"balance"}).out, "195 VRAX\n");
    EXPECT_EQ(cli("alice", {"balance", bob}).out, "5 VRAX\n");
    EXPECT_EQ(cli("bob", {"balance"}).out, "5 VRAX\n");

    CliResult history = cli("alice", {"history"});
    ASSERT_EQ(history.status, 0) << history.err;
    // Alice has four coinbases and one payment. Each entry carries its own block heading, so block
    // 4 appears twice and the total is five.
    EXPECT_EQ(count(history.out, "[Block "), 5u) << history.out;
    // The newest block is listed first. The chain begins at block 0, so the fourth mined block is
    // number 4 and its heading must open the text.
    const auto first = history.out.find("[Block 4] ");
    ASSERT_EQ(first, 0u) << history.out;
    const auto coinbase = history.out.find("  ⛏️ Coinbase 50 VRAX → " + alice + "\n\n");
    const auto payment = history.out.find("  ⬅️ Sent 5 VRAX to " + bob + "\n\n");
    ASSERT_NE(coinbase, std::string::npos);
    ASSERT_NE(payment, std::string::npos);
    // Within block 4 the coinbase is listed ahead of the payment, and both stand before anything
    // from block 3.
    EXPECT_LT(coinbase, payment);
    EXPECT_LT(payment, history.out.find("[Block 3] "));
    CliResult bob_history = cli("bob", {"history"});
    EXPECT_TRUE(bob_history.out.starts_with("[Block 4] ")) << bob_history.out;
    EXPECT_NE(bob_history.out.find("  ➡️ Received 5 VRAX from " + alice + "\n\n"),
              std::string::npos);
}

TEST_F(CliEndToEnd, BadInputGivesItsTextAndChangesNothing) {
    // No wallet exists for alice yet, so sending fails for want of a key even though the
    // recipient, amount and passphrase are in order.
    CliResult none = cli("alice", {"send", kSomeone, "5"}, kPass + "\n");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Wallet not loaded or no private key\n");
    CliResult short_pass = cli("alice", {"create"}, "short\n");
    EXPECT_EQ(short_pass.status, 1);
    EXPECT_EQ(short_pass.err, "Passphrase must be at least 12 characters\n");
    EXPECT_TRUE(files("alice").empty());

    ASSERT_EQ(cli("alice", {"create"}, kPass + "\n").status, 0);
    ASSERT_EQ(cli("alice", {"mine", "--blocks", "1"}).status, 0);
    // Taken once a wallet exists and a block is mined, so the loop below can prove that failing
    // commands, create and import among them, leave an existing wallet untouched.
    const auto before = files("alice");
    const std::string pool = mempool();
    // Each message is matched as a prefix, since some, such as the one for an invalid private key,
    // go on with details. The "--" ends the options, so that -3 arrives as an amount and is not
    // read as a flag. The import case feeds two lines: the key, then the passphrase.
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char* message;
    } cases[] = {
        {{"send", kSomeone, "2.5"}, kPass + "\n", "Amount must be a number"},
        {{"send", kSomeone, "0"}, kPass + "\n", "Amount must be positive"},
        {{"send", "--", kSomeone, "-3"}, kPass + "\n", "Amount must be positive"},
        {{"send", "1Someone", "5"}, kPass + "\n", "The recipient '1Someone' is not an address"},
        {{"send", kSomeone, "five"}, kPass + "\n", "Amount must be a number"},
        {{"send", "", "5"}, kPass + "\n", "Enter recipient and amount"},
        {{"send", kSomeone, "5"}, "not the passphrase\n", "Wrong passphrase or corrupted wallet"},
        {{"create"}, "short\n", "Passphrase must be at least 12 characters"},
        {{"import"}, "abcd\n" + kPass + "\n", "Invalid private key: "},
    };
    for (const auto& c : cases) {
        CliResult r = cli("alice", c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        // One newline in all means the error is a single line, with no usage text or trace after
        // it.
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(files("alice"), before) << c.message;
    }
    EXPECT_EQ(mempool(), pool);
    // A wallet file whose address is not its key's: refused once the key is
    // decrypted, naming the file, before anything is signed or posted.
    CliResult other = cli("bob", {"create"}, kPass + "\n");
    ASSERT_EQ(other.status, 0);
    // Alice's record keeps its encrypted key and only the address is swapped for bob's. The
    // passphrase still decrypts it, so the mismatch is the one thing left to refuse.
    auto record = json::parse(before.at("wallet_gui.json"));
    record.as_object().set("address", line(other.out));
    fs::create_directories(root_ / "mixed");
    json::replace_file_atomically(root_ / "mixed" / "wallet_gui.json",
                                  json::to_text(record, json::Style::File));
    CliResult refused = cli("mixed", {"send", kSomeone, "1"}, kPass + "\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Refused: the wallet file " +
                                        (root_ / "mixed" / "wallet_gui.json").string() + " names " +
                                        line(other.out) + ", but its key's address is "))
        << refused.err;
    EXPECT_EQ(mempool(), pool);
}

// Looked at while each command waits for the node: a command that holds a
// decrypted key has turned core dumps off; one that holds none has not.
TEST_F(CliEndToEnd, OnlyCommandsThatHoldAKeyTurnCoreDumpsOff) {
    const testing::CoreFilesAllowed cores;
    // If the limit were already zero, a command that lowers it would look the same as one that
    // leaves it alone.
    if (!cores.allowed()) {
        GTEST_SKIP() << "core files are off for this whole session";
    }
    // AddressSanitizer turns core files off in every program it starts,
    // unless told not to; without it the option is ignored.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Copied before setenv runs, because changing the environment can invalidate the pointer
    // getenv returned.
    const std::string saved_asan = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved_asan + ":disable_coredump=0").c_str(), 1);
    // A destructor does the restoring so that it also happens when an ASSERT leaves the test
    // early. It tells a variable that was unset from one that was set but empty.
    struct RestoreAsanOptions {
        const std::string& saved;
        bool was_set;
        ~RestoreAsanOptions() {
            was_set ? ::setenv("ASAN_OPTIONS", saved.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
        }
    } restore{saved_asan, asan != nullptr};
    ASSERT_EQ(cli("alice", {"create"}, kPass + "\n").status, 0);
    // Both latches and the counter are declared before the stub node, so they outlive the handlers
    // that refer to them.
    client::test::Latch payment_answer;
    client::test::Latch balance_answer;
    std::atomic<int> waiting{0};
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request&, httplib::Response& res) {
            // Counted before waiting: the test opens the latch only after it has seen the count
            // rise, so the other order would leave both sides waiting for each other.
            ++waiting;
            payment_answer.wait();
            res.set_content("{\"status\":\"ok\"}\n", "application/json");
        });
        s.Get(R"(/api/balance/(.*))", [&](const httplib::Request&, httplib::Response& res) {
            ++waiting;
            balance_answer.wait();
            res.set_content("{\"balance\":1}\n", "application/json");
        });
    });
    // send decrypts the key and must show a limit of 0; balance needs no key and must show the
    // limit this session started with.
    const struct {
        std::vector<std::string> args;
        client::test::Latch& answer;
        std::string limit;
    } cases[] = {
        {{"send", kSomeone, "1"}, payment_answer, "0"},
        {{"balance"}, balance_answer, cores.shown()},
    };
    int expected_waiting = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--node", node.url(), "--data-dir",
                                         (root_ / "alice").string(), "--passphrase-stdin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // cli() would not do here, as it waits for the command to end while the stub is still
        // holding the answer back.
        Process p(VRAX_CLI_BIN, args, kPass + "\n");
        ++expected_waiting;
        ASSERT_TRUE(testing::eventually([&] { return waiting.load() == expected_waiting; }));
        // Read while the request is held, which keeps the process alive at a known point; once the
        // latch opens it may exit at any moment.
        EXPECT_EQ(testing::core_file_limit(p.pid()), c.limit);
        c.answer.open();
        EXPECT_EQ(p.finish(), 0) << p.err();
    }
}

TEST_F(CliEndToEnd, MiningStopsCleanlyOnCtrlC) {
    ASSERT_EQ(cli("alice", {"create"}, kPass + "\n").status, 0);
    // Without --blocks the command has no end of its own, so the signal is what stops it.
    Process p(VRAX_CLI_BIN,
              {"--node", node_->url(), "--data-dir", (root_ / "alice").string(), "mine"});
    // Waiting for a progress line makes sure the signal arrives after mining has begun.
    ASSERT_TRUE(p.read_until("Blocks Mined: ")) << p.err();
    p.signal(SIGINT);
    // Status 0 shows that the command handled the signal and finished by itself instead of being
    // killed by it.
    EXPECT_EQ(p.finish(), 0) << p.err();
    EXPECT_TRUE(p.out().ends_with("⏹ Mining stopped\n")) << p.out();
}

TEST_F(CliEndToEnd, TheMinerClientMinesForItsWalletAndReportsEveryPass) {
    // Filled by the miner's callback and read by the test. It is declared before the miner, so it
    // outlives the object that holds the callback.
    struct Seen {
        std::mutex mutex;  // guards events
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::optional<client::MiningStats>>> events;
    } seen;
    client::VRAX_Miner m;
    auto [address, enc] = m.create_wallet(kPass);
    m.set_node(node_->url());
    m.start_mining([&seen](const std::string& e, const std::optional<client::MiningStats>& s) {
        std::lock_guard lock(seen.mutex);
        seen.events.emplace_back(e, s);
        seen.cv.notify_all();
    });
    {
        std::unique_lock lock(seen.mutex);
        // The predicate runs with the mutex held and looks through the whole list each time, so an
        // event that came before the wait began still counts.
        ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t stats = 0;
            for (const auto& e : seen.events) {
                stats += e.first == "stats" && e.second && e.second->blocks >= 3 ? 1 : 0;
            }
            return stats > 0;
        }));
    }
    // Called after the lock above is released, since a callback still under way needs the mutex to
    // record its event.
    m.stop_mining();
    std::lock_guard lock(seen.mutex);
    std::int64_t blocks = 0;
    std::int64_t passes = 0;
    // Replays the events in order, keeping its own totals of blocks and passes to hold against the
    // running totals the miner reported.
    for (std::size_t i = 0; i < seen.events.size(); ++i) {
        if (seen.events[i].first == "block_mined") {
            ++blocks;
            ASSERT_LT(i + 1, seen.events.size());
            EXPECT_EQ(seen.events[i + 1].first, "stats");  // every pass ends with stats
        } else {
            ++passes;
            EXPECT_EQ(seen.events[i].second->blocks, blocks);
            // Each pass tries 1000 hashes and the figure is cumulative, so the seventh stats event
            // must say 7000, whether or not blocks were found on the way.
            EXPECT_EQ(seen.events[i].second->hashes, 1000 * passes);
            EXPECT_EQ(seen.events[i].second->last_hash.size(), 64u);
        }
    }
    // Mining goes on between the third block and the stop, so more than three are possible. The
    // checks below use the number counted from the events for that reason.
    EXPECT_GE(blocks, 3);
    const auto balance = m.get_balance();
    ASSERT_TRUE(balance.has_value());
    EXPECT_EQ(*balance, json::Integer(50 * blocks));
    const auto chain = json::parse(
        client::http_get(node_->url(), "/api/chain", std::chrono::seconds(10)).answer->body);
    // The chain also holds the genesis block, which nobody mined.
    EXPECT_EQ(static_cast<std::int64_t>(chain.as_array().size()), blocks + 1);
    EXPECT_EQ(chain.as_array()
                  .back()
                  .find("transactions")
                  ->as_array()
                  .at(0)
                  .find("recipient")
                  ->as_string(),
              address);
}

}  // namespace
}  // namespace vrax
