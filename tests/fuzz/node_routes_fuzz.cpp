// Sends one arbitrary request to the node's route dispatch, in process, on a
// ledger restored to the same small chain before every input.
//
// Input: the method, the path and the Content-Type on the first three lines,
// the body after them (absent when the input has fewer than four lines).
#include "crypto/keys.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/peers.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
        chain_text = vrax::json::to_text(Value(Array{genesis, block1}), vrax::json::Style::File);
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
    return 0;
}
