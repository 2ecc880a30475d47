/*
 * Builds the block explorer page as one HTML string from JSON blocks, and loads page files from
 * disk. ExplorerWriter::add turns a block into a finished piece of HTML with a sort key; finish
 * orders the pieces and joins them into the page, and render_explorer drives both over a whole
 * chain. Absent members get placeholder text, while a timestamp, hash or transaction list of the
 * wrong kind throws ExplorerError. Text taken from a block passes through html_escape before it
 * enters the markup.
 */
#include "node/pages.h"

#include "crypto/encoding.h"
#include "json/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace vrax::node {

namespace {

constexpr std::string_view kPick = "\u26cf\ufe0f";  // pick and emoji selector
constexpr std::string_view kArrow = " \u2192 ";

// Ends inside the open body element, which finish() fills and closes. The class names have to
// match those written by ExplorerWriter::add and write_transactions.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<title>VRAX Block Explorer</title>\n"
    "<style>\n"
    "body { background: #0a0a0a; color: #e0e0e0; font-family: 'Segoe UI', sans-serif; "
    "padding: 20px; }\n"
    "h1 { color: #f7931a; text-align: center; }\n"
    ".block { background: #1a1a1a; border: 1px solid #333; border-radius: 8px; padding: 15px; "
    "margin-bottom: 20px; }\n"
    ".block-header { display: flex; justify-content: space-between; flex-wrap: wrap; }\n"
    ".block-index { color: #f7931a; font-weight: bold; font-size: 18px; }\n"
    ".block-hash { font-family: monospace; color: #888; }\n"
    ".tx-list { margin-top: 10px; padding-left: 20px; }\n"
    ".tx { font-family: monospace; font-size: 12px; color: #aaa; border-bottom: 1px solid #222; "
    "padding: 4px 0; }\n"
    ".tx .amount { color: #4fc3f7; font-weight: bold; }\n"
    ".tx .sender { color: #ff8a65; }\n"
    ".tx .recipient { color: #81c784; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

// Years 1 to 9999: the range a calendar date and time is written in here.
constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01 00:00:00
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59

// A number or text as it reads on the page; other kinds as their JSON text.
std::string value_text(const json::Value& v) {
    // A string goes out without JSON quotes. Nothing is escaped at this stage; callers pass the
    // result through html_escape.
    if (const std::string* s = v.if_string()) {
        return *s;
    }
    if (const json::Integer* i = v.if_integer()) {
        return i->to_string();
    }
    if (v.is_double()) {
        std::string out;
        json::write_double(out, v.as_double());
        return out;
    }
    return json::to_text(v, json::Style::Compact);
}

// Positions count from 0 in chain order and owe nothing to the block's own index member, which may
// be missing or differ.
std::string where(std::size_t position) {
    return "block at position " + std::to_string(position);
}

// The initial values are what a block without a timestamp keeps. The key is a double so that whole
// and fractional timestamps sort together.
struct Time {
    double sort_key = 0.0;  // the timestamp; 0 when absent
    std::string text = "N/A";
};

// Accepts the timestamp as a JSON integer or a double and writes it as a UTC date and time. The
// block pointer must not be null; ExplorerWriter::add has tested it before the call.
Time block_time(const json::Object* block, std::size_t position) {
    Time shown;
    const json::Value* ts = block->find("timestamp");
    if (ts == nullptr) {
        return shown;
    }
    std::int64_t seconds = 0;
    if (const json::Integer* i = ts->if_integer()) {
        // The result is empty when the integer does not fit 64 bits, so that has to be tested
        // before it is dereferenced for the range.
        auto small = i->to_int64();
        if (!small || *small < kMinSeconds || *small > kMaxSeconds) {
            throw ExplorerError(where(position) + ": timestamp out of range");
        }
        seconds = *small;
        // The conversion is exact, since the accepted range lies far below 2 to the power of 53.
        shown.sort_key = static_cast<double>(seconds);
    } else if (ts->is_double()) {
        double d = ts->as_double();
        // NaN would slip through both comparisons, and casting it to an integer is undefined,
        // hence isfinite. The upper bound is one second past the last and excluded, so
        // 253402300799.5 still counts as 23:59:59 of the last day.
        if (!std::isfinite(d) || d < static_cast<double>(kMinSeconds) ||
            d >= static_cast<double>(kMaxSeconds) + 1.0) {
            throw ExplorerError(where(position) + ": timestamp out of range");
        }
        // floor rather than a plain cast, which rounds towards zero: -0.5 belongs to 1969-12-31
        // 23:59:59, but the cast would give 1970-01-01 00:00:00. The sort key keeps the fraction,
        // so 10.7 sorts as newer than 10.2 although both show the same second.
        seconds = static_cast<std::int64_t>(std::floor(d));
        shown.sort_key = d;
    } else {
        throw ExplorerError(where(position) + ": timestamp is not a number");
    }
    // A timestamp of exactly 0 reads 'N/A', the same as an absent one; 0.5 is shown as 1970-01-01
    // 00:00:00.
    if (shown.sort_key == 0.0) {
        return shown;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
    if (gmtime_r(&t, &tm) == nullptr) {
        throw ExplorerError(where(position) + ": timestamp out of range");
    }
    // The range checks hold the year to 1 to 9999, so the text is 19 characters long.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    shown.text = buf;
    return shown;
}

// The first `count` code points of a UTF-8 (or WTF-8) text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls at
        // the lead byte after the last wanted one, so that character keeps all its bytes: for a
        // two-byte letter between 'a' and 'b', a count of 2 stops at index 3. A text with no more
        // than count code points is returned whole.
        if (lead && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

// An absent hash and an empty one read alike. The result is not escaped yet; ExplorerWriter::add
// does that.
std::string hash_text(const json::Object& block, std::size_t position) {
    const json::Value* hash = block.find("hash");
    if (hash == nullptr) {
        return "no hash";
    }
    const std::string* text = hash->if_string();
    if (text == nullptr) {
        throw ExplorerError(where(position) + ": hash is not a text");
    }
    if (text->empty()) {
        return "no hash";
    }
    // The cut comes before the escaping, which could otherwise leave half a character reference.
    // The dots follow a short hash too: 'abc' reads 'abc...'.
    return std::string(first_code_points(*text, 20)) + "...";
}

// The result is already escaped and can be appended as it is. The absent text stands in only for a
// missing member; one that holds null is printed as 'null'.
std::string member_text(const json::Object& tx, std::string_view name, std::string_view absent) {
    const json::Value* v = tx.find(name);
    return html_escape(v == nullptr ? std::string(absent) : value_text(*v));
}

// Appends while it checks, so a throw leaves out with a half-written list. ExplorerWriter::add
// passes a local string that is dropped in that case.
void write_transactions(std::string& out, const json::Object& block, std::size_t position) {
    const json::Value* txs = block.find("transactions");
    if (txs != nullptr && !txs->is_array()) {
        throw ExplorerError(where(position) + ": transactions is not an array");
    }
    if (txs == nullptr || txs->as_array().empty()) {
        out += "<div class=\"tx\" style=\"color:#666;\">No transactions</div>\n";
        return;
    }
    std::size_t number = 0;
    for (const json::Value& v : txs->as_array()) {
        const json::Object* tx = v.if_object();
        if (tx == nullptr) {
            throw ExplorerError(where(position) + ": transaction " + std::to_string(number) +
                                " is not an object");
        }
        const json::Value* sender = tx->find("sender");
        // Only the exact text 'coinbase' gets the coinbase form. A missing sender, or one of
        // another kind, is shown as an ordinary transaction.
        bool coinbase =
            sender != nullptr && sender->is_string() && sender->as_string() == "coinbase";
        out += "<div class=\"tx\">";
        if (coinbase) {
            out += kPick;
            out += " Coinbase";
            out += kArrow;
            out += "<span class=\"recipient\">" + member_text(*tx, "recipient", "unknown") +
                   "</span> <span class=\"amount\">+" + member_text(*tx, "amount", "0") +
                   " VRAX</span>";
        } else {
            out += "<span class=\"sender\">" + member_text(*tx, "sender", "unknown") + "</span>";
            out += kArrow;
            out += "<span class=\"recipient\">" + member_text(*tx, "recipient", "unknown") +
                   "</span> <span class=\"amount\">" + member_text(*tx, "amount", "0") +
                   " VRAX</span>";
        }
        out += "</div>\n";
        ++number;
    }
}

}  // namespace

// Works in a single pass, so the ampersand of a reference just written is not escaped again. The
// bytes of multi-byte UTF-8 characters match no case and pass unchanged. Call it once per text, as
// a second call would escape the references.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The piece is stored only when complete, so a throw leaves the writer as it was and the next
// block would get the same position.
void ExplorerWriter::add(const json::Value& value) {
    // Every block is examined in chain order first, so the error reported is
    // the first in the chain whatever the display order.
    const std::size_t position = blocks_.size();
    const json::Object* block = value.if_object();
    if (block == nullptr) {
        throw ExplorerError(where(position) + " is not an object");
    }
    // The timestamp is checked before the hash and the transactions, so it is the one reported
    // when a block has several faults.
    Time time = block_time(block, position);
    const json::Value* index = block->find("index");
    std::string html = "<div class=\"block\">\n<div class=\"block-header\">\n";
    // The index is shown whatever its kind and is not compared with the position.
    html += "<span class=\"block-index\">Block #" +
            (index == nullptr ? std::string("?") : html_escape(value_text(*index))) + "</span>\n";
    html += "<span class=\"block-hash\">" + html_escape(hash_text(*block, position)) + "</span>\n";
    html += "<span>" + html_escape(time.text) + "</span>\n";
    html += "</div>\n<div class=\"tx-list\">\n";
    write_transactions(html, *block, position);
    html += "</div>\n</div>\n";
    blocks_.push_back({time.sort_key, std::move(html)});
}

std::string ExplorerWriter::finish() {
    // Blocks with equal keys stay in chain order: keys 5, 0, 5 come out as first, third, second. A
    // NaN key would break the ordering the sort relies on; block_time lets none through.
    std::stable_sort(blocks_.begin(), blocks_.end(),
                     [](const Shown& a, const Shown& b) { return a.sort_key > b.sort_key; });
    std::string out(kHead);
    out += "<h1>";
    out += kPick;
    out += " VRAX Block Explorer</h1>\n";
    out += "<p style=\"text-align:center;\">Total Blocks: " + std::to_string(blocks_.size()) +
           "</p>\n";
    for (Shown& shown : blocks_) {
        out += shown.html;
        // Swapping with a temporary gives the piece's memory back at once, where clear() would
        // usually keep the capacity.
        std::string().swap(shown.html);  // the page grows as the pieces go
    }
    out += "</body></html>\n";
    // Drops the emptied entries as well, so that a later add() starts again at position 0.
    blocks_.clear();
    return out;
}

std::string render_explorer(const json::Array& chain) {
    ExplorerWriter writer;
    for (const json::Value& block : chain) {
        writer.add(block);
    }
    return writer.finish();
}

std::string explorer_error_page(std::string_view error) {
    return "<h1>Error</h1><pre>" + html_escape(error) + "</pre>";
}

std::optional<std::string> read_page_file(const std::filesystem::path& file) {
    try {
        std::error_code ec;
        // With an error code this returns false instead of throwing when the path is missing or
        // cannot be examined. A folder is turned away here too.
        if (!std::filesystem::is_regular_file(file, ec)) {
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream text;
        // An empty file inserts no characters, which sets failbit on text; testing text here would
        // turn empty files away.
        text << in.rdbuf();
        if (in.bad()) {
            return std::nullopt;
        }
        std::string content = std::move(text).str();
        if (!crypto::is_utf8(content)) {
            return std::nullopt;
        }
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vrax::node
