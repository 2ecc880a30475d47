// The vrax-node program itself: command line, start-up failures, signals,
// data folder and standard output.
#include "crypto/sha256x/sha256x.h"
#include "json/reader.h"
#include "ledger/block_hash.h"
#include "support/node_process.h"
#include "support/records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vrax::e2e {
namespace {

namespace nt = vrax::testing;
using namespace vrax::testing;

// Each entry is looked up as plain text anywhere in the help output, so this proves presence, not
// wording. The last entry is no option: the help must also mention the line a started node prints.
TEST(NodeDaemon, HelpDocumentsEveryOption) {
    Exit e = run_node({"--help"});
    EXPECT_EQ(e.status, 0);
    for (const char* option :
         {"--host", "--port", "--data-dir", "--peer", "--pages-dir", "--mining-threads",
          "--hash-path", "--sync-from", "--sync-interval", "--allowed-host", "--head-timeout",
          "--body-timeout", "--idle-timeout", "--max-connections", "--help", "--version",
          "listening on"}) {
        EXPECT_NE(e.out.find(option), std::string::npos) << option;
    }
}

TEST(NodeDaemon, VersionPrintsTheProgramAndItsRelease) {
    Exit e = run_node({"--version"});
    EXPECT_EQ(e.status, 0);
    // The macro is joined to its neighbours as adjacent string literals, so the build must define
    // it with quotes. The whole output is compared, so one extra line would fail.
    EXPECT_EQ(e.out, "vrax-node " VRAX_EXPECTED_VERSION "\n");
}

TEST(NodeDaemon, WrongCommandLinesExitWithStatus2) {
    vrax::testing::TempDir dir;
    // One command line per row. 70000 is above 65535, the highest TCP port; the second row gives
    // an option without its value; the last names a folder that was never created.
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "70000"},
        {"--port"},
        {"--mining-threads", "0"},
        {"--hash-path", "fastest"},
        {"--bogus"},
        {"--peer", std::string(3000, 'x')},
        {"--pages-dir", (dir / "missing").string()},
    };
    for (const auto& args : bad) {
        Exit e = run_node(args);
        EXPECT_EQ(e.status, 2) << ::testing::PrintToString(args);
        EXPECT_NE(e.err.find("vrax-node: "), std::string::npos) << e.err;
        // Errors belong on standard error alone: a script that reads standard output for the
        // listening line must find nothing there.
        EXPECT_TRUE(e.out.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(NodeDaemon, UnusableDataFolderIsReported) {
    vrax::testing::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the path below it fails
    // whatever rights the test runs with.
    std::ofstream(dir / "file") << "x";
    Exit e = run_node({"--port", "0", "--data-dir", (dir / "file" / "data").string()});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("cannot use the data folder"), std::string::npos) << e.err;
    EXPECT_EQ(e.out.find("listening"), std::string::npos);

    std::filesystem::create_directory(dir / "bad");
    // The JSON breaks off inside its first block, as after an interrupted write.
    std::ofstream(dir / "bad" / "chain.json") << "[{\"index\": 0,";
    Exit corrupt = run_node({"--port", "0", "--data-dir", (dir / "bad").string()});
    EXPECT_EQ(corrupt.status, 1);
    EXPECT_NE(corrupt.err.find("chain.json"), std::string::npos) << corrupt.err;
    // The damaged file must keep its bytes: a node that began a new chain over it would destroy
    // what could still be recovered.
    EXPECT_EQ(read_text(dir / "bad" / "chain.json"), "[{\"index\": 0,");
}

TEST(NodeDaemon, TakenPortIsReported) {
    // The port in addr stays 0, so the kernel picks a free one at bind, and getsockname then
    // writes the chosen port back into addr. A fixed number could collide with another program.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    vrax::testing::TempDir dir;
    // The listening socket is closed only after run_node has returned, so the port is taken for
    // the node's whole life.
    Exit e = run_node({"--port", port, "--data-dir", (dir / "d").string()});
    ::close(fd);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << e.err;
}

TEST(NodeDaemon, CreatesTheDataFolderAndKeepsTheChainAcrossRestarts) {
    vrax::testing::TempDir dir;
    // None of the three levels exists yet, so the node has to create the parents as well.
    const auto data = dir / "a" / "b" / "c";
    std::string chain;
    {
        NodeProcess node({"--port", "0", "--data-dir", data.string()});
        node.wait_listening();
        EXPECT_EQ(node.out(), "listening on " + node.url() + "\n");
        ASSERT_EQ(
            node.client().Post("/api/mine", "{\"address\":\"1a\"}", "application/json")->status,
            200);
        // The chain is kept as response text, so after the restart even a changed member order or
        // a newly made genesis block would show.
        chain = node.client().Get("/api/chain")->body;
        EXPECT_EQ(node.stop().status, 0);
    }
    EXPECT_TRUE(std::filesystem::exists(data / "chain.json"));
    NodeProcess again({"--port", "0", "--data-dir", data.string()});
    again.wait_listening();
    EXPECT_EQ(again.client().Get("/api/chain")->body, chain);
}

TEST(NodeDaemon, SecondNodeOnTheSameDataFolderStopsAtOnceAndChangesNothing) {
    vrax::testing::TempDir dir;
    auto first = start_node(dir.path());
    ASSERT_EQ(first->client().Post("/api/mine", "{\"address\":\"1a\"}", "application/json")->status,
              200);
    const std::string chain_file = read_text(dir / "chain.json");
    // The time is checked beside the content because rewriting the file with identical bytes would
    // escape a comparison of text alone.
    const auto written = std::filesystem::last_write_time(dir / "chain.json");

    Exit second = run_node({"--port", "0", "--data-dir", dir.path().string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "vrax-node: the data folder " + dir.path().string() +
                              " is in use by another VRAX program\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(read_text(dir / "chain.json"), chain_file);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "chain.json"), written);

    // A node killed outright leaves no lock behind.
    EXPECT_EQ(first->stop(SIGKILL).status, 128 + SIGKILL);
    auto third = start_node(dir.path());
    // Two blocks are the genesis block and the mined one: the block had reached the disk before
    // the kill, which gave the node no chance to save.
    EXPECT_EQ(json::parse(third->client().Get("/api/chain")->body).as_array().size(), 2u);
}

TEST(NodeDaemon, StopsCleanlyOnSigintAndSigterm) {
    vrax::testing::TempDir dir;
    for (int sig : {SIGINT, SIGTERM}) {
        NodeProcess node({"--port", "0", "--data-dir", (dir / "d").string()});
        node.wait_listening();
        auto cli = node.client();
        cli.set_keep_alive(true);
        ASSERT_EQ(cli.Get("/api/chain")->status, 200);  // an idle connection stays open
        // The client still holds its connection here, so the node must end without waiting for it
        // to hang up. A status of 0 means the signal was handled; a death by SIGTERM would show as
        // 128 + 15 = 143.
        Exit e = node.stop(sig);
        EXPECT_EQ(e.status, 0) << sig << " " << e.err;
    }
}

TEST(NodeDaemon, PeerOptionsRegisterPeersOnce) {
    vrax::testing::TempDir dir;
    // The repeated address is listed once, the order of the command line is kept, and the form
    // with an equals sign works like the one with a space.
    NodeProcess node({"--port", "0", "--data-dir", (dir / "d").string(), "--peer",
                      "http://127.0.0.1:9", "--peer", "http://127.0.0.1:9", "--peer=http://x/"});
    node.wait_listening();
    EXPECT_EQ(node.client().Get("/api/peers")->body, "[\"http://127.0.0.1:9\",\"http://x/\"]\n");
}

TEST(NodeDaemon, PrintsTheRetargetLineOnStandardOutput) {
    vrax::testing::TempDir dir;
    NodeProcess node({"--port", "0", "--data-dir", (dir / "d").string()});
    node.wait_listening();
    // The genesis block and nine mined ones make ten.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(
            node.client().Post("/api/mine", "{\"address\":\"1a\"}", "application/json")->status,
            200);
    }
    // Ten blocks within seconds: far faster than one per 600 seconds.
    EXPECT_NE(node.out().find("Increasing difficulty to 00000"), std::string::npos) << node.out();
}

TEST(NodeDaemon, EveryHashPathMinesTheLowestNonceAndSaysWhichPathItUses) {
    namespace sha256x = vrax::crypto::sha256x;
    // The list is built at run time because the usable paths differ between CPUs; "auto" is tried
    // on all of them.
    std::vector<std::string> choices = {"auto"};
    for (sha256x::Path p : sha256x::usable_paths()) {
        choices.emplace_back(sha256x::path_name(p));
    }
    for (const std::string& choice : choices) {
        SCOPED_TRACE(choice);
        vrax::testing::TempDir dir;
        // With two threads, a higher nonce may be found before the lowest one, so the node has to
        // settle on the lowest whatever the timing.
        auto node = start_node(dir / "d", {"--hash-path", choice, "--mining-threads", "2"});
        auto r = node->client().Post("/api/mine", "{\"address\":\"1a\"}", "application/json");
        ASSERT_TRUE(r && r->status == 200) << body_of(r);
        const json::Value block = json::parse(r->body);

        // The same block searched one nonce at a time through OpenSSL, as a
        // CPU without any of the instructions does.
        json::Value unmined = block;
        // The reply already carries the result. Dropping the hash and setting the nonce back to 0
        // before the template is made keeps that result out of the reference search.
        unmined.as_object().erase("hash");
        unmined.as_object().set("nonce", 0);
        ledger::SearchOptions portable;
        portable.path = sha256x::Path::portable;
        // The difficulty is passed as the length of its string, so "0000" becomes 4.
        const auto want = ledger::search_nonce(ledger::NonceTemplate::from_block(unmined),
                                               block.find("difficulty")->as_string().size(),
                                               portable, [] { return false; });
        ASSERT_TRUE(want);
        // Many nonces can meet the difficulty, so a valid hash alone would not do: equality with
        // the one-by-one search shows that none was skipped.
        EXPECT_EQ(block.find("nonce")->as_integer().to_string(), std::to_string(want->nonce));
        EXPECT_EQ(block.find("hash")->as_string(), ledger::to_hex(want->digest));

        const std::string err = node->err();
        const auto at = err.find("vrax-node: proof-of-work hashing: ");
        ASSERT_NE(at, std::string::npos) << err;
        // Under "auto" the name depends on the CPU, so only the presence of the line is checked; a
        // named choice must be echoed with its origin.
        if (choice != "auto") {
            EXPECT_NE(err.find("proof-of-work hashing: " + choice + " (--hash-path)\n"),
                      std::string::npos)
                << err;
        }
    }
}

TEST(NodeDaemon, HashPathTheCpuCannotRunExitsWithStatus2AndTouchesNothing) {
    namespace sha256x = vrax::crypto::sha256x;
    bool any = false;
    for (sha256x::Path p : sha256x::kAllPaths) {
        if (sha256x::cpu_supports(p)) {
            continue;
        }
        any = true;
        vrax::testing::TempDir dir;
        Exit e = run_node({"--port", "0", "--data-dir", (dir / "d").string(), "--hash-path",
                           std::string(sha256x::path_name(p))});
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.err, "vrax-node: --hash-path " + std::string(sha256x::path_name(p)) +
                             ": this CPU lacks its instructions\n");
        // The refusal has to come before the data folder is created.
        EXPECT_FALSE(std::filesystem::exists(dir / "d"));
    }
    // Where every path is supported the loop checks nothing, and the test would pass empty;
    // skipping makes that visible in the report.
    if (!any) {
        GTEST_SKIP() << "this CPU runs every path";
    }
}

}  // namespace
}  // namespace vrax::e2e
