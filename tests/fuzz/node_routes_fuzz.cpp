// Sends one arbitrary request to the node's route dispatch, in process, on a
// ledger restored to the same small chain before every input.
//
// Input: the method, the path and the Content-Type on the first three lines,
// the body after them (absent when the input has fewer than four lines).
//
// Beyond the shape of every answer, the routes a catching-up node relies on
// are held to the fixture's chain: a wrong tip, a page that skips or repeats a
// block, or a fork point the chain does not hold would send a peer astray
// while every answer still looks well formed.
#include "crypto/keys.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "ledger/blockchain.h"
#include "ledger/work.h"
#include "node/catch_up.h"
#include "node/node_app.h"
#include "node/peers.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using vrax::json::Array;
using vrax::json::Object;
using vrax::json::Value;

Value payment(const vrax::crypto::PrivateKey& key, const std::string& to, std::int64_t amount,
              std::int64_t timestamp) {
    std::string from = vrax::crypto::address_from_vk(key.public_key());
    std::string sig =
        vrax::crypto::sign_message(key, vrax::crypto::signing_message(from, to, amount, timestamp));
    return Object{{"sender", from},
                  {"recipient", to},
                  {"amount", amount},
                  {"timestamp", timestamp},
                  {"signature", sig}};
}

// The files every input starts from: a genesis block, one block whose tip
// difficulty "00" keeps mining quick, and one waiting payment.
struct Fixture {
    std::filesystem::path dir;
    std::string chain_text;
    std::string mempool_text;
    Array chain;  // chain_text, as every answer must describe it

    Fixture() {
        std::string tmpl = "/dev/shm/vrax-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            tmpl = (std::filesystem::temp_directory_path() / "vrax-fuzz-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) {
                std::abort();
            }
        }
        dir = tmpl;
        auto key = vrax::crypto::PrivateKey::from_hex(std::string(63, '0') + "7");
        std::string zeros(64, '0');
        Value genesis = Object{{"index", 0},
                               {"timestamp", 1700000000},
                               {"transactions", Array{}},
                               {"previous_hash", zeros},
                               {"nonce", 0},
                               {"hash", zeros},
                               {"difficulty", "0000"}};
        std::string miner = vrax::crypto::address_from_vk(key.public_key());
        Value coinbase = Object{{"sender", "coinbase"},
                                {"recipient", miner},
                                {"amount", 50},
                                {"timestamp", 1700000600}};
        Value block1 = Object{{"index", 1},
                              {"timestamp", 1700000600},
                              {"transactions", Array{coinbase, payment(key, "1Friend", 5, 1)}},
                              {"previous_hash", zeros},
                              {"nonce", 7},
                              {"difficulty", "00"},
                              {"hash", "00" + std::string(62, 'a')}};
        chain = Array{genesis, block1};
        chain_text = vrax::json::to_text(Value(chain), vrax::json::Style::File);
        mempool_text = vrax::json::to_text(Value(Array{payment(key, "1Other", 2, 2)}),
                                           vrax::json::Style::File);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::string_view next_line(std::string_view& rest, bool& had_line) {
    auto nl = rest.find('\n');
    had_line = nl != std::string_view::npos;
    std::string_view line = rest.substr(0, nl);
    rest = had_line ? rest.substr(nl + 1) : std::string_view();
    return line;
}

// Names the broken rule before aborting, so that a finding says what it found.
void check(bool holds, const char* rule) {
    if (!holds) {
        std::fprintf(stderr, "node_routes: %s\n", rule);
        std::abort();
    }
}

std::string compact(const Value& v) {
    return vrax::json::to_text(v, vrax::json::Style::Compact);
}

Value answer_json(const vrax::node::Answer& answer) {
    check(answer.content_type == vrax::node::kJsonType, "a JSON answer");
    auto value = vrax::json::try_parse(answer.text());
    check(value.has_value(), "a JSON answer");
    return std::move(*value);
}

// GET /api/tip: the last block's hash and index, and the work of the chain.
void check_tip(const Fixture& fixture, const vrax::node::Answer& answer) {
    check(answer.status == 200, "tip: status");
    const Array& chain = fixture.chain;
    const Value* hash = chain.back().find("hash");
    const auto last = static_cast<std::int64_t>(chain.size()) - 1;
    const auto work = static_cast<std::int64_t>(vrax::ledger::chain_work(chain));
    check(answer_json(answer) == Value(Object{{"hash", *hash}, {"index", last}, {"work", work}}),
          "tip: the chain's last block and work");
}

// GET /api/blocks/<from>: a decimal index of at most 18 digits gives the
// chain's blocks from that index on, in order, each exactly as the chain holds
// it (so their "index" values run on from <from>); the page ends at the tip
// unless a page bound cut it. Any other <from> is refused.
void check_page(const Fixture& fixture, std::string_view from, const vrax::node::Answer& answer) {
    if (from.empty() || from.size() > 18 || from.find_first_not_of("0123456789") != from.npos) {
        check(answer.status == 400, "page: a bad index is refused");
        return;
    }
    check(answer.status == 200, "page: status");
    std::uint64_t start = 0;
    for (char c : from) {
        start = start * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const Array& chain = fixture.chain;
    const Value page = answer_json(answer);
    check(page.is_array(), "page: an array");
    const Array& blocks = page.as_array();
    check(blocks.size() <= vrax::node::kPageBlocks, "page: at most kPageBlocks");
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        check(start + k < chain.size(), "page: only blocks of the chain");
        check(compact(blocks[k]) == compact(chain[start + k]), "page: the chain's blocks in order");
    }
    if (start < chain.size()) {
        check(!blocks.empty(), "page: a block at least below the length");
        const bool cut =
            blocks.size() == vrax::node::kPageBlocks || answer.size() > vrax::node::kPageBytes;
        check(cut || start + blocks.size() == chain.size(), "page: runs to the tip unless cut");
    }
}

// The position of the block whose hash is `hash`, the lowest if several.
std::optional<std::size_t> position_of(const Array& chain, const std::string& hash) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const Value* h = chain[i].find("hash");
        if (h != nullptr && h->is_string() && h->as_string() == hash) {
            return i;
        }
    }
    return std::nullopt;
}

// POST /api/locate with a body that is JSON: the first entry of the locator
// that is a hash of the chain names the fork point, with its index; a locator
// that is no list of at most kMaxLocatorEntries texts (up to that entry) is
// refused, and one without any hash of the chain is answered 404. Bodies the
// request checks refuse before the route (size, media type) are left out.
void check_locate(const Fixture& fixture, const Value& body, const vrax::node::Answer& answer) {
    if (answer.status == 413 || answer.status == 415) {
        return;
    }
    const Value* locator = body.find("locator");
    if (locator == nullptr || !locator->is_array() ||
        locator->as_array().size() > vrax::node::kMaxLocatorEntries) {
        check(answer.status == 400, "locate: no locator is refused");
        return;
    }
    for (const Value& entry : locator->as_array()) {
        if (!entry.is_string()) {
            check(answer.status == 400, "locate: an entry that is no text is refused");
            return;
        }
        if (auto at = position_of(fixture.chain, entry.as_string())) {
            check(answer.status == 200, "locate: a hash of the chain is found");
            check(answer_json(answer) ==
                      Value(Object{{"hash", entry}, {"index", static_cast<std::int64_t>(*at)}}),
                  "locate: the first hash of the chain, at its index");
            return;
        }
    }
    check(answer.status == 404, "locate: no hash of the chain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    vrax::json::replace_file_atomically(fixture.dir / "chain.json", fixture.chain_text);
    vrax::json::replace_file_atomically(fixture.dir / "mempool.json", fixture.mempool_text);

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    bool line1 = false, line2 = false, line3 = false;
    std::string_view method = next_line(rest, line1);
    std::string_view path = next_line(rest, line2);
    std::string_view content_type = next_line(rest, line3);
    std::optional<std::string_view> body;
    if (line3) {
        body = rest;
    }

    vrax::ledger::Blockchain bc(fixture.dir, 1);
    vrax::node::Peers peers;
    vrax::node::NodeApp app(bc, peers);
    vrax::node::Answer answer = app.dispatch({method, path, content_type, body});
    if (answer.status < 200 || answer.status > 599 || answer.content_type.empty()) {
        std::abort();
    }
    if (answer.content_type == vrax::node::kJsonType) {
        // Every JSON answer is one compact JSON text and a line feed.
        std::string text = answer.text();
        if (text.empty() || text.back() != '\n' || !vrax::json::try_parse(text)) {
            std::abort();
        }
    }

    constexpr std::string_view kPagePrefix = "/api/blocks/";
    if (method == "GET" && path == "/api/tip") {
        check_tip(fixture, answer);
    } else if (method == "GET" && path.starts_with(kPagePrefix) &&
               path.size() > kPagePrefix.size() &&
               path.find('/', kPagePrefix.size()) == std::string_view::npos) {
        check_page(fixture, path.substr(kPagePrefix.size()), answer);
    } else if (method == "POST" && path == "/api/locate" && body) {
        if (auto parsed = vrax::json::try_parse(*body)) {
            check_locate(fixture, *parsed, answer);
        }
    }
    return 0;
}
