// Several vrax-node processes: blocks travelling through the peer list, and a
// node that keeps answering while it mines.
#include "json/reader.h"
#include "json/writer.h"
#include "support/node_process.h"
#include "support/records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Object;
using json::Value;
namespace nt = vrax::testing;
using namespace vrax::testing;

// A loopback port that completes connections but never answers them.
class SilentPeer {
public:
    // Nothing calls accept: the kernel completes the handshake for connections in the backlog, so
    // a client connects and sends, then waits for an answer that does not come.
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; parallel tests can't collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // Holds the buffer's size going in and the address's size coming out. The port is known
        // only after bind, so it is read back here.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_;
};

// One peer is given on the command line and the other added while running, so both ways into the
// peer list are covered.
TEST(NodeNetwork, MinedBlockReachesPeersAndBalancesAgree) {
    vrax::testing::TempDir dir;
    auto b = start_node(dir / "b");
    auto c = start_node(dir / "c");
    auto a = start_node(dir / "a", {"--peer", b->url()});
    ASSERT_EQ(a->client()
                  .Post("/api/peers/add", "{\"url\":\"" + c->url() + "\"}", "application/json")
                  ->status,
              200);

    auto key = nt::test_key(31);
    Value tx = nt::signed_payment(key, "1Payee", 3, 1700000000);
    ASSERT_EQ(
        a->client()
            .Post("/api/transaction", json::to_text(tx, json::Style::Compact), "application/json")
            ->status,
        200);
    // The peers are read below without any waiting, so the test relies on this answer coming only
    // after the block has been sent to them.
    auto mined = a->client().Post("/api/mine", "{\"address\":\"1Miner\"}", "application/json");
    ASSERT_TRUE(mined);
    ASSERT_EQ(mined->status, 200) << mined->body;

    const std::string chain_a = body_of(a->client().Get("/api/chain"));
    Array blocks_a = json::parse(chain_a).as_array();
    for (NodeProcess* peer : {b.get(), c.get()}) {
        Array blocks = json::parse(body_of(peer->client().Get("/api/chain"))).as_array();
        ASSERT_EQ(blocks.size(), 2u);
        // Only block 1 is compared: each node started on an empty folder, so their genesis blocks
        // need not be equal.
        EXPECT_EQ(blocks[1], blocks_a[1]);
        for (const std::string& who :
             std::vector<std::string>{"1Miner", "1Payee", nt::address_of(key)}) {
            // Compares the answers as text, so the sender's balance is checked for agreement
            // without stating what it should be.
            EXPECT_EQ(body_of(peer->client().Get("/api/balance/" + who)),
                      body_of(a->client().Get("/api/balance/" + who)))
                << who;
        }
    }
    EXPECT_EQ(body_of(b->client().Get("/api/balance/1Miner")),
              "{\"address\":\"1Miner\",\"balance\":50}\n");

    // A block received from a peer is not passed on: b has no peers, and a
    // block mined on b reaches only those who list b.
    auto from_b = b->client().Post("/api/mine", "{\"address\":\"1B\"}", "application/json");
    ASSERT_EQ(from_b->status, 200);
    // Read at once, because a lists b and could still fetch the block by itself at a later look.
    EXPECT_EQ(json::parse(body_of(a->client().Get("/api/chain"))).as_array().size(), 2u);
}

TEST(NodeNetwork, SilentPeersDelayTheAnswerButTheBlockIsKept) {
    vrax::testing::TempDir dir;
    SilentPeer p1, p2;
    auto a = start_node(dir / "a", {"--peer", p1.url(), "--peer", p2.url()});
    auto mined = a->client().Post("/api/mine", "{\"address\":\"1Miner\"}", "application/json");
    // Checked before the status is read, since a client that gave up waiting on the silent peers
    // would hold no response.
    ASSERT_TRUE(mined);
    EXPECT_EQ(mined->status, 200);
    Array blocks = json::parse(body_of(a->client().Get("/api/chain"))).as_array();
    ASSERT_EQ(blocks.size(), 2u);
    // Ties the answer to the chain: the block reported to the miner is the very one that was
    // stored, though no peer confirmed it.
    EXPECT_EQ(json::to_text(blocks[1], json::Style::Compact) + "\n", mined->body);
}

// A chain whose tip asks for eight leading zeros, so a mining request searches
// for minutes.
void write_slow_chain(const std::filesystem::path& data) {
    // Eight hexadecimal zeros take 16^8, about 4.3 billion, tries on average. The folder must be
    // written before the node starts on it.
    nt::write_ledger_files(
        data, Array{nt::genesis_block(), nt::plain_block(1, 1700000600, {}, "00000000")});
}

TEST(NodeNetwork, ReadsAreAnsweredWhileMiningAndIdleConnectionsWait) {
    vrax::testing::TempDir dir;
    write_slow_chain(dir / "a");
    auto a = start_node(dir / "a");

    // The long timeout keeps the client from giving up first. The async policy matters too: a
    // deferred task would not run until asked for, and no mining would be under way during the
    // reads.
    auto first = std::async(std::launch::async, [&] {
        return body_of(a->client(std::chrono::seconds(600))
                           .Post("/api/mine", "{\"address\":\"1First\"}", "application/json"));
    });
    // Waits behind the first search, so the reads are tried with a request queued as well.
    auto second = std::async(std::launch::async, [&] {
        return body_of(a->client(std::chrono::seconds(600))
                           .Post("/api/mine", "{\"address\":\"1Second\"}", "application/json"));
    });
    // Idle keep-alive connections hold threads of their own.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    // One request each makes the client really open its connection; keeping the clients in the
    // vector keeps the connections open through the reads below.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", a->port()));
        idle.back()->set_keep_alive(true);
        ASSERT_EQ(idle.back()->Get("/api/peers")->status, 200);
    }
    // Twenty rounds of four requests, each with 10 s to be answered, far less than the searches
    // need.
    for (int i = 0; i < 20; ++i) {
        auto cli = a->client(std::chrono::seconds(10));
        auto chain = cli.Get("/api/chain");
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->status, 200);
        EXPECT_EQ(cli.Get("/api/balance/1First")->status, 200);
        EXPECT_EQ(cli.Get("/explorer")->status, 200);
        // The body names no peer; what counts is that the route answers.
        EXPECT_EQ(cli.Post("/api/peers/add", "{}", "application/json")->status, 200);
    }
    // The search at eight zeros takes far longer than the reads above.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Must come before the futures go out of scope: their destructors wait for the tasks, which
    // end once the killed node drops the connections.
    a.reset();  // killed; the searches are abandoned
}

TEST(NodeNetwork, MiningRequestsBeyondTheWaitingLimitAreTold503) {
    vrax::testing::TempDir dir;
    write_slow_chain(dir / "a");
    auto a = start_node(dir / "a");
    constexpr int kRequests = 12;  // one mining, eight waiting, three refused
    std::vector<std::future<std::pair<int, std::string>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop changes it while the tasks run.
        answers.push_back(std::async(std::launch::async, [&, i] {
            // The nine accepted requests get no answer within 4 s and come back as status 0, while
            // a refusal arrives at once. Running side by side, they cost about 4 s together.
            auto r = a->client(std::chrono::seconds(4))
                         .Post("/api/mine", "{\"address\":\"1M" + std::to_string(i) + "\"}",
                               "application/json");
            return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
        }));
    }
    int refused = 0;
    for (auto& f : answers) {
        auto [status, body] = f.get();
        if (status == 503) {
            ++refused;
            EXPECT_EQ(body, "{\"error\":\"Too many mining requests waiting; try again later\"}\n");
        }
    }
    // 12 - 9 = 3: one request mining and eight waiting are accepted, whichever arrive first, so
    // the count is checked and not which ones were refused.
    EXPECT_EQ(refused, kRequests - 9);
}

}  // namespace
}  // namespace vrax::e2e
