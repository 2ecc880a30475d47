// Takes the README's pictures of the window: each tab with a wallet open and
// a few blocks mined, the Mining tab during a run and the Settings tab with
// the local node running. The window talks to a real vrax-node on a free
// loopback port. Usage: app_screenshots OUTPUT_DIR (run by scripts/screenshots).
#include "app/toggle_switch.h"
#include "harness.h"
#include "ledger/blockchain.h"

#include <QTabWidget>

#include <iostream>

using namespace vrax;
using namespace vrax::apptest;
using namespace std::chrono_literals;

namespace {

// The stub binds a port picked for it and gives it up when its destructor runs, after the number
// has been read, so the caller can hand the port to a node.
int free_port() {
    client::test::StubNode probe([](httplib::Server&) {});
    return probe.port();
}

// Runs the event loop until done() or the bound runs out.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so one that already holds succeeds at once and
    // without handling events. The loop has to process events itself, because the window's
    // callbacks run on this thread.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Selects the tab by its caption; a caption that matches no tab leaves the current one in the
// picture.
void shoot(Harness& h, const QString& tab, const std::filesystem::path& file) {
    auto* tabs = h.field<QTabWidget>("tab_view");
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == tab) {
            tabs->setCurrentIndex(i);
        }
    }
    // Keeps the event loop turning, so that the newly selected tab is laid out and painted before
    // it is grabbed.
    QTest::qWait(400);
    // The image format follows from the file's suffix. A failed save throws and ends the run
    // through the handler in main.
    if (!h.app->root().grab().save(QString::fromStdString(file.string()))) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::cout << "wrote " << file.string() << "\n";
}

void need(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes the options it knows out of argc and argv, so the count below sees only this
    // program's own argument.
    QApplication qt(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: app_screenshots OUTPUT_DIR\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        // Declared before the node and the windows, so it is destroyed after them and their files
        // exist as long as they run.
        vrax::testing::TempDir dir;
        std::filesystem::create_directories(dir / "public");
        // Port 0 lets the system choose, so the URL is asked for only after wait_listening().
        testing::NodeProcess pub({"--port", "0", "--data-dir", (dir / "public").string()});
        pub.wait_listening();
        post_easy_block(pub, "1PublicMinerXXXXXXXXXXXXXXXXXXXXXX");

        const int first = free_port();
        const int second = free_port();
        Harness h(pub.url(), {}, {}, [&](app::AppOptions& o) {
            o.local_node_port = first;
            o.local_node_fallback_port = second;
        });
        h.app->root().show();
        h.prompter.answers = {kPass, kPass};
        h.app->create_wallet();
        h.idle();

        auto* sw = h.field<app::ToggleSwitch>("local_node_switch");
        sw->click();
        // The peer can be registered only once the local node runs, hence two separate waits with
        // their own messages.
        need(wait_for([&] { return h.app->local_node_active(); }, 15s), "the local node");
        need(wait_for(
                 [&] {
                     return logged(
                         h, QString::fromStdString("✅ Public node added as peer: " + pub.url()));
                 },
                 15s),
             "the peer registration");

        h.app->toggle_mining();
        // Enough passes for the chart to draw a line with its block markers.
        need(wait_for([&] { return h.text("mine_blocks").toInt() >= 8; }, 90s), "eight blocks");
        // Taken before mining is toggled off, so that the tab shows a run in progress.
        shoot(h, "Mining", out / "mining.png");
        h.app->toggle_mining();

        // The send handler refuses text that is not a real address, so one is derived from a
        // second key.
        const std::string other =
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());
        h.field<QLineEdit>("send_recipient")->setText(QString::fromStdString(other));
        h.field<QLineEdit>("send_amount")->setText("5");
        h.app->send_coins();
        h.idle();
        // Read while mining is off and after the payment went out: with a length of 9, the wait
        // below ends at 10, with a block mined after the payment.
        const std::size_t length = h.app->ledger().chain_length();
        h.app->toggle_mining();
        need(wait_for([&] { return h.app->ledger().chain_length() > length; }, 60s),
             "one more block");
        h.app->toggle_mining();
        h.field<QLineEdit>("send_recipient")->clear();
        h.field<QLineEdit>("send_amount")->clear();

        h.app->refresh_dashboard();

        h.idle();
        h.app->refresh_balance();
        h.idle();
        h.app->refresh_transactions();
        h.idle();
        shoot(h, "Dashboard", out / "dashboard.png");
        shoot(h, "Wallet", out / "wallet.png");
        shoot(h, "Transactions", out / "transactions.png");
        shoot(h, "Settings", out / "settings.png");

        // Long work shows its progress: the chain's download block by block
        // from a slow node, and a history that takes a while to read.
        const std::string chain = pub.client().Get("/api/chain")->body;
        // The stub's handlers hold this array by reference from the server's threads, so it is
        // declared before the stub and outlives it.
        const json::Array blocks = json::parse(chain).as_array();
        client::test::StubNode slow([&](httplib::Server& s) {
            // The tip names the last index, not the count: 10 blocks give index 9.
            s.Get("/api/tip", [&](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"hash\":\"x\",\"index\":" + std::to_string(blocks.size() - 1) +
                                    ",\"work\":1}\n",
                                "application/json");
            });
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                // The provider is called again after this handler has returned, so the position is
                // shared with it. Each request gets its own and starts from block 0.
                auto next = std::make_shared<std::size_t>(0);
                res.set_chunked_content_provider(
                    "application/json", [&blocks, next](std::size_t, httplib::DataSink& sink) {
                        // One call sends one block. Three blocks leave as "[b0", ",b1", ",b2" and
                        // "]", which together form one valid JSON array.
                        const std::size_t block = (*next)++;
                        if (block >= blocks.size()) {
                            sink.write("]\n", 2);
                            sink.done();
                            return true;
                        }
                        // The first block comes at once and each later one after 600 ms, so 10
                        // blocks take about 5.4 s, long enough to photograph.
                        std::this_thread::sleep_for(block == 0 ? 0ms : 600ms);
                        const std::string text = (block == 0 ? "[" : ",") +
                                                 json::to_text(blocks[block], json::Style::Compact);
                        sink.write(text.data(), text.size());
                        return true;
                    });
            });
        });
        Harness syncing(slow.url(), {}, {}, [](app::AppOptions& o) {
            o.local_node_port = free_port();
            o.local_node_fallback_port = free_port();
        });
        syncing.app->root().show();
        syncing.field<app::ToggleSwitch>("local_node_switch")->click();
        need(wait_for(
                 [&] {
                     // isHidden() tells whether the bar itself was hidden. isVisible() would stay
                     // false here, as the window opens on another tab.
                     return !syncing.field<QWidget>("sync_progress")->isHidden() &&
                            syncing.field<QWidget>("sync_progress")
                                ->accessibleDescription()
                                .contains("to go");
                 },
                 15s),
             "the download's progress");
        shoot(syncing, "Settings", out / "settings_sync.png");
        // Cancels the download once the picture is taken, so that the window can settle without
        // the remaining slow blocks.
        syncing.field<QPushButton>("sync_cancel_btn")->click();
        syncing.idle();
    } catch (const std::exception& e) {
        std::cerr << "app_screenshots: " << e.what() << "\n";
        return 1;
    }
    // quick_exit() runs no static destructors or atexit handlers, so the "wrote" lines are flushed
    // by hand first.
    std::fflush(stdout);
    std::quick_exit(0);  // the local node's server ends with the process
}
