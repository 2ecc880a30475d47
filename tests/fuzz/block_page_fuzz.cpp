// Feeds arbitrary text to the block page reader, whole, byte by byte and in
// pieces whose sizes come from the text itself, and holds the readings to the
// JSON reader's verdict on the whole text:
//  - the readings are the same (blocks, their sizes, error, outcome);
//  - a text that the JSON reader takes for an array is read element by element
//    as the reader's limits say: an element larger than the block size bound
//    or too dense in values, or one that is no object, ends the reading with
//    an error; every other element is handed on, in order, as the whole text
//    holds it, until the callback stops the reading or the array ends, which
//    then finishes without an error;
//  - a text that is no JSON array never finishes without an error.
// Each text is read with the bound a node uses for a block and with one taken
// from the text, right at an element's size, where an off-by-one would show;
// the block at which the callback stops comes from the text too.
#include "json/array_stream.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "node/block_stream.h"
#include "node/node_app.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vrax::json::Value;

// Names the broken rule before aborting, so that a finding says what it found.
void check(bool holds, const char* rule) {
    if (!holds) {
        std::fprintf(stderr, "block_page: %s\n", rule);
        std::abort();
    }
}

std::string compact(const Value& v) {
    return vrax::json::to_text(v, vrax::json::Style::Compact);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    return i;
}

// The texts of the elements of a text the JSON reader took for an array,
// without the white space around them. Valid JSON needs no checks: an
// element ends at the first ',', ']' or white space outside its strings and
// brackets.
std::vector<std::string_view> element_texts(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = skip_space(text, skip_space(text, 0) + 1);
    while (text[i] != ']') {
        const std::size_t start = i;
        std::size_t depth = 0;
        bool in_string = false;
        for (; in_string || depth > 0 || !(text[i] == ',' || text[i] == ']' || is_space(text[i]));
             ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            }
        }
        out.push_back(text.substr(start, i - start));
        i = skip_space(text, i);
        if (text[i] == ',') {
            i = skip_space(text, i + 1);
        }
    }
    return out;
}

// Small, fast and fixed: the same text always gets the same pieces and limits.
class Draw {
public:
    explicit Draw(std::string_view text) {
        for (char c : text) {
            state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        }
    }
    std::uint64_t next(std::uint64_t bound) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_ % bound;
    }

private:
    std::uint64_t state_ = 0xcbf29ce484222325u;
};

struct Reading {
    std::vector<std::string> blocks;  // compact text of each block handed on
    std::vector<std::size_t> bytes;   // the size of each one's text
    bool finished = false;
    bool stopped = false;
    std::string error;

    bool operator==(const Reading&) const = default;
};

// Reads the text in the given pieces (their sizes; the rest in one piece);
// the callback says stop when handed block `stop_at`.
Reading read(std::string_view text, const std::vector<std::size_t>& pieces,
             std::size_t max_block_bytes, std::size_t stop_at) {
    Reading r;
    vrax::node::BlockPageReader reader(
        max_block_bytes, [&](Value&& block, std::size_t position, std::size_t bytes) {
            check(position == r.blocks.size(), "positions run from 0");
            check(block.is_object(), "blocks are objects");
            r.blocks.push_back(compact(block));
            r.bytes.push_back(bytes);
            return position != stop_at;
        });
    bool fed = true;
    std::size_t at = 0;
    for (std::size_t size : pieces) {
        if (!fed || at == text.size()) {
            break;
        }
        fed = reader.feed(text.substr(at, size));
        at += std::min(size, text.size() - at);
    }
    if (fed && at < text.size()) {
        fed = reader.feed(text.substr(at));
    }
    r.finished = fed && reader.finish();
    r.stopped = reader.stopped();
    r.error = reader.error();
    check(reader.blocks() == r.blocks.size() - (r.stopped ? 1 : 0), "blocks counted");
    // Not finished: stopped or refused, never both.
    check(r.finished ? !r.stopped && r.error.empty() : r.stopped != !r.error.empty(),
          "finished, stopped or refused");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Value> whole = vrax::json::try_parse(text);
    std::vector<std::string_view> elements;
    if (whole && whole->is_array()) {
        elements = element_texts(text);
        check(elements.size() == whole->as_array().size(), "own framing: count");
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto element = vrax::json::try_parse(elements[i]);
            check(element && compact(*element) == compact(whole->as_array()[i]),
                  "own framing: element");
        }
    }

    // The bound a node reads with, and one just below, at or just above an
    // element's size (or anywhere, for a text that is no array).
    Draw draw(text);
    const std::size_t near_an_element =
        elements.empty() ? draw.next(size + 2)
                         : elements[draw.next(elements.size())].size() - 1 + draw.next(3);
    std::size_t stop_at = std::numeric_limits<std::size_t>::max();
    if (draw.next(4) == 0) {
        stop_at = draw.next(4);
    }
    // One piece, single bytes, and mostly a few bytes with empty pieces and
    // now and then a longer run.
    const std::vector<std::size_t> at_once;
    const std::vector<std::size_t> bytes(size, 1);
    std::vector<std::size_t> drawn;
    for (std::size_t cut = 0; cut < size;) {
        drawn.push_back(draw.next(4) == 0 ? 1 + draw.next(256) : draw.next(8));
        cut += drawn.back();
    }

    for (std::size_t max_block_bytes : {vrax::node::kMaxBodyBytes, near_an_element}) {
        const Reading reading = read(text, at_once, max_block_bytes, stop_at);
        check(read(text, bytes, max_block_bytes, stop_at) == reading &&
                  read(text, drawn, max_block_bytes, stop_at) == reading,
              "the pieces change the reading");
        if (!whole || !whole->is_array()) {
            check(!reading.finished, "finished a text that is no JSON array");
            continue;
        }
        Reading expected;
        expected.finished = true;
        std::string_view why;  // part of the refusal expected
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const std::string_view e = elements[i];
            if (e.size() > max_block_bytes) {
                why = "larger than";
            } else if (vrax::json::too_dense(e, vrax::json::kMinRecordBytesPerValue)) {
                why = "too many values";
            } else if (!whole->as_array()[i].is_object()) {
                why = "not a JSON object";
            }
            if (!why.empty()) {
                expected.finished = false;
                break;
            }
            expected.blocks.push_back(compact(whole->as_array()[i]));
            expected.bytes.push_back(e.size());
            if (i == stop_at) {
                expected.finished = false;
                expected.stopped = true;
                break;
            }
        }
        check(reading.blocks == expected.blocks && reading.bytes == expected.bytes,
              "blocks handed on");
        check(reading.finished == expected.finished && reading.stopped == expected.stopped,
              "outcome");
        check(why.empty() ? reading.error.empty() : reading.error.find(why) != std::string::npos,
              "refusal");
    }
    return 0;
}
