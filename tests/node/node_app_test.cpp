/*
 * Drives the node's request handling without a socket: each test hands a request to
 * NodeApp::dispatch() and compares status, exact text and content type of the Answer. The fixture
 * builds a real ledger in a temporary folder, a peer list and the app over both, the ledger and
 * the app only when first asked for, so a test can lay out ledger files or page folders
 * beforehand. Many tests then look past the answer at the chain, the mempool, the peer list or the
 * log, to show that a refused request left nothing behind. Several tests depend on their order of
 * steps, because earlier requests set up the state for later ones.
 */
#include "node/node_app.h"

#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "support/records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace vrax::node {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Adds the newline that ends the JSON answers, so a ledger value can be compared with an answer
// byte for byte.
std::string compact(const Value& v) {
    return json::to_text(v, json::Style::Compact) + "\n";
}

// Holds the state one test shares between its requests. GoogleTest makes a new fixture for each
// test, so ledgers, peers and log lines do not carry over. Whatever must be on disk or in
// more_pages_dirs_ before the node starts has to be put there before the first call of bc() or
// app(), which includes the first get() or post().
class NodeAppTest : public ::testing::Test {
protected:
    NodeAppTest() { std::filesystem::create_directory(pages_dir()); }

    std::filesystem::path pages_dir() const { return dir_ / "pages"; }

    // Opens the ledger on first use, from the files then in dir_. After bc_.reset() the next call
    // opens it again from disk.
    ledger::Blockchain& bc() {
        if (!bc_) {
            bc_ = std::make_unique<ledger::Blockchain>(dir_.path(), 1);
        }
        return *bc_;
    }

    // Builds the app on first use, and the ledger with it through bc(). Later changes to
    // more_pages_dirs_ have no effect until app_ is reset, since the config is filled in here
    // alone.
    NodeApp& app() {
        if (!app_) {
            NodeConfig config;
            config.pages_dir = pages_dir();
            config.more_pages_dirs = more_pages_dirs_;
            // Keeps tests that mine with unreachable peers short.
            config.broadcast_timeout = std::chrono::milliseconds(300);
            config.log = [this](std::string_view line) {
                // The lock lets a line be logged from another thread while log_lines() copies the
                // list.
                std::lock_guard lock(log_mutex_);
                log_.emplace_back(line);
            };
            app_ = std::make_unique<NodeApp>(bc(), peers_, config);
        }
        return *app_;
    }

    // Sends one request through dispatch(). Without a body the content type is sent empty whatever
    // `type` says; a test that needs a type without a body has to call dispatch() itself. The
    // query is left out as well.
    Answer call(std::string_view method, std::string_view path,
                std::optional<std::string_view> body = std::nullopt,
                std::string_view type = "application/json") {
        return app().dispatch({method, path, body ? type : "", body});
    }
    Answer get(std::string_view path) { return call("GET", path); }
    Answer post(std::string_view path, std::string_view body) { return call("POST", path, body); }
    Answer post_value(std::string_view path, const Value& body) {
        std::string text = json::to_text(body, json::Style::Compact);
        return call("POST", path, text);
    }

    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Members are destroyed in reverse order, so the folder goes after the ledger that works in
    // it, and the app goes before the ledger and the peers it uses.
    vrax::testing::TempDir dir_;
    std::unique_ptr<ledger::Blockchain> bc_;
    Peers peers_;
    std::vector<std::filesystem::path> more_pages_dirs_;  // read when app() first builds the app
    std::unique_ptr<NodeApp> app_;
    std::mutex log_mutex_;  // guards log_
    std::vector<std::string> log_;
};

// Compares a.text() and not a.body, because an answer such as the chain's also delivers content
// through its head. A wrong status prints the text, which usually names the reason.
void expect_answer(const Answer& a, int status, const std::string& text,
                   std::string_view type = kJsonType) {
    EXPECT_EQ(a.status, status) << a.text();
    EXPECT_EQ(a.text(), text);
    EXPECT_EQ(a.content_type, type);
}

TEST_F(NodeAppTest, RegistersTheEightRoutesAndThreePages) {
    // The whole list is compared, order included, so adding, renaming or moving a route fails here
    // until the list is updated.
    EXPECT_EQ(app().route_list(),
              (std::vector<std::string>{
                  "GET /api/chain", "GET /api/mempool", "GET /api/balance/<address>",
                  "POST /api/transaction", "POST /api/mine", "POST /api/block", "GET /api/peers",
                  "POST /api/peers/add", "GET /", "GET /wallet", "GET /explorer", "GET /api/tip",
                  "GET /api/blocks/<from>", "POST /api/locate", "GET /api/history/<address>",
                  "GET /api/search_rate", "GET /api/server"}));
}

// The measured search rate: nothing before a search, then the tries below
// each found nonce and the time the searches took.
TEST_F(NodeAppTest, SearchRateCountsTheTriesAndSecondsOfRecentSearches) {
    expect_answer(get("/api/search_rate"), 200, "{\"searches\":0,\"seconds\":0.0,\"tries\":0}\n");
    std::uint64_t tries = 0;
    for (int i = 0; i < 2; ++i) {
        const Answer a = post_value("/api/mine", Value(Object{{"address", "1Miner"}}));
        ASSERT_EQ(a.status, 200) << a.text();
        // The search counts nonces up from 0, so finding nonce n takes n + 1 tries: a block with
        // nonce 9 adds 10.
        tries += json::parse(a.text()).find("nonce")->as_integer().to_int64().value() + 1;
    }
    const Value rate = json::parse(get("/api/search_rate").text());
    EXPECT_EQ(rate.find("searches")->as_integer().to_int64().value(), 2);
    EXPECT_EQ(static_cast<std::uint64_t>(rate.find("tries")->as_integer().to_int64().value()),
              tries);
    // The time differs from run to run, so only its sign can be checked.
    EXPECT_GT(rate.find("seconds")->as_double(), 0.0);
}

TEST_F(NodeAppTest, FreshNodeAnswersGenesisAndEmptyLists) {
    Value genesis = bc().get_chain().at(0);
    // The timestamp is read from the ledger and put into the expected text; all other fields of
    // the first block are written out. The keys are expected in alphabetical order.
    const std::string ts = genesis.find("timestamp")->as_integer().to_string();
    const std::string zeros(64, '0');
    expect_answer(get("/api/chain"), 200,
                  "[{\"difficulty\":\"0000\",\"hash\":\"" + zeros +
                      "\",\"index\":0,\"nonce\":0,\"previous_hash\":\"" + zeros +
                      "\",\"timestamp\":" + ts + ",\"transactions\":[]}]\n");
    expect_answer(get("/api/mempool"), 200, "[]\n");
    expect_answer(get("/api/peers"), 200, "[]\n");
}

TEST_F(NodeAppTest, UnknownPathsAre404AndOtherMethods405) {
    struct Case {
        std::string method, path;
        int status;
        std::string allow;
    };
    // The path is matched before the method: a known path with a wrong method gets 405 and the
    // allowed method, an unknown path gets 404 whatever the method. HEAD is not taken as GET.
    // Paths must match exactly, so a trailing slash or other case is unknown, and the address in a
    // balance path must be one non-empty segment: "/api/balance/" and "/api/balance/a/b" both
    // fail.
    const Case cases[] = {
        {"PUT", "/api/chain", 405, "GET"},
        {"HEAD", "/api/chain", 405, "GET"},
        {"HEAD", "/", 405, "GET"},
        {"GET", "/api/mine", 405, "POST"},
        {"DELETE", "/api/block", 405, "POST"},
        {"OPTIONS", "/explorer", 405, "GET"},
        {"PATCH", "/api/peers/add", 405, "POST"},
        {"POST", "/api/balance/1a", 405, "GET"},
        {"POST", "/wallet", 405, "GET"},
        {"TRACE", "/api/peers", 405, "GET"},
        {"GET", "/api/balance/", 404, ""},
        {"GET", "/api/balance/a/b", 404, ""},
        {"GET", "/api/chain/", 404, ""},
        {"GET", "/API/CHAIN", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"POST", "/api/nothing", 404, ""},
        {"GET", "", 404, ""},
        {"DELETE", "/index.html", 404, ""},
    };
    for (const Case& c : cases) {
        Answer a = call(c.method, c.path);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.path;
        // The table holds just these two statuses, so the status is enough to choose the expected
        // text.
        EXPECT_EQ(a.text(), c.status == 404 ? "{\"error\":\"Not found\"}\n"
                                            : "{\"error\":\"Method not allowed\"}\n");
        EXPECT_EQ(a.content_type, kJsonType);
    }
}

TEST_F(NodeAppTest, BadBodiesAreRefusedAndChangeNothing) {
    // Kept to compare with the chain after all the refused requests.
    const std::string before_chain = get("/api/chain").text();
    struct Case {
        std::optional<std::string> body;
        std::string type;
        int status;
        std::string error_start;
    };
    // One level deeper than the reader allows, with each bracket closed, so that depth is the only
    // thing wrong with it.
    const std::string deep =
        std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    // The two quotes bring this to kMaxBodyBytes + 2 bytes. It would be valid JSON, so the size
    // alone has to cause the 413.
    const std::string huge = "\"" + std::string(kMaxBodyBytes, 'x') + "\"";
    // error_start is only the beginning of the answer: what follows "Invalid JSON: " is the
    // reader's own wording, which this test leaves open.
    const Case cases[] = {
        {std::nullopt, "application/json", 400, "{\"error\":\"Missing request body\"}"},
        {"", "application/json", 400, "{\"error\":\"Missing request body\"}"},
        {"{\"url\":\"x\"}", "", 415, "{\"error\":\"Content-Type must be application/json\"}"},
        {"{\"url\":\"x\"}", "text/plain", 415, "{\"error\":\"Content-Type"},
        {"{\"url\":\"x\"}", "application/jsonx", 415, "{\"error\":\"Content-Type"},
        {"{\"url\":", "application/json", 400, "{\"error\":\"Invalid JSON: "},
        {"{'url': 1}", "application/json", 400, "{\"error\":\"Invalid JSON: "},
        {"\xEF\xBB\xBF{}", "application/json", 400, "{\"error\":\"Invalid JSON: "},
        {deep, "application/json", 400, "{\"error\":\"Invalid JSON: "},
        {huge, "application/json", 413, "{\"error\":\"Request body too large\"}"},
    };
    // Each of the four routes that take a body gets all ten cases, 40 requests in all, which shows
    // that the body checks are the same for each of them.
    for (std::string_view path :
         {"/api/transaction", "/api/mine", "/api/block", "/api/peers/add"}) {
        for (const Case& c : cases) {
            // dispatch() is called directly because call() would blank the content type of the
            // case without a body.
            Answer a =
                app().dispatch({"POST", path, c.type,
                                c.body ? std::optional<std::string_view>(*c.body) : std::nullopt});
            EXPECT_EQ(a.status, c.status) << path << " " << c.body.value_or("<none>").substr(0, 40);
            // rfind() with position 0 can match only at the start, so this asks whether the text
            // begins with error_start.
            EXPECT_EQ(a.text().rfind(c.error_start, 0), 0u) << a.text();
            EXPECT_EQ(a.text().back(), '\n');
        }
    }
    EXPECT_EQ(get("/api/chain").text(), before_chain);
    EXPECT_EQ(get("/api/mempool").text(), "[]\n");
    EXPECT_EQ(get("/api/peers").text(), "[]\n");
}

TEST_F(NodeAppTest, JsonMediaTypeMayCarryParametersAndAnyCase) {
    for (std::string type :
         {"application/json; charset=utf-8", "Application/JSON", " application/json ;x=1"}) {
        // "{}" names no peer and is still answered 200, so the status here depends on the content
        // type alone.
        Answer a = call("POST", "/api/peers/add", "{}", type);
        EXPECT_EQ(a.status, 200) << type;
    }
}

TEST_F(NodeAppTest, TransactionRouteChecksInOrder) {
    struct Case {
        std::string body;
        std::string answer;
    };
    // The cases follow the order of the checks. Empty values of any type, 0 and false among them,
    // count as no data; anything else without all three fields has missing fields; then a
    // signature is asked for, and only after that does the ledger decide. A sender of 5 gets as
    // far as the signature check, so field types are not looked at before it. A coinbase sender is
    // rejected without being asked for a signature.
    const Case cases[] = {
        {"{}", "{\"error\":\"No data\"}\n"},
        {"null", "{\"error\":\"No data\"}\n"},
        {"false", "{\"error\":\"No data\"}\n"},
        {"0", "{\"error\":\"No data\"}\n"},
        {"0.0", "{\"error\":\"No data\"}\n"},
        {"\"\"", "{\"error\":\"No data\"}\n"},
        {"[]", "{\"error\":\"No data\"}\n"},
        {"[1]", "{\"error\":\"Missing fields\"}\n"},
        {"true", "{\"error\":\"Missing fields\"}\n"},
        {"{\"sender\":\"1a\",\"recipient\":\"1b\"}", "{\"error\":\"Missing fields\"}\n"},
        {"{\"sender\":\"1a\",\"recipient\":\"1b\",\"amount\":5}",
         "{\"error\":\"Signature required\"}\n"},
        {"{\"sender\":5,\"recipient\":\"1b\",\"amount\":5}",
         "{\"error\":\"Signature required\"}\n"},
        {"{\"sender\":\"coinbase\",\"recipient\":\"1b\",\"amount\":50}",
         "{\"error\":\"Transaction rejected\"}\n"},
        {"{\"sender\":\"1a\",\"recipient\":\"1b\",\"amount\":5,\"timestamp\":1,\"signature\":\"" +
             std::string(128, 'a') + "\"}",
         "{\"error\":\"Transaction rejected\"}\n"},
    };
    for (const Case& c : cases) {
        Answer a = post("/api/transaction", c.body);
        EXPECT_EQ(a.text(), c.answer) << c.body;
        EXPECT_EQ(a.status, 400) << c.body;
    }
    EXPECT_EQ(get("/api/mempool").text(), "[]\n");
}

TEST_F(NodeAppTest, SignedTransactionIsTakenOnceAndItsTxidEchoed) {
    auto key = testing::test_key(11);
    Value tx = testing::signed_payment(key, "1Bob", 5, 1700000001);
    // A transaction without a txid is accepted, and the answer says "unknown" in its place.
    expect_answer(post_value("/api/transaction", tx), 200,
                  "{\"status\":\"ok\",\"txid\":\"unknown\"}\n");
    // The very same transaction is refused the second time, while it still waits in the mempool.
    expect_answer(post_value("/api/transaction", tx), 400,
                  "{\"error\":\"Transaction rejected\"}\n");

    Value with_txid = testing::signed_payment(key, "1Bob", 6, 1700000002);
    // Set after signing, and the transaction is still accepted: the signature does not cover this
    // field.
    with_txid.as_object().set("txid", 7);
    expect_answer(post_value("/api/transaction", with_txid), 200,
                  "{\"status\":\"ok\",\"txid\":7}\n");
    Value with_object_txid = testing::signed_payment(key, "1Bob", 7, 1700000003);
    // The txid is echoed as whatever JSON value it is. The keys z and a come back sorted, and the
    // accented letter comes back as an escape.
    with_object_txid.as_object().set("txid", Object{{"z", 1}, {"a", "\u00e9"}});
    expect_answer(post_value("/api/transaction", with_object_txid), 200,
                  "{\"status\":\"ok\",\"txid\":{\"a\":\"\\u00e9\",\"z\":1}}\n");

    // The mempool keeps the order of arrival and each txid as it was sent; the refused repeat is
    // absent.
    expect_answer(get("/api/mempool"), 200, compact(Array{tx, with_txid, with_object_txid}));
}

TEST_F(NodeAppTest, BalanceAnswersAnyAddressAndGoesNegative) {
    expect_answer(get("/api/balance/1Nobody"), 200, "{\"address\":\"1Nobody\",\"balance\":0}\n");
    // The address arrives as raw UTF-8 and leaves with its non-ASCII letter escaped, while the
    // angle brackets stay as they are.
    expect_answer(get("/api/balance/caf\xC3\xA9<x>"), 200,
                  "{\"address\":\"caf\\u00e9<x>\",\"balance\":0}\n");
    expect_answer(get("/api/balance/bad\xFF"), 400, "{\"error\":\"Address is not valid UTF-8\"}\n");

    auto key = testing::test_key(12);
    const std::string poor = testing::address_of(key);
    // The payer owns nothing, yet the payment is taken. Once mined, it leaves 0 - 5 = -5 with the
    // payer and 5 with the recipient.
    ASSERT_EQ(post_value("/api/transaction", testing::signed_payment(key, "1Rich", 5, 1)).status,
              200);
    ASSERT_EQ(post_value("/api/mine", Value(Object{{"address", "1Miner"}})).status, 200);
    expect_answer(get("/api/balance/" + poor), 200,
                  "{\"address\":\"" + poor + "\",\"balance\":-5}\n");
    expect_answer(get("/api/balance/1Rich"), 200, "{\"address\":\"1Rich\",\"balance\":5}\n");
    // The miner has the block reward of 50 and nothing from the payment.
    expect_answer(get("/api/balance/1Miner"), 200, "{\"address\":\"1Miner\",\"balance\":50}\n");
    expect_answer(get("/api/mempool"), 200, "[]\n");
}

TEST_F(NodeAppTest, MineRefusesMissingOrNonTextAddress) {
    struct Case {
        std::string body;
        std::string answer;
    };
    // An address counts as missing only if the body is not an object or lacks the key. A key with
    // null is present but not text, so it gets the other error.
    const Case cases[] = {
        {"{}", "{\"error\":\"Missing address\"}\n"},
        {"[]", "{\"error\":\"Missing address\"}\n"},
        {"[{\"address\":\"1a\"}]", "{\"error\":\"Missing address\"}\n"},
        {"\"1a\"", "{\"error\":\"Missing address\"}\n"},
        {"{\"addr\":\"1a\"}", "{\"error\":\"Missing address\"}\n"},
        {"{\"address\":5}", "{\"error\":\"Address must be a text\"}\n"},
        {"{\"address\":null}", "{\"error\":\"Address must be a text\"}\n"},
        {"{\"address\":[\"1a\"]}", "{\"error\":\"Address must be a text\"}\n"},
    };
    for (const Case& c : cases) {
        Answer a = post("/api/mine", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.text(), c.answer) << c.body;
    }
    // The first block is still the only one: no refused request mined anything.
    EXPECT_EQ(bc().chain_length(), 1u);
}

TEST_F(NodeAppTest, MineAnswersTheBlockItAppendedEvenForTheEmptyAddress) {
    // An empty address is text, so it passes the checks that refuse a missing one.
    Answer a = post_value("/api/mine", Value(Object{{"address", ""}}));
    ASSERT_EQ(a.status, 200) << a.text();
    Array chain = bc().get_chain();
    ASSERT_EQ(chain.size(), 2u);
    // The answer has to equal the stored block exactly, not just resemble it.
    EXPECT_EQ(a.text(), compact(chain[1]));
    EXPECT_EQ(*chain[1].find("transactions")->as_array()[0].find("recipient"), Value(""));
    // The reward went to an address that the balance route cannot name, because its path segment
    // may not be empty.
    expect_answer(get("/api/balance/"), 404, "{\"error\":\"Not found\"}\n");
}

TEST_F(NodeAppTest, MineRefusesWhenABlockAlreadyCarriesTheNextIndex) {
    // Positions 0 to 3 carry their own index, but position 4 carries index 5. The chain then holds
    // five blocks, so the next block would get index 5, which the last one already has.
    Array chain{testing::genesis_block()};
    for (int i = 1; i < 4; ++i) {
        chain.push_back(testing::plain_block(i, 1700000000 + i, {}));
    }
    chain.push_back(testing::plain_block(5, 1700000005, {}));  // at position 4
    // Has to come before the first request, which opens the ledger from these files.
    testing::write_ledger_files(dir_.path(), chain);
    const std::string before = get("/api/chain").text();
    expect_answer(post_value("/api/mine", Value(Object{{"address", "1a"}})), 400,
                  "{\"error\":\"Block #5 already exists!\"}\n");
    EXPECT_EQ(get("/api/chain").text(), before);
}

TEST_F(NodeAppTest, MinedBlockIsKeptWhenPeersDoNotAnswer) {
    // Both peers are useless, one with normally nothing listening on its port and one that is no
    // URL, and both are still accepted into the list. Mining then has to succeed although the
    // block reaches neither.
    ASSERT_EQ(post_value("/api/peers/add", Value(Object{{"url", "http://127.0.0.1:1"}})).status,
              200);
    ASSERT_EQ(post_value("/api/peers/add", Value(Object{{"url", "garbage"}})).status, 200);
    Answer a = post_value("/api/mine", Value(Object{{"address", "1a"}}));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(bc().chain_length(), 2u);
}

TEST_F(NodeAppTest, BlockRouteAnswersAlreadyExistsRefusalsAndAcceptance) {
    vrax::testing::TempDir other_dir;
    // A second ledger in a folder of its own mines a block the node has not seen. It fits on the
    // node's chain because the first block of a new ledger has the same all-zero hash in both.
    ledger::Blockchain other(other_dir.path(), 1);
    auto mined = other.mine_block("1Other");
    ASSERT_TRUE(mined);

    const std::string before = get("/api/chain").text();
    for (std::string body : {"[]", "5", "\"block\"", "null"}) {
        Answer a = post("/api/block", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.text(), "{\"error\":\"Block must be a JSON object\"}\n");
    }
    // The index alone settles this: block 0 is already held, so the other fields are not examined.
    // 0.0 counts as the same index.
    expect_answer(post("/api/block", "{\"index\":0,\"anything\":true}"), 200,
                  "{\"status\":\"already exists\"}\n");
    expect_answer(post("/api/block", "{\"index\":0.0}"), 200, "{\"status\":\"already exists\"}\n");

    // A copy is changed, so the good block can still be sent below.
    Value wrong_link = *mined;
    wrong_link.as_object().set("previous_hash", std::string(64, 'f'));
    Answer refused = post_value("/api/block", wrong_link);
    EXPECT_EQ(refused.status, 400);
    // The reason's wording is left open; only its form is fixed, an object whose single member
    // "error" is text.
    auto error = json::parse(refused.text());
    ASSERT_TRUE(error.find("error") && error.find("error")->is_string());
    EXPECT_EQ(error.as_object().size(), 1u);
    EXPECT_EQ(post("/api/block", "{\"no_index\":1}").status, 400);
    EXPECT_EQ(get("/api/chain").text(), before);

    // The good block is accepted after the refusals, so the altered copy with the same index has
    // not taken its place.
    expect_answer(post_value("/api/block", *mined), 200, "{\"status\":\"ok\"}\n");
    expect_answer(post_value("/api/block", *mined), 200, "{\"status\":\"already exists\"}\n");
    expect_answer(get("/api/balance/1Other"), 200, "{\"address\":\"1Other\",\"balance\":50}\n");
}

TEST_F(NodeAppTest, PeersAddKeepsDistinctTextsAndAlwaysAnswersOk) {
    const std::string ok = "{\"status\":\"ok\"}\n";
    for (std::string body :
         {"{\"url\":\"http://a:1\"}", "{\"url\":\"http://a:1\"}", "{\"url\":\"http://a:1/\"}", "{}",
          "[]", "5", "[{\"url\":\"http://b\"}]", "{\"url\":\"\"}"}) {
        expect_answer(post("/api/peers/add", body), 200, ok);
    }
    expect_answer(get("/api/peers"), 200, "[\"http://a:1\",\"http://a:1/\",\"\"]\n");

    expect_answer(post("/api/peers/add", "{\"url\":5}"), 400,
                  "{\"error\":\"Peer URL must be a text\"}\n");
    expect_answer(post("/api/peers/add", "{\"url\":null}"), 400,
                  "{\"error\":\"Peer URL must be a text\"}\n");
    // The two refused requests added nothing to the three.
    EXPECT_EQ(peers_.size(), 3u);
}

TEST_F(NodeAppTest, OverlongPeerUrlAnswersOkIsNotAddedAndIsLoggedOnce) {
    for (char c : {'x', 'y', 'z'}) {
        Value too_long = Object{{"url", "http://h/" + std::string(Peers::kMaxUrlBytes, c)}};
        expect_answer(post_value("/api/peers/add", too_long), 200, "{\"status\":\"ok\"}\n");
    }
    EXPECT_EQ(peers_.size(), 0u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("longer than 2048 bytes"), std::string::npos);
}

TEST_F(NodeAppTest, FullPeerListStillAnswersOkAndIsLoggedOnce) {
    // The last five URLs find the list full. They are answered like the others, and only the one
    // log line tells of it.
    for (std::size_t i = 0; i < Peers::kMaxPeers + 5; ++i) {
        Value body = Object{{"url", "http://p" + std::to_string(i)}};
        ASSERT_EQ(post_value("/api/peers/add", body).text(), "{\"status\":\"ok\"}\n");
    }
    EXPECT_EQ(peers_.size(), Peers::kMaxPeers);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("peer list is full"), std::string::npos);
}

TEST_F(NodeAppTest, StartAndWalletPagesComeFromFilesReadPerRequest) {
    // Without files, the start page falls back to a built-in text with 200, but the wallet page is
    // a 404.
    expect_answer(get("/"), 200, "<h1>VRAX Node Running</h1>", kHtmlType);
    expect_answer(get("/wallet"), 404, "<h1>Wallet not found</h1>", kHtmlType);
    // The app is already running at this point, so the new pages can show up only if the files are
    // read for each request.
    std::ofstream(pages_dir() / "index.html", std::ios::binary) << "<p>home \xE2\x9B\x8F</p>\n";
    std::ofstream(pages_dir() / "wallet.html", std::ios::binary) << "<p>wallet</p>";
    expect_answer(get("/"), 200, "<p>home \xE2\x9B\x8F</p>\n", kHtmlType);
    expect_answer(get("/wallet"), 200, "<p>wallet</p>", kHtmlType);
    // The byte FF is never valid in UTF-8, and a page that is not valid UTF-8 is answered as if it
    // were missing.
    std::ofstream(pages_dir() / "wallet.html", std::ios::binary) << "<p>\xFF</p>";
    expect_answer(get("/wallet"), 404, "<h1>Wallet not found</h1>", kHtmlType);
}

TEST_F(NodeAppTest, PagesMissingFromThePagesFolderComeFromTheInstalledOnes) {
    const std::filesystem::path installed = dir_ / "installed";
    std::filesystem::create_directory(installed);
    // Has to be set before the first get(), when the app takes over the list. The folder that does
    // not exist must be passed over and not end the search.
    more_pages_dirs_ = {dir_ / "absent", installed};
    std::ofstream(installed / "index.html", std::ios::binary) << "<p>installed home</p>";
    std::ofstream(installed / "wallet.html", std::ios::binary) << "<p>installed wallet</p>";
    std::ofstream(pages_dir() / "wallet.html", std::ios::binary) << "<p>own wallet</p>";
    expect_answer(get("/"), 200, "<p>installed home</p>", kHtmlType);
    // Both folders have a wallet page, and the one in pages_dir comes first.
    expect_answer(get("/wallet"), 200, "<p>own wallet</p>", kHtmlType);
    // A broken page of the pages folder is not replaced by the installed one.
    std::ofstream(pages_dir() / "wallet.html", std::ios::binary) << "<p>\xFF</p>";
    expect_answer(get("/wallet"), 404, "<h1>Wallet not found</h1>", kHtmlType);
}

TEST_F(NodeAppTest, ExplorerShowsTheChainOrAnErrorPage) {
    Answer page = get("/explorer");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, kHtmlType);
    EXPECT_NE(page.body.find("Total Blocks: 1</p>"), std::string::npos);

    // Block 1 has a text where its timestamp should be a number, which makes the explorer fail
    // while it builds the page.
    testing::write_ledger_files(
        dir_.path(), Array{testing::genesis_block(), Object{{"index", 1}, {"timestamp", "soon"}}});
    // The app goes first because it uses the ledger. The next get() builds both anew, this time
    // from the files just written.
    app_.reset();
    bc_.reset();
    Answer error = get("/explorer");
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.content_type, kHtmlType);
    // Only the start and the reason are compared, so the rest of the error page may change.
    EXPECT_EQ(error.body.rfind("<h1>Error</h1><pre>", 0), 0u);
    EXPECT_NE(error.body.find("timestamp is not a number"), std::string::npos);
}

// One address's entries, newest block first and in block order within a
// block, in pages that follow each other without a gap or a repeat.
TEST_F(NodeAppTest, HistoryAnswersAnAddressInPagesNewestFirst) {
    const auto key = vrax::testing::test_key(1);
    const std::string me = vrax::testing::address_of(key);
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(app().dispatch({"POST", "/api/transaction", "application/json",
                                  json::to_text(vrax::testing::signed_payment(
                                                    key, "1Other", b + 1, 1700000000 + b),
                                                json::Style::Compact)})
                      .status,
                  200);
        // Each round mines the payment just sent into a block of its own, with the reward going to
        // the payer, so both entries of a block concern the same address.
        ASSERT_EQ(post("/api/mine", R"({"address":")" + me + R"("})").status, 200);
    }
    // Per block: the coinbase to me, then my payment; 3 blocks, 6 entries.
    auto page = [&](std::string_view query) {
        // Calls dispatch() itself because call() has no way to pass a query.
        return app().dispatch({"GET", "/api/history/" + me, "", std::nullopt, query});
    };
    std::vector<std::string> order;
    // Six entries in pages of four: the first page ends after block 2, the second holds the two
    // entries of block 1 and has a null `next`.
    std::string query = "limit=4";
    // The limit of three rounds keeps a `next` that never becomes null from looping forever; the
    // comparison of the order would then fail.
    for (int pages = 0; pages < 3; ++pages) {
        Answer a = page(query);
        ASSERT_EQ(a.status, 200) << a.text();
        Value v = json::parse(a.text());
        EXPECT_EQ(*v.find("address"), Value(me));
        for (const Value& e : v.find("entries")->as_array()) {
            order.push_back(json::to_text(*e.find("block"), json::Style::Compact) + " " +
                            e.find("tx")->find("sender")->as_string());
        }
        if (v.find("next")->is_null()) {
            break;
        }
        // The value of `next` is handed back as received, without the test relying on its form.
        query = "limit=4&after=" + v.find("next")->as_string();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3 coinbase", "3 " + me, "2 coinbase", "2 " + me,
                                               "1 coinbase", "1 " + me}));
    EXPECT_EQ(json::parse(get("/api/history/1Nobody").text()).find("entries")->as_array().size(),
              0u);
    // Covers a limit that is zero, not a number or too large, and an `after` that is incomplete or
    // not numeric.
    for (std::string_view bad : {"limit=0", "limit=x", "limit=100000", "after=3", "after=a:1"}) {
        EXPECT_EQ(page(bad).status, 400) << bad;
    }
}

// "/api/chain" is read from disk as it was when asked: blocks appended while
// it is read do not show, and a reorganisation that cuts below what it holds
// cuts the answer short instead of mixing two chains.
TEST_F(NodeAppTest, ChainAnswerIsOneConsistentChain) {
    // Makes a block that follows `prev`, with its index one higher and its link set to the hash of
    // `prev`. The nonce and hash are filled in last, from the search, since the hash depends on
    // all the fields set before it.
    auto mine_on = [](const Value& prev, const std::string& to, const std::string& difficulty) {
        Value block = Object{{"index", prev.find("index")->as_integer() + json::Integer(1)},
                             {"timestamp", 1700000000},
                             {"transactions", Array{vrax::testing::coinbase_tx(to, 1700000000)}},
                             {"previous_hash", *prev.find("hash")},
                             {"nonce", 0},
                             {"difficulty", difficulty}};
        auto found = ledger::search_nonce(ledger::NonceTemplate::from_block(block),
                                          difficulty.size(), 1, [] { return false; });
        block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
        block.as_object().set("hash", ledger::to_hex(found->digest));
        return block;
    };
    const Value g = vrax::testing::genesis_block();
    const Value b1 = mine_on(g, "1A", "00");
    vrax::testing::write_ledger_files(dir_.path(), {g, b1}, {});
    ASSERT_EQ(post("/api/mine", R"({"address":"1A"})").status, 200);  // at "00", the tip's
    Answer first = get("/api/chain");
    // Taken before the next block is mined, while `first` is read only after it. The two agree
    // only if the answer stays at the three blocks that existed when it was asked for.
    const std::string expected = compact(Value(bc().get_chain()));
    ASSERT_EQ(post("/api/mine", R"({"address":"1A"})").status, 200);
    EXPECT_EQ(first.text(), expected);
    EXPECT_EQ(get("/api/chain").text(), compact(Value(bc().get_chain())));

    Answer during = get("/api/chain");
    // Reads a first piece before the chain changes, so the answer is under way when the branch
    // arrives.
    EXPECT_EQ(during.head->next(0).substr(0, 10), std::string_view(expected).substr(0, 10));
    // A heavier and longer branch from block 1 takes blocks 2 and 3 off: the
    // bytes the answer would read next are there, but of another chain.
    const Value h2 = mine_on(b1, "1BranchMinerWithALongerName", "00");
    const Value h3 = mine_on(h2, "1BranchMinerWithALongerName", "00");
    const Value h4 = mine_on(h3, "1BranchMinerWithALongerName", "00");
    // The branch starts at index 2, directly after b1, and its three blocks replace two.
    ledger::BranchCheck c = ledger::check_branch({h2, h3, h4}, 2, b1);
    ASSERT_TRUE(c.branch) << c.failure.failure();
    ledger::BranchVerdict verdict;
    ::testing::internal::CaptureStdout();
    verdict = bc().adopt_branch(*c.branch);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(verdict.outcome, ledger::BranchVerdict::Outcome::adopted) << verdict.reason;
    // The new text must be longer than the old answer. Otherwise the empty piece below could
    // simply mean that the data had run out.
    ASSERT_GT(bc().chain_compact_text()->size(), during.head->size());
    EXPECT_TRUE(during.head->next(during.head->size() - 2).empty());
    // Even offset 0 yields nothing, although the first two blocks are the same in both chains: the
    // whole answer is given up, not just the part that changed.
    EXPECT_TRUE(during.head->next(0).empty());
    // A new request gets the adopted chain in full.
    EXPECT_EQ(get("/api/chain").text(), compact(Value(bc().get_chain())));
}

TEST_F(NodeAppTest, LedgerFailureIsAnswered500) {
    // Opens the ledger while its folder still exists, so that the failure comes with the request
    // and not with the setup.
    bc();
    std::filesystem::remove_all(dir_.path());
    Answer a =
        post_value("/api/transaction", testing::signed_payment(testing::test_key(13), "1b", 1, 1));
    // The client gets only the general text; the log line names the method and path that failed.
    expect_answer(a, 500, "{\"error\":\"Internal server error\"}\n");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("POST /api/transaction failed"), std::string::npos);
}

}  // namespace
}  // namespace vrax::node
