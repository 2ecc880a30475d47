/*
 * Pins the transaction history of one address as it is built from a blockchain held in JSON. The
 * same text is reached by three routes: from a parsed tree, from the raw chain text and from a
 * node's HTTP answer. The tree route is checked against literal output, and then serves as the
 * yardstick for the raw text route. A tree of the wrong shape makes the first route throw, while
 * the other two report failure through the returned text and its ok flag. Block counting and block
 * times are tested on their own.
 */
#include "client/history.h"

#include "json/reader.h"
#include "stub_node.h"

#include <gtest/gtest.h>

namespace vrax::client {
namespace {

// The chains below spell this address out inside their JSON, so a new value here has to be written
// there as well.
const std::string kMe = "1Me";

// Entries run from the highest block index down, but inside one block they keep the order of the
// transactions array. Block 3 holds three transactions and gives two entries, because the coinbase
// paid to 1You does not concern 1Me. The transfer from 1Me to itself gives a single entry, written
// as sent. Blocks 0 and 4 add nothing: one has an empty list, the other has no list at all.
TEST(History, SelectsOrdersAndWritesEntries) {
    const auto chain = json::parse(R"([
      {"index": 0, "timestamp": 0, "transactions": []},
      {"index": 1, "timestamp": 1700000000, "transactions": [
        {"sender": "coinbase", "recipient": "1Me", "amount": 50}]},
      {"index": 2, "timestamp": 1700000600, "transactions": [
        {"sender": "coinbase", "recipient": "1Me", "amount": 50},
        {"sender": "1Me", "recipient": "1You", "amount": 5, "timestamp": 1}]},
      {"index": 3, "timestamp": 0, "transactions": [
        {"sender": "coinbase", "recipient": "1You", "amount": 50},
        {"sender": "1You", "recipient": "1Me", "amount": 2},
        {"sender": "1Me", "recipient": "1Me", "amount": 1}]},
      {"index": 4, "timestamp": 1700001200}
    ])");
    // The date shown is the block's: 1700000000 is 22:13:20 UTC, and block 2 is 600 seconds later,
    // so 22:23:20. The timestamp of 1 inside the sent transaction leaves no trace, and a block
    // timestamp of 0 reads as N/A.
    EXPECT_EQ(format_history(chain, kMe),
              "[Block 3] N/A\n"
              "  ➡️ Received 2 VRAX from 1You\n\n"
              "[Block 3] N/A\n"
              "  ⬅️ Sent 1 VRAX to 1Me\n\n"
              "[Block 2] 2023-11-14 22:23:20\n"
              "  ⛏️ Coinbase 50 VRAX → 1Me\n\n"
              "[Block 2] 2023-11-14 22:23:20\n"
              "  ⬅️ Sent 5 VRAX to 1You\n\n"
              "[Block 1] 2023-11-14 22:13:20\n"
              "  ⛏️ Coinbase 50 VRAX → 1Me\n\n");
}

// Ties the structured entries to the plain text, so that a view built from the fields cannot drift
// from the written history.
TEST(History, GivesStructuredEntriesThatTheTextIsWrittenFrom) {
    const auto chain = json::parse(R"([
      {"index": 2, "timestamp": 0, "transactions": [
        {"sender": "coinbase", "recipient": "1Me", "amount": 50},
        {"sender": "1Me", "recipient": "1You", "amount": 5},
        {"sender": "1You", "recipient": "1Me", "amount": 3}]}
    ])");
    const std::vector<HistoryEntry> entries = history_entries(chain, kMe);
    // Has to stop the test on a mismatch, since the loop indexes the three expected rows by the
    // number of entries.
    ASSERT_EQ(entries.size(), 3u);
    const struct {
        const char* direction;
        const char* amount;
        const char* detail;
    } expected[] = {{"⛏️ Coinbase", "50", "→ 1Me"},
                    {"⬅️ Sent", "5", "to 1You"},
                    {"➡️ Received", "3", "from 1You"}};
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].block, "2");
        EXPECT_EQ(entries[i].time, "N/A");
        EXPECT_EQ(entries[i].direction, expected[i].direction);
        EXPECT_EQ(entries[i].amount, expected[i].amount);
        EXPECT_EQ(entries[i].detail, expected[i].detail);
        joined += format_history_entry(entries[i]);
    }
    // Plain joining is enough because each entry carries its own trailing blank line; a separator
    // added in either place would break this.
    EXPECT_EQ(format_history(chain, kMe), joined);
    EXPECT_EQ(format_history_entry(entries[1]), "[Block 2] N/A\n  ⬅️ Sent 5 VRAX to 1You\n\n");
}

// Both blocks carry timestamp 1, so time cannot decide the order and the index has to: 9 is
// written before 8.
TEST(History, SortsByIndexEvenWhenTheArrayIsOutOfOrder) {
    const auto chain = json::parse(R"([
      {"index": 8, "timestamp": 1,
       "transactions": [{"sender": "a", "recipient": "1Me", "amount": 1}]},
      {"index": 9, "timestamp": 1,
       "transactions": [{"sender": "b", "recipient": "1Me", "amount": 2}]}
    ])");
    const std::string text = format_history(chain, kMe);
    EXPECT_LT(text.find("[Block 9]"), text.find("[Block 8]"));
}

TEST(History, FillsInMissingFields) {
    const auto chain = json::parse(R"([
      {"transactions": [{"recipient": "1Me"}]}
    ])");
    EXPECT_EQ(format_history(chain, kMe),
              "[Block ?] N/A\n  ➡️ Received 0 VRAX from unknown\n\n");
}

TEST(History, SaysWhenNothingMatches) {
    const auto chain = json::parse(R"([{"index": 0, "transactions": [
        {"sender": "coinbase", "recipient": "1Other", "amount": 50}]}])");
    EXPECT_EQ(format_history(chain, kMe), "No transactions found for this address.");
}

// All five texts are well-formed JSON, so it is the shape that is refused, one level deeper at a
// time: the chain, a block, the transaction list, a transaction, and last an index that is not a
// number.
TEST(History, RefusesUnexpectedShapes) {
    const char* bad[] = {R"({"a": 1})", R"([1])", R"([{"transactions": 5}])",
                         R"([{"transactions": [7]}])",
                         R"([{"index": "x", "transactions": [{"recipient": "1Me"}]}])"};
    for (const char* text : bad) {
        EXPECT_THROW(format_history(json::parse(text), kMe), std::runtime_error) << text;
    }
}

// The chain text is read block by block; every text must get the verdict and
// the history that reading it whole gives.
TEST(HistoryFromChainText, AgreesWithReadingTheWholeText) {
    const std::string a = "1Me";
    // Deeper nesting than the 990 used below, to compare how both routes treat depth. Each of
    // these strings is wrapped in one more pair of brackets in the list, which adds a level.
    const std::string deep = std::string(1200, '[') + std::string(1200, ']');
    // Nested as deep as the reader allows on its own, one too deep inside the array.
    const std::string at_limit =
        std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    const std::string within = std::string(990, '[') + std::string(990, ']');
    const std::vector<std::string> texts = {
        R"([{"index":0,"transactions":[{"sender":"coinbase","recipient":"1Me","amount":50}]},
            {"index":1,"timestamp":0,"transactions":[{"sender":"1Me","recipient":"x","amount":2},
                                                     {"sender":"y","recipient":"1Me","amount":3}]}])",
        " [ ] ",
        "[]x",
        "[,]",
        "[1,]",
        "[{\"index\":1}}",
        R"([{"index":1,"s":"]},[\"{","transactions":[{"sender":"1Me","recipient":"z","amount":1}]}])",
        R"([{"index":1,"transactions":[{"sender":"\u0031Me","recipient":"z","amount":1}]}])",
        R"([{"index":1,"transactions":[]} {"index":2}])",
        R"([{"index":1,"transactions":[]}, "not a block", {"index":2,"transactions":[tru]}])",
        R"([{"index":1,"transactions":{}}, {"index":2,"transactions":[]}])",
        R"([{"index":"one","transactions":[{"sender":"1Me"}]}])",
        "[" + deep + "]",
        "[" + at_limit + "]",
        "[" + within + "]",
        "[{\"index\":1,\"transactions\":[]}",
        "{\"index\":1}",
        "[\"unterminated]",
        "",
    };
    for (const std::string& text : texts) {
        std::string expected;
        bool ok = false;
        std::string error;
        // Works out the expected verdict by the whole-text route: a parse failure and a refused
        // shape get different wording, and only a finished history sets ok.
        if (const auto chain = json::try_parse(text, &error)) {
            try {
                expected = format_history(*chain, a);
                ok = true;
            } catch (const std::exception& e) {
                expected = std::string("Error: ") + e.what();
            }
        } else {
            expected = "Error: the chain is not JSON: " + error;
        }
        const HistoryText got = history_from_chain_text(text, a);
        // The text is cut in the failure output because the nested cases run to thousands of
        // brackets.
        EXPECT_EQ(got.ok, ok) << text.substr(0, 80);
        EXPECT_EQ(got.text, expected) << text.substr(0, 80);
    }
}

TEST(HistoryFromChainText, JunkOfTinyValuesIsRefusedWithoutReadingItWhole) {
    std::string flood;
    // A comma goes before every object but the first, so the result is a valid list body of 100000
    // empty objects in 299999 bytes.
    for (int i = 0; i < 100000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    // Framed as a chain: each block is read alone, so no tree is large.
    EXPECT_EQ(history_from_chain_text("[" + flood + "]", "1Me").text,
              "No transactions found for this address.");
    // Not framed: read whole, its tree would take twenty times its size.
    const HistoryText got = history_from_chain_text("{\"blocks\": [" + flood + "]}", "1Me");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "Error: the chain answer holds too many values for its size");
}

TEST(CountBlocks, CountsTheArrayOrSaysItIsNoChain) {
    std::string flood;
    for (int i = 0; i < 100000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    // Counts top-level elements of whatever kind: the third row has a number, a nested array and a
    // string holding a bracket, so 3. An empty array is a chain of 0 blocks, which differs from
    // nullopt, the answer for text that is no valid array.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"[]", 0},
        {" [ {\"index\": 0}, {\"index\": 1} ]\n", 2},
        {"[1, [2, [3]], \"]\"]", 3},
        {"[" + flood + "]", 100000},
        {"{}", std::nullopt},
        {"[1,]", std::nullopt},
        {"[tru]", std::nullopt},
        {"[1] x", std::nullopt},
        {"[{\"a\": 1}", std::nullopt},
        {"[[" + flood + "]]", std::nullopt},  // one block of junk, refused unread
        {"", std::nullopt},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(count_blocks(text), count) << text.substr(0, 60);
    }
}

// Zero in either spelling and null mean no time. A fraction is dropped, so 1.5 is one second past
// the epoch, and negative values count back from it. Strings and numbers too large for a date are
// shown as they are.
TEST(BlockTime, WritesUtcDatesOrTheValueItself) {
    const struct {
        const char* json;
        const char* shown;
    } cases[] = {
        {"1700000000", "2023-11-14 22:13:20"},
        {"0", "N/A"},
        {"0.0", "N/A"},
        {"null", "N/A"},
        {"1.5", "1970-01-01 00:00:01"},
        {"-1", "1969-12-31 23:59:59"},
        {"\"soon\"", "soon"},
        {"99999999999999", "99999999999999"},
        {"1e300", "1e+300"},
    };
    for (const auto& c : cases) {
        const json::Value v = json::parse(c.json);
        EXPECT_EQ(format_block_time(&v), c.shown) << c.json;
    }
    // A null pointer, as for a field that is absent, reads the same as a JSON null.
    EXPECT_EQ(format_block_time(nullptr), "N/A");
}

TEST(FetchHistory, ReportsEachFailureInItsOwnWords) {
    // One node plays several: the path prefix put in the base URL picks the 404, the non-JSON or
    // the good answer.
    test::StubNode node([](httplib::Server& s) {
        s.Get("/missing/api/chain",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/html/api/chain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>", "text/html");
        });
        s.Get("/api/chain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"index":1,"timestamp":0,"transactions":[)"
                            R"({"sender":"coinbase","recipient":"1Me","amount":50}]}])",
                            "application/json");
        });
    });
    // The node at this URL would answer properly, so the message can only come from the empty
    // address.
    EXPECT_EQ(fetch_history(node.url(), "").text, "No wallet loaded.");
    EXPECT_EQ(fetch_history(node.url() + "/missing", kMe).text, "Failed to fetch chain.");
    auto html = fetch_history(node.url() + "/html", kMe);
    EXPECT_FALSE(html.ok);
    // Only the prefix is compared, which leaves the wording of the underlying parse or connection
    // error free to change.
    EXPECT_TRUE(html.text.starts_with("Error: ")) << html.text;
    auto down = fetch_history(test::unreachable_url(), kMe);
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.text.starts_with("Error: ")) << down.text;
    auto good = fetch_history(node.url(), kMe);
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.text, "[Block 1] N/A\n  ⛏️ Coinbase 50 VRAX → 1Me\n\n");
}

}  // namespace
}  // namespace vrax::client
