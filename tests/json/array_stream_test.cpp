/*
 * Feeds JSON array texts to an ArrayStream in pieces and checks which elements reach the callback,
 * which texts are refused and with what message. The helper frame() drives one stream from the
 * first feed to finish() and returns the outcome as a Framed, so a test can run the same text at
 * several piece sizes. Accepted texts are held against parse() or try_parse() on the whole text,
 * which makes the reader the measure of the stream. Limits on element size and value density are
 * passed in per call.
 */
#include "json/array_stream.h"

#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vrax::json {
namespace {

struct Framed {
    bool ok = false;
    std::vector<std::string> elements;
    std::string error;
};

// Feeds the text in pieces of `step` bytes (0: whole).
Framed frame(std::string_view text, std::size_t step, ArrayStream::Limits limits = {}) {
    // A new stream for each call, since a stream carries its state from one piece to the next and
    // stays ended once it has refused.
    ArrayStream stream(limits);
    Framed out;
    // Copies the bytes of each element, so the result does not depend on the view after the
    // callback returns. Returning true asks for the next element.
    auto take = [&](std::string_view e) {
        out.elements.emplace_back(e);
        return true;
    };
    bool fed = true;
    if (step == 0) {
        fed = stream.feed(text, take);
    } else {
        // Stops at the first refused piece. The last piece may be shorter, as substr cuts at the
        // end of the text. An empty text feeds nothing here and is left to finish() to refuse.
        for (std::size_t i = 0; fed && i < text.size(); i += step) {
            fed = stream.feed(text.substr(i, step), take);
        }
    }
    // finish() is reached only when all pieces were taken; it is what catches a text that ends too
    // early, such as "[1,2".
    out.ok = fed && stream.finish();
    out.error = stream.error();
    return out;
}

TEST(ArrayStream, ElementsAreThoseOfTheWholeArrayWhateverThePieces) {
    // Brackets, commas and escaped quotes inside strings must not end an element, so several texts
    // hide them there.
    const std::vector<std::string> texts = {
        "[]",
        " [ ] \n",
        "[1]",
        "[1,-2.5e3 ,true,false,null]",
        R"([{"a": [1, {"b": "]}[{"}], "c": "\"\\"}, "x\"y", [], {}])",
        R"( [ "\u005d", "\\", "a\\\"]" ] )",
        "[[[[1]]],[2]]",
        R"([{"index": 0, "hash": "00"}, {"index": 1, "transactions": [{"sender": "coinbase"}]}])",
    };
    for (const std::string& text : texts) {
        const Array whole = parse(text).as_array();
        for (std::size_t step : {0u, 1u, 2u, 3u, 7u}) {
            Framed f = frame(text, step);
            ASSERT_TRUE(f.ok) << text << " step " << step << ": " << f.error;
            ASSERT_EQ(f.elements.size(), whole.size()) << text << " step " << step;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                // Compares parsed values, not bytes, so blanks around an element do not matter.
                EXPECT_EQ(parse(f.elements[i]), whole[i]) << text << " step " << step;
            }
        }
    }
}

TEST(ArrayStream, TextsThatAreNoArrayOfElementsAreRefused) {
    // Each text comes with a part of the message it must give. A text that merely stops is "not
    // closed", even after a comma, while a wrong byte is reported by what was expected in its
    // place.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty text"},
        {"{}", "not a JSON array"},
        {"  \"[1]\"", "not a JSON array"},
        {"[1,2", "the array is not closed"},
        {"[1,", "the array is not closed"},
        {"[{\"a\": 1}", "the array is not closed"},
        {"[\"abc", "the array is not closed"},
        {"[1,,2]", "expected an element"},
        {"[,]", "expected an element"},
        {"[1,]", "expected an element"},
        {"[{} {}]", "expected ',' or ']'"},
        {"[1] 2", "text after the array"},
        {"[{}}]", "expected ',' or ']'"},
    };
    for (const auto& [text, why] : cases) {
        for (std::size_t step : {0u, 1u}) {
            Framed f = frame(text, step);
            EXPECT_FALSE(f.ok) << text;
            EXPECT_NE(f.error.find(why), std::string::npos) << text << ": " << f.error;
        }
    }
}

TEST(ArrayStream, NestingIsRefusedWhereTheReaderWouldRefuseIt) {
    // The outer array counts as a level too: nested(2) is "[[]]". Stream and reader must therefore
    // change their answer at the same number of brackets.
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    EXPECT_TRUE(try_parse(nested(kMaxDepth)));
    EXPECT_FALSE(try_parse(nested(kMaxDepth + 1)));
    EXPECT_TRUE(frame(nested(kMaxDepth), 5).ok);
    Framed deep = frame(nested(kMaxDepth + 1), 5);
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find("nested too deeply"), std::string::npos) << deep.error;
}

TEST(ArrayStream, FloodsOfTinyValuesAndOversizedElementsAreRefusedBeforeParsing) {
    // The inner array is a single element of 10000 empty objects in 30001 bytes, about 3 bytes per
    // value and so below the 8 asked for.
    std::string flood = "[[";
    for (int i = 0; i < 10000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    flood += "]]";
    Framed dense = frame(flood, 4096, {.min_bytes_per_value = 8});
    EXPECT_FALSE(dense.ok);
    EXPECT_NE(dense.error.find("too many values for its size"), std::string::npos) << dense.error;
    EXPECT_TRUE(frame(flood, 4096).ok);  // without the check

    // A realistic record is far from the mark.
    const std::string block =
        R"({"index": 12, "timestamp": 1700000000, "transactions": [{"sender": "coinbase", )"
        R"("recipient": "1KoxCXQUwyoRnRcAVKr37mHyfTx1m3p5Kk", "amount": 50, "timestamp": )"
        R"(1700000000}], "previous_hash": ")" +
        std::string(64, '0') + R"(", "nonce": 4711, "difficulty": "0000", "hash": ")" +
        std::string(64, 'a') + "\"}";
    // The block holds 13 values, containers included, and its two 64-digit hashes alone are longer
    // than 13 * 8 = 104 bytes.
    EXPECT_FALSE(too_dense(block, 8));
    EXPECT_TRUE(frame("[" + block + "," + block + "]", 100, {.min_bytes_per_value = 8}).ok);

    // The string is 5002 bytes with its quotes and arrives in pieces of 512, so the bound has to
    // hold across pieces.
    Framed big = frame("[\"" + std::string(5000, 'x') + "\"]", 512, {.max_element_bytes = 4096});
    EXPECT_FALSE(big.ok);
    EXPECT_NE(big.error.find("larger than 4096 bytes"), std::string::npos) << big.error;
}

TEST(ArrayStream, ElementsMayBeAsLargeAsTheBoundButNotOneByteLarger) {
    // Every way an element can end: a closing brace or bracket, a closing
    // quote, a delimiter after a number.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {R"([{"ab":1}])", 8},
        {"[[1,2]]", 5},
        {R"(["abcd"])", 6},
        {"[12345]", 5},
    };
    for (const auto& [text, size] : cases) {
        for (std::size_t step : {0u, 1u}) {
            EXPECT_TRUE(frame(text, step, {.max_element_bytes = size}).ok) << text;
            Framed over = frame(text, step, {.max_element_bytes = size - 1});
            EXPECT_FALSE(over.ok) << text << " step " << step;
            // An element over the bound must be refused before the callback sees it.
            EXPECT_TRUE(over.elements.empty()) << text << " step " << step;
            EXPECT_NE(over.error.find("larger than"), std::string::npos) << over.error;
        }
    }
}

TEST(ArrayStream, ReaderThatSaysStopEndsTheStreamWithoutAnError) {
    ArrayStream stream;
    std::size_t seen = 0;
    // The callback returns true for 1 and false for 2, so 3 is never delivered.
    EXPECT_FALSE(stream.feed("[1,2,3]", [&](std::string_view) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2u);
    // The empty error is how a caller tells its own stop from a refused text.
    EXPECT_EQ(stream.error(), "");
    // The stream stays ended: even an empty piece with a willing callback gives false.
    EXPECT_FALSE(stream.feed("", [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace vrax::json
