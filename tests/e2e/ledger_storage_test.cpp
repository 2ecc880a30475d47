// The ledger's storage seen from outside, on real vrax-node processes: the
// payments a reorganisation hands back, the history route against the whole
// chain, and a node killed while it writes.
#include "client/history.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/ledger_fixture.h"
#include "support/eventually.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Value;
namespace nt = vrax::testing;
namespace lt = vrax::ledger::testing;
using nt::body_of;
using nt::eventually;
using nt::NodeProcess;
using nt::start_node;

Array array_at(const NodeProcess& node, const std::string& path) {
    return json::parse(body_of(node.client().Get(path))).as_array();
}

void post(NodeProcess& node, const std::string& path, const Value& v) {
    auto r = node.client().Post(path, json::to_text(v, json::Style::Compact), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path << ": " << body_of(r);
}

// X pays Y, Y passes the coins on to Z, each in a block of its own; a
// heavier branch takes both blocks off. Both payments wait again, since
// balances may go below zero and a posted payment is taken so.
TEST(LedgerStorage, PaymentsTakenOffByAHeavierBranchAllComeBack) {
    nt::TempDir dir;
    const lt::Wallet x = lt::new_wallet();
    const lt::Wallet y = lt::new_wallet();
    const Value g = lt::genesis();
    const Value b1 = lt::mined_on(g, {lt::coinbase(x.address)});
    nt::write_ledger_files(dir / "light", {g, b1});
    nt::write_ledger_files(dir / "heavy", {g, b1, lt::mined_on(b1, {lt::coinbase("1H")}, "0000")});
    auto light = start_node(dir / "light");
    auto heavy = start_node(dir / "heavy");

    const Value x_to_y = lt::payment(x, y.address, 30, 1700000100);
    const Value y_to_z = lt::payment(y, "1Z", 20, 1700000101);
    post(*light, "/api/transaction", x_to_y);
    post(*light, "/api/mine", json::Object{{"address", "1L"}});
    post(*light, "/api/transaction", y_to_z);
    post(*light, "/api/mine", json::Object{{"address", "1L"}});
    ASSERT_EQ(array_at(*light, "/api/chain").size(), 4u);
    ASSERT_TRUE(array_at(*light, "/api/mempool").empty());

    post(*light, "/api/peers/add", json::Object{{"url", heavy->url()}});
    ASSERT_TRUE(eventually([&] { return array_at(*light, "/api/chain").size() == 3; }))
        << light->out();
    EXPECT_EQ(array_at(*light, "/api/mempool"), (Array{x_to_y, y_to_z}));
    // Both files agree after a restart.
    light->stop();
    light = start_node(dir / "light");
    EXPECT_EQ(array_at(*light, "/api/mempool"), (Array{x_to_y, y_to_z}));
    EXPECT_EQ(array_at(*light, "/api/chain"), array_at(*heavy, "/api/chain"));
}

// The history from the address index is the text the whole chain gives.
TEST(LedgerStorage, HistoryFromTheAddressIndexIsTheWholeChainsText) {
    nt::TempDir dir;
    const lt::Wallet me = lt::new_wallet();
    Array chain{lt::genesis()};
    chain.push_back(lt::mined_on(chain.back(), {lt::coinbase(me.address)}));
    for (int b = 0; b < 4; ++b) {
        chain.push_back(lt::mined_on(
            chain.back(),
            {lt::coinbase(b % 2 ? me.address : "1Other"),
             lt::payment(me, "1Friend", b + 1, 1700000200 + b),
             json::Object{{"sender", "1Friend"}, {"recipient", me.address}, {"amount", 2}}},
            "00", 1700000300 + b));
    }
    // The last one unsigned: only a chain written elsewhere holds such a block.
    nt::write_ledger_files(dir / "node", chain);
    auto node = start_node(dir / "node");
    const client::HistoryText routed = client::fetch_history(node->url(), me.address);
    const client::HistoryText whole =
        client::history_from_chain_text(body_of(node->client().Get("/api/chain")), me.address);
    ASSERT_TRUE(routed.ok) << routed.text;
    EXPECT_EQ(routed.text, whole.text);
    EXPECT_NE(routed.text.find("[Block 5]"), std::string::npos) << routed.text;
    const client::BlockCount count = client::fetch_block_count(node->url(), std::chrono::seconds(5));
    EXPECT_EQ(count.blocks, std::optional<std::size_t>(chain.size()));
}

// A node killed while blocks are mined and payments posted starts again on
// a chain that holds every block it acknowledged, with indexes that agree.
TEST(LedgerStorage, NodeKilledWhileWritingKeepsEveryAcknowledgedBlock) {
    nt::TempDir dir;
    const Value g = lt::genesis();
    nt::write_ledger_files(dir / "node", {g, lt::mined_on(g, {lt::coinbase("1A")})});
    std::size_t acknowledged = 2;
    for (int round = 0; round < 3; ++round) {
        auto node = start_node(dir / "node");
        EXPECT_GE(array_at(*node, "/api/chain").size(), acknowledged);
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
            ::kill(node->pid(), SIGKILL);
        });
        for (;;) {
            auto r = node->client().Post("/api/mine", R"({"address":"1Miner"})",
                                         "application/json");
            if (!r || r->status != 200) {
                break;
            }
            acknowledged = static_cast<std::size_t>(
                               *json::parse(r->body).find("index")->as_integer().to_int64()) +
                           1;
        }
        killer.join();
        node->wait_exit(std::chrono::seconds(30));
    }
    auto node = start_node(dir / "node");
    const Array chain = array_at(*node, "/api/chain");
    EXPECT_GE(chain.size(), acknowledged);
    const std::string file = json::read_file(dir / "node" / "chain.json");
    const Value on_disk = json::parse(file);
    EXPECT_TRUE(on_disk == Value(chain));
    EXPECT_TRUE(file == json::to_text(on_disk, json::Style::File));
    EXPECT_EQ(json::parse(body_of(node->client().Get("/api/tip"))).find("index")->as_integer(),
              json::Integer(static_cast<std::int64_t>(chain.size()) - 1));
}

}  // namespace
}  // namespace vrax::e2e
