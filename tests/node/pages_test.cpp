/*
 * Checks the HTML produced for the node's pages: the block explorer, its error page, the escaping
 * they rely on, and the reading of page files from disk. Explorer cases pass a JSON array of
 * blocks to render_explorer and search the returned string for fragments, while one compares the
 * entire page, so markup changes must be mirrored here. Many blocks are deliberately incomplete,
 * because an absent member gets a placeholder whereas one of the wrong kind raises ExplorerError.
 */
#include "node/pages.h"

#include "support/records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vrax::node {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::coinbase_tx;
using testing::genesis_block;

// Counts matches, overlapping ones included, since each search resumes one character after the
// start of the previous match: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(HtmlEscape, ReplacesTheFiveMarkupCharacters) {
    // The ampersands introduced by the replacements must not be escaped again: "<" gives "&lt;",
    // not "&amp;lt;".
    EXPECT_EQ(html_escape("<b>x</b> & \"q\" 'a'"),
              "&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot; &#x27;a&#x27;");
    EXPECT_EQ(html_escape("plain \u2192 text"), "plain \u2192 text");
    EXPECT_EQ(html_escape(""), "");
}

TEST(Explorer, GenesisOnlyPageIsExact) {
    // The timestamp is fixed so that the date line is predictable. Comparing the full text also
    // pins the style sheet, the line breaks and the row shown for a block without transactions.
    std::string page = render_explorer(Array{genesis_block(1700000000)});
    const std::string expected =
        "<!DOCTYPE html>\n<html>\n<head>\n<title>VRAX Block Explorer</title>\n<style>\n"
        "body { background: #0a0a0a; color: #e0e0e0; font-family: 'Segoe UI', sans-serif; "
        "padding: 20px; }\n"
        "h1 { color: #f7931a; text-align: center; }\n"
        ".block { background: #1a1a1a; border: 1px solid #333; border-radius: 8px; padding: "
        "15px; margin-bottom: 20px; }\n"
        ".block-header { display: flex; justify-content: space-between; flex-wrap: wrap; }\n"
        ".block-index { color: #f7931a; font-weight: bold; font-size: 18px; }\n"
        ".block-hash { font-family: monospace; color: #888; }\n"
        ".tx-list { margin-top: 10px; padding-left: 20px; }\n"
        ".tx { font-family: monospace; font-size: 12px; color: #aaa; border-bottom: 1px solid "
        "#222; padding: 4px 0; }\n"
        ".tx .amount { color: #4fc3f7; font-weight: bold; }\n"
        ".tx .sender { color: #ff8a65; }\n"
        ".tx .recipient { color: #81c784; }\n"
        "</style>\n</head>\n<body>\n"
        "<h1>\xE2\x9B\x8F\xEF\xB8\x8F VRAX Block Explorer</h1>\n"
        "<p style=\"text-align:center;\">Total Blocks: 1</p>\n"
        "<div class=\"block\">\n<div class=\"block-header\">\n"
        "<span class=\"block-index\">Block #0</span>\n"
        "<span class=\"block-hash\">00000000000000000000...</span>\n"
        "<span>2023-11-14 22:13:20</span>\n"
        "</div>\n<div class=\"tx-list\">\n"
        "<div class=\"tx\" style=\"color:#666;\">No transactions</div>\n"
        "</div>\n</div>\n"
        "</body></html>\n";
    EXPECT_EQ(page, expected);
}

TEST(Explorer, CoinbaseLineComesBeforeThePayment) {
    // The two transactions take different forms: the coinbase line has no sender span and puts a
    // plus sign before its amount, while the payment names both sides.
    Value block = testing::plain_block(
        1, 1700000600,
        Array{coinbase_tx("1Miner", 1700000600),
              Object{{"sender", "1Alice"}, {"recipient", "1Bob"}, {"amount", 5}}});
    std::string page = render_explorer(Array{genesis_block(), block});
    const std::string coinbase =
        "<div class=\"tx\">\xE2\x9B\x8F\xEF\xB8\x8F Coinbase \xE2\x86\x92 <span "
        "class=\"recipient\">1Miner</span> <span class=\"amount\">+50 VRAX</span></div>";
    const std::string payment =
        "<div class=\"tx\"><span class=\"sender\">1Alice</span> \xE2\x86\x92 <span "
        "class=\"recipient\">1Bob</span> <span class=\"amount\">5 VRAX</span></div>";
    auto c = page.find(coinbase);
    auto p = page.find(payment);
    // Both must be found before the positions are compared: npos is the largest size_t, so a
    // missing payment would otherwise pass as coming after the coinbase.
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(p, std::string::npos);
    EXPECT_LT(c, p);
    EXPECT_NE(page.find("Total Blocks: 2</p>"), std::string::npos);
}

TEST(Explorer, OrdersByTimestampNewestFirstKeepingChainOrderForTies) {
    // Blocks 1 and 2 share timestamp 300 and must keep their chain order, which calls for a stable
    // sort. The fractional 250.5 lands between 300 and 200, and block 3, having no timestamp, goes
    // last.
    Array chain{
        Object{{"index", 0}, {"timestamp", 100}}, Object{{"index", 1}, {"timestamp", 300}},
        Object{{"index", 2}, {"timestamp", 300}}, Object{{"index", 3}},
        Object{{"index", 4}, {"timestamp", 200}}, Object{{"index", 5}, {"timestamp", 250.5}}};
    std::string page = render_explorer(chain);
    std::vector<std::size_t> at;
    for (int index : {1, 2, 5, 4, 0, 3}) {
        // The trailing "<" closes the number, so "Block #1" cannot match the start of a longer
        // index such as 10.
        at.push_back(page.find("Block #" + std::to_string(index) + "<"));
        ASSERT_NE(at.back(), std::string::npos) << index;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(Explorer, MissingMembersShowTheirPlaceholders) {
    // The first block lacks index, timestamp and hash; the second has a zero timestamp and an
    // empty hash. Both must give the same placeholders, hence the counts of two below.
    Array chain{Object{{"transactions", Array{Object{{"recipient", "1Bob"}}}}},
                Object{{"index", 1}, {"timestamp", 0}, {"hash", ""}}};
    std::string page = render_explorer(chain);
    EXPECT_NE(page.find("Block #?</span>"), std::string::npos);
    EXPECT_EQ(count_of(page, "<span class=\"block-hash\">no hash</span>"), 2u);
    EXPECT_EQ(count_of(page, "<span>N/A</span>"), 2u);
    EXPECT_NE(page.find("<span class=\"sender\">unknown</span> \xE2\x86\x92 <span "
                        "class=\"recipient\">1Bob</span> <span class=\"amount\">0 VRAX</span>"),
              std::string::npos);
    // Only the second block has no transactions; the first holds one whose missing sender and
    // amount show as "unknown" and 0.
    EXPECT_EQ(count_of(page, "No transactions"), 1u);
}

TEST(Explorer, ValuesAreEscapedAndOtherKindsWrittenAsJson) {
    Array chain{
        Object{{"index", "<i>"},
               {"timestamp", 1},
               {"hash", "<script>alert(1)</script>abcdefghij"},
               {"transactions",
                Array{Object{{"sender", "coinbase"}, {"recipient", "<b>x</b>"}, {"amount", true}},
                      Object{{"sender", Value()}, {"recipient", "a'b\"c&d"}, {"amount", 2.5}}}}}};
    std::string page = render_explorer(chain);
    EXPECT_EQ(page.find("<b>x"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("Block #&lt;i&gt;</span>"), std::string::npos);
    // The hash is cut before it is escaped: the first 20 characters are "<script>alert(1)</sc",
    // and only then do the brackets become entities. The other order could split an entity in
    // half.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/sc...</span>"), std::string::npos);
    EXPECT_NE(page.find("class=\"recipient\">&lt;b&gt;x&lt;/b&gt;</span> <span "
                        "class=\"amount\">+true VRAX"),
              std::string::npos);
    // A sender that is present but null is written as JSON, unlike an absent one, which shows
    // "unknown".
    EXPECT_NE(page.find("class=\"sender\">null</span>"), std::string::npos);
    EXPECT_NE(page.find("a&#x27;b&quot;c&amp;d"), std::string::npos);
    EXPECT_NE(page.find(">2.5 VRAX<"), std::string::npos);
    EXPECT_NE(page.find("<span>1970-01-01 00:00:01</span>"), std::string::npos);
}

TEST(Explorer, HashIsCutAfterTwentyCharactersNotBytes) {
    // Each é takes two bytes in UTF-8, so this hash has 25 characters in 50 bytes. A cut after 20
    // bytes would leave only ten of them.
    std::string hash;
    for (int i = 0; i < 25; ++i) {
        hash += "\xC3\xA9";  // é
    }
    std::string page = render_explorer(Array{Object{{"hash", hash}}});
    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        twenty += "\xC3\xA9";
    }
    EXPECT_NE(page.find(">" + twenty + "...</span>"), std::string::npos);
}

TEST(Explorer, TimestampsAreShownInUtc) {
    struct Case {
        Value timestamp;
        std::string shown;
    };
    // Covers a time before the epoch, a fraction that is dropped (1.9 shows second 1), and both
    // ends of the accepted years, 1 and 9999.
    const Case cases[] = {
        {Value(1700000000), "2023-11-14 22:13:20"},
        {Value(-1), "1969-12-31 23:59:59"},
        {Value(1.9), "1970-01-01 00:00:01"},
        {Value(-62135596800LL), "0001-01-01 00:00:00"},
        {Value(253402300799LL), "9999-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        std::string page = render_explorer(Array{Object{{"timestamp", c.timestamp}}});
        EXPECT_NE(page.find("<span>" + c.shown + "</span>"), std::string::npos) << c.shown;
    }
}

TEST(Explorer, BlocksThatCannotBeShownStopThePage) {
    // Wrong kinds are refused, not converted: a timestamp of digits in a string fails, and so does
    // null, although leaving the member out is fine. 253402300800 is one second past the end of
    // year 9999, and the twenty-digit integer does not fit in 64 bits.
    const Value bad_blocks[] = {
        Object{{"timestamp", "1700000000"}},
        Object{{"timestamp", true}},
        Object{{"timestamp", Value()}},
        Object{{"timestamp", 253402300800LL}},
        Object{{"timestamp", Value(json::Integer::from_decimal("99999999999999999999").value())}},
        Object{{"timestamp", 1e300}},
        Object{{"hash", 5}},
        Object{{"transactions", Object{}}},
        Object{{"transactions", Value()}},
        Object{{"transactions", Array{Value("tx")}}},
        Value("not a block"),
    };
    for (const Value& bad : bad_blocks) {
        // The valid genesis block comes first to show that one bad block fails the whole page and
        // is not simply skipped.
        EXPECT_THROW(render_explorer(Array{genesis_block(), bad}), ExplorerError)
            << json::to_text(bad, json::Style::Compact);
    }
}

TEST(Explorer, ErrorPageEscapesTheReason) {
    EXPECT_EQ(explorer_error_page("block <1>"), "<h1>Error</h1><pre>block &lt;1&gt;</pre>");
}

TEST(PageFile, ReadsTextAndRefusesWhatCannotBeServed) {
    vrax::testing::TempDir dir;
    // Each stream is a temporary destroyed at the end of its statement, so the file is flushed and
    // closed before it is read. Binary mode keeps the newline as written on every platform.
    std::ofstream(dir / "ok.html", std::ios::binary) << "<p>caf\xC3\xA9</p>\n";
    // The lone byte E9 is é in Latin-1 but invalid UTF-8, because no continuation byte follows it;
    // such a file must yield nullopt.
    std::ofstream(dir / "latin1.html", std::ios::binary) << "<p>caf\xE9</p>";
    std::ofstream(dir / "empty.html", std::ios::binary);
    std::filesystem::create_directory(dir / "folder.html");

    EXPECT_EQ(read_page_file(dir / "ok.html"), std::optional<std::string>("<p>caf\xC3\xA9</p>\n"));
    // An empty file is a successful read of empty text and must stay distinct from nullopt, which
    // stands for failure.
    EXPECT_EQ(read_page_file(dir / "empty.html"), std::optional<std::string>(""));
    EXPECT_EQ(read_page_file(dir / "latin1.html"), std::nullopt);
    EXPECT_EQ(read_page_file(dir / "missing.html"), std::nullopt);
    // A directory is refused even though its name ends in .html and the path exists.
    EXPECT_EQ(read_page_file(dir / "folder.html"), std::nullopt);
}

}  // namespace
}  // namespace vrax::node
