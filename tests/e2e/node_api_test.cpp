// Every route and page of a running vrax-node, over HTTP on loopback.
#include "json/reader.h"
#include "json/writer.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Object;
using json::Value;
namespace nt = vrax::testing;
using namespace vrax::testing;

// Sends HTTP requests to a real vrax-node process and compares status, body and content type, for
// the most part byte for byte. Each test calls start() itself, so it can first write ledger files
// for the node to load; the request helpers need a started node. Tests of refused input take the
// chain's text beforehand and compare it again at the end, to show that nothing changed.
const std::string kJson = "application/json";

// The node's JSON answers end with a newline, which the writer does not add by itself.
std::string compact(const Value& v) {
    return json::to_text(v, json::Style::Compact) + "\n";
}

class NodeApiTest : public ::testing::Test {
protected:
    // Starts the node on the data folder as it stands.
    void start(std::vector<std::string> extra = {}) {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // Extra arguments go last.
        std::vector<std::string> args{
            "--port", "0", "--data-dir", data_dir().string(), "--pages-dir", pages_dir().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::filesystem::create_directories(pages_dir());
        node_ = std::make_unique<NodeProcess>(args);
        // Returns once the node accepts connections, so a test can send its first request straight
        // away.
        node_->wait_listening();
    }
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    std::filesystem::path pages_dir() const { return dir_ / "pages"; }

    httplib::Result get(const std::string& path) { return node_->client().Get(path); }
    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& type = kJson) {
        return node_->client().Post(path, body, type);
    }
    httplib::Result post_value(const std::string& path, const Value& body) {
        return post(path, json::to_text(body, json::Style::Compact));
    }
    Array chain() { return json::parse(get("/api/chain")->body).as_array(); }

    vrax::testing::TempDir dir_;
    // Declared after dir_ and so destroyed before it: the folder is still there while the process
    // object is taken down.
    std::unique_ptr<NodeProcess> node_;
};

// An ASSERT in a helper leaves only the helper, so the calling test goes on after a request that
// got no answer. The content type is always compared, which is why page tests pass their own.
void expect(const httplib::Result& r, int status, const std::string& body,
            const std::string& type = kJson) {
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->get_header_value("Content-Type"), type);
}

TEST_F(NodeApiTest, FreshNodeAnswersGenesisAndEmptyListsByteForByte) {
    start();
    auto r = get("/api/chain");
    ASSERT_TRUE(r);
    // The genesis timestamp differs from run to run, so it is taken from the answer and put into
    // the expected texts; everything else is literal.
    Value genesis = json::parse(r->body).as_array().at(0);
    const std::string ts = genesis.find("timestamp")->as_integer().to_string();
    const std::string zeros(64, '0');
    // Answers put the keys in alphabetical order, use no spaces and end with a newline.
    expect(r, 200,
           "[{\"difficulty\":\"0000\",\"hash\":\"" + zeros +
               "\",\"index\":0,\"nonce\":0,\"previous_hash\":\"" + zeros +
               "\",\"timestamp\":" + ts + ",\"transactions\":[]}]\n");
    expect(get("/api/mempool"), 200, "[]\n");
    expect(get("/api/peers"), 200, "[]\n");
    expect(get("/api/balance/1Nobody"), 200, "{\"address\":\"1Nobody\",\"balance\":0}\n");
    // Written exactly as the data file of a new chain.
    EXPECT_EQ(read_text(data_dir() / "chain.json"),
              "[{\"index\": 0, \"timestamp\": " + ts +
                  ", \"transactions\": [], \"previous_hash\": \"" + zeros +
                  "\", \"nonce\": 0, \"hash\": \"" + zeros + "\", \"difficulty\": \"0000\"}]");
    EXPECT_EQ(read_text(data_dir() / "mempool.json"), "[]");
}

TEST_F(NodeApiTest, OtherMethodsAre405AndUnknownPaths404) {
    start();
    auto cli = node_->client();
    struct Case {
        std::string method, path;
        int status;
    };
    // A known path with the wrong method gives 405; a path that is no route gives 404 whatever the
    // method. The balance route wants exactly one segment after it, so both "/api/balance/" and
    // "/api/balance/a/b" are unknown paths.
    const Case cases[] = {
        {"HEAD", "/api/chain", 405},      {"PUT", "/api/mempool", 405},
        {"DELETE", "/api/peers", 405},    {"PATCH", "/api/balance/1a", 405},
        {"OPTIONS", "/explorer", 405},    {"POST", "/", 405},
        {"GET", "/api/transaction", 405}, {"PUT", "/api/mine", 405},
        {"DELETE", "/api/block", 405},    {"GET", "/api/peers/add", 405},
        {"GET", "/api/nothing", 404},     {"POST", "/api/nothing", 404},
        {"GET", "/api/balance/", 404},    {"GET", "/api/balance/a/b", 404},
        {"PATCH", "/wallet.html", 404},   {"OPTIONS", "/x", 404},
    };
    for (const Case& c : cases) {
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // These methods get a well-formed JSON body, so that a complaint about the body cannot
        // stand in for the answer under test.
        if (c.method != "GET" && c.method != "HEAD" && c.method != "OPTIONS") {
            req.body = "{}";
            req.set_header("Content-Type", kJson);
        }
        auto r = cli.send(req);
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), kJson);
        // An answer to HEAD carries no body, which leaves only its status and content type to
        // check.
        if (c.method != "HEAD") {
            EXPECT_EQ(r->body, c.status == 404 ? "{\"error\":\"Not found\"}\n"
                                               : "{\"error\":\"Method not allowed\"}\n");
        }
    }
}

TEST_F(NodeApiTest, BadBodiesGetClearErrorsAndChangeNothing) {
    start();
    const std::string before = get("/api/chain")->body;
    // The brackets balance, so this is well-formed JSON and can only be refused for its depth of
    // 2000.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // The address alone is 5 MiB, 5,242,880 bytes, and the text is valid JSON, so size is the only
    // ground for refusing it.
    const std::string huge = "{\"address\":\"" + std::string(5 * 1024 * 1024, 'a') + "\"}";
    struct Case {
        std::string body, type;
        int status;
        std::string prefix;
    };
    // The bodies sent with a wrong content type are valid JSON, so the type alone must cause the
    // 415. The byte FF can never occur in UTF-8, which makes that quoted string invalid. Where the
    // parser adds details of its own, only the beginning of the answer is given.
    const Case cases[] = {
        {"", kJson, 400, "{\"error\":\"Missing request body\"}\n"},
        {"{\"address\":\"1a\"}", "text/plain", 415,
         "{\"error\":\"Content-Type must be application/json\"}\n"},
        {"{\"address\":\"1a\"}", "application/x-www-form-urlencoded", 415, "{\"error\":\"Content"},
        {"{\"address\":", kJson, 400, "{\"error\":\"Invalid JSON: "},
        {"address=1a", kJson, 400, "{\"error\":\"Invalid JSON: "},
        {"\"\xFF\"", kJson, 400, "{\"error\":\"Invalid JSON: "},
        {deep, kJson, 400, "{\"error\":\"Invalid JSON: "},
        {huge, kJson, 413, "{\"error\":\"Request body too large\"}\n"},
    };
    // All eight bodies go to each of the four POST routes, 32 requests in all, since the checks on
    // a body must not depend on the route.
    for (const std::string path :
         {"/api/transaction", "/api/mine", "/api/block", "/api/peers/add"}) {
        for (const Case& c : cases) {
            auto r = post(path, c.body, c.type);
            ASSERT_TRUE(r) << path << " " << c.body.substr(0, 30);
            EXPECT_EQ(r->status, c.status) << path << " " << c.body.substr(0, 30);
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(r->body.rfind(c.prefix, 0), 0u) << r->body;
            EXPECT_EQ(r->get_header_value("Content-Type"), kJson);
        }
    }
    expect(get("/api/chain"), 200, before);
    expect(get("/api/mempool"), 200, "[]\n");
    expect(get("/api/peers"), 200, "[]\n");
}

TEST_F(NodeApiTest, PaymentIsTakenOnceMinedAndCounted) {
    start();
    auto key = nt::test_key(21);
    const std::string payer = nt::address_of(key);
    Value tx = nt::signed_payment(key, "1Payee", 5, 1700000100);
    // The answer repeats the payment's txid and says "unknown" when it has none; another test sets
    // one and gets it back.
    expect(post_value("/api/transaction", tx), 200, "{\"status\":\"ok\",\"txid\":\"unknown\"}\n");
    // The same payment is refused while it waits in the mempool, and again further down once a
    // block holds it and the mempool is empty.
    expect(post_value("/api/transaction", tx), 400, "{\"error\":\"Transaction rejected\"}\n");
    expect(get("/api/mempool"), 200, compact(Array{tx}));

    auto mined = post_value("/api/mine", Value(Object{{"address", "1Miner"}}));
    ASSERT_TRUE(mined);
    ASSERT_EQ(mined->status, 200) << mined->body;
    Array now = chain();
    ASSERT_EQ(now.size(), 2u);
    // The mining answer is the new block, written just as the chain route shows it.
    EXPECT_EQ(mined->body, compact(now[1]));
    const Array& txs = now[1].find("transactions")->as_array();
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(*txs[0].find("sender"), Value("coinbase"));
    EXPECT_EQ(txs[1], tx);
    expect(post_value("/api/transaction", tx), 400, "{\"error\":\"Transaction rejected\"}\n");
    expect(get("/api/mempool"), 200, "[]\n");
    // The payer never owned coins, so paying 5 takes the balance to -5; the node accepts payments
    // that are not covered. Only the miner's 50 is new money.
    expect(get("/api/balance/" + payer), 200, "{\"address\":\"" + payer + "\",\"balance\":-5}\n");
    expect(get("/api/balance/1Payee"), 200, "{\"address\":\"1Payee\",\"balance\":5}\n");
    expect(get("/api/balance/1Miner"), 200, "{\"address\":\"1Miner\",\"balance\":50}\n");
}

TEST_F(NodeApiTest, AnswersAreAsciiWithTheCompactNumberAndEscapeForms) {
    start();
    // The escapes in the path decode to U+007F, U+00E9 and U+26CF. The first is ASCII but a
    // control character, so it is escaped in the answer like the other two.
    expect(get("/api/balance/%7F%C3%A9%E2%9B%8F"), 200,
           "{\"address\":\"\\u007f\\u00e9\\u26cf\",\"balance\":0}\n");
    auto key = nt::test_key(22);
    Value tx = nt::signed_payment(key, "1x", 1, 1);
    // Set after signing, and the payment is still accepted. As a floating-point value it must come
    // back as 1e+16 and not as seventeen digits.
    tx.as_object().set("txid", 1e16);
    expect(post_value("/api/transaction", tx), 200, "{\"status\":\"ok\",\"txid\":1e+16}\n");
    // A different amount and timestamp make this a new payment, so it is not turned away as a
    // repeat of the first.
    Value tx2 = nt::signed_payment(key, "1x", 2, 2);
    tx2.as_object().set("txid", "\u00e9\x7f");
    expect(post_value("/api/transaction", tx2), 200,
           "{\"status\":\"ok\",\"txid\":\"\\u00e9\\u007f\"}\n");
}

TEST_F(NodeApiTest, MineEdgeCases) {
    // Builds blocks 0, 1, 2, 3 and 5, leaving out 4. The chain then has five entries, so the next
    // block would be number 5, which is already taken; mining must report that clash.
    Array prepared{nt::genesis_block()};
    for (int i = 1; i < 4; ++i) {
        prepared.push_back(nt::plain_block(i, 1700000000 + i, {}));
    }
    prepared.push_back(nt::plain_block(5, 1700000005, {}));
    nt::write_ledger_files(data_dir(), prepared);
    start();
    // A body that is no object counts as one without an address, while an address of the wrong
    // type has an error of its own.
    expect(post("/api/mine", "{}"), 400, "{\"error\":\"Missing address\"}\n");
    expect(post("/api/mine", "[]"), 400, "{\"error\":\"Missing address\"}\n");
    expect(post("/api/mine", "{\"address\":7}"), 400, "{\"error\":\"Address must be a text\"}\n");
    expect(post("/api/mine", "{\"address\":\"1a\"}"), 400,
           "{\"error\":\"Block #5 already exists!\"}\n");
    EXPECT_EQ(chain().size(), 5u);
}

TEST_F(NodeApiTest, MiningForTheEmptyAddressPaysIt) {
    start();
    auto r = post("/api/mine", "{\"address\":\"\"}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Value block = json::parse(r->body);
    EXPECT_EQ(*block.find("transactions")->as_array()[0].find("recipient"), Value(""));
    // The hash must begin with the four zeros that the genesis block shows as its difficulty.
    EXPECT_TRUE(block.find("hash")->as_string().rfind("0000", 0) == 0);
}

TEST_F(NodeApiTest, BlockRouteAnswers) {
    start();
    const std::string before = get("/api/chain")->body;
    expect(post("/api/block", "[1]"), 400, "{\"error\":\"Block must be a JSON object\"}\n");
    // Index 0 is enough for this answer: the body shares nothing else with the genesis block, and
    // the status is still 200.
    expect(post("/api/block", "{\"index\":0,\"other\":1}"), 200,
           "{\"status\":\"already exists\"}\n");
    // The index is right for the next block, but the previous hash is all "f" where the genesis
    // hash is all zeros, so the block does not link to the chain.
    Value wrong = nt::plain_block(1, 1700000001, {nt::coinbase_tx("1a", 1)});
    wrong.as_object().set("previous_hash", std::string(64, 'f'));
    auto r = post_value("/api/block", wrong);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    Value error = json::parse(r->body);
    ASSERT_TRUE(error.is_object());
    // Only the shape is fixed, an object with a single text named "error"; its wording may change
    // without breaking this test.
    EXPECT_EQ(error.as_object().size(), 1u);
    EXPECT_TRUE(error.find("error") && error.find("error")->is_string());
    expect(get("/api/chain"), 200, before);
}

TEST_F(NodeApiTest, PeerListKeepsDistinctTexts) {
    start();
    const std::string ok = "{\"status\":\"ok\"}\n";
    // Sending the same URL twice keeps one entry, while a trailing slash makes a different text
    // and so a second entry. Bodies without a URL are answered with ok and add nothing.
    for (std::string body : {"{\"url\":\"http://127.0.0.1:9\"}", "{\"url\":\"http://127.0.0.1:9\"}",
                             "{\"url\":\"http://127.0.0.1:9/\"}", "{}", "[]"}) {
        expect(post("/api/peers/add", body), 200, ok);
    }
    expect(post("/api/peers/add", "{\"url\":{\"x\":1}}"), 400,
           "{\"error\":\"Peer URL must be a text\"}\n");
    expect(get("/api/peers"), 200, "[\"http://127.0.0.1:9\",\"http://127.0.0.1:9/\"]\n");
}

TEST_F(NodeApiTest, PagesComeFromThePagesFolderAndTheLedger) {
    start();
    const std::string html = "text/html; charset=utf-8";
    // With no files in the pages folder the start page falls back to a built-in heading, but the
    // wallet page has no substitute and gives 404.
    expect(get("/"), 200, "<h1>VRAX Node Running</h1>", html);
    expect(get("/wallet"), 404, "<h1>Wallet not found</h1>", html);
    {
        // Each stream is a temporary that closes at the end of its statement, so the content is on
        // disk before the next request. The node is already running, so it has to look in the
        // folder again to serve these pages.
        std::ofstream(pages_dir() / "index.html", std::ios::binary) << "<p>start \xE2\x86\x92</p>";
        std::ofstream(pages_dir() / "wallet.html", std::ios::binary) << "<p>wallet</p>\n";
    }
    expect(get("/"), 200, "<p>start \xE2\x86\x92</p>", html);
    expect(get("/wallet"), 200, "<p>wallet</p>\n", html);

    // The miner's address is itself markup, so it reaches the explorer as the coinbase recipient
    // and must be shown there in escaped form.
    ASSERT_EQ(post("/api/mine", "{\"address\":\"<b>x</b>\"}")->status, 200);
    auto page = get("/explorer");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), html);
    // The genesis block and the one just mined.
    EXPECT_NE(page->body.find("Total Blocks: 2</p>"), std::string::npos);
    EXPECT_NE(page->body.find("<span class=\"recipient\">&lt;b&gt;x&lt;/b&gt;</span> <span "
                              "class=\"amount\">+50 VRAX</span>"),
              std::string::npos);
    // The escaped form being present is not enough: the raw markup must not appear anywhere else
    // on the page either.
    EXPECT_EQ(page->body.find("<b>x</b>"), std::string::npos);
}

TEST_F(NodeApiTest, ExplorerErrorPageForABlockThatCannotBeShown) {
    // Block 1 has a text for its timestamp and lacks the other fields. The node still starts on
    // such a file, and the trouble shows only when the explorer tries to draw the block.
    nt::write_ledger_files(data_dir(),
                           Array{nt::genesis_block(), Object{{"index", 1}, {"timestamp", "late"}}});
    start();
    auto r = get("/explorer");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The answer is an HTML page even on failure. Its beginning and its last six characters, the
    // closing tag, are fixed, and the error text between them is left open.
    EXPECT_EQ(r->body.rfind("<h1>Error</h1><pre>", 0), 0u) << r->body;
    EXPECT_EQ(r->body.substr(r->body.size() - 6), "</pre>");
}

}  // namespace
}  // namespace vrax::e2e
