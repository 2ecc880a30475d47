// The Settings tab and the local node, driven against real vrax-node
// processes as the public node and stub servers for the failure paths. The
// local node's two ports are free loopback ports chosen per test.
#include "harness.h"

#include "app/toggle_switch.h"
#include "ledger/blockchain.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QTimer>

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;
using namespace std::chrono_literals;

namespace {

// The number comes from a stub server that lives only for this call. The stub is gone on return,
// so the port is free again for the local node to bind.
int free_port() {
    client::test::StubNode probe([](httplib::Server&) {});
    return probe.port();
}

// Both members run free_port() when an object is made, so each Ports draws its own pair.
// takenPorts() overwrites them with ports that its stub servers hold.
struct Ports {
    int first = free_port();
    int second = free_port();
};

// Captures its arguments by value, so the returned function stays usable after the caller's
// variables are gone. The two delays are kept short to let the tests see the readiness check and
// the peer registration within their timeouts.
std::function<void(app::AppOptions&)> local_node_options(
    const Ports& ports, std::chrono::milliseconds check_delay = 300ms) {
    return [ports, check_delay](app::AppOptions& o) {
        o.local_node_port = ports.first;
        o.local_node_fallback_port = ports.second;
        o.node_check_delay = check_delay;
        o.add_peer_delay = 700ms;
    };
}

// The node keeps its files below the caller's folder, so the TempDir must outlive it; declaring
// the folder first ensures that, as locals are destroyed in reverse order. Port 0 lets the system
// choose, and the port is known only once the node listens, hence the wait before url() is used.
std::unique_ptr<testing::NodeProcess> start_public_node(const vrax::testing::TempDir& dir) {
    std::filesystem::create_directories(dir / "public");
    auto node = std::make_unique<testing::NodeProcess>(
        std::vector<std::string>{"--port", "0", "--data-dir", (dir / "public").string()});
    node->wait_listening();
    return node;
}

// The messages of the activity log from the first that starts with `from`.
QStringList messages_from(Harness& h, const QString& from) {
    QStringList out;
    for (const QString& line : h.log_lines()) {
        const QString m = unstamped(line);
        // Once one line has matched, `out` is no longer empty and every later line is taken,
        // whatever it starts with. With no match at all the result is empty, so callers check the
        // size before they index.
        if (!out.isEmpty() || m.startsWith(from)) {
            out << m;
        }
    }
    return out;
}

// Sends a real mouse click instead of setting the checked state, so the widget's own event
// handling is exercised. It does not wait for the start to finish; callers poll the log or the
// status label.
void switch_on(Harness& h) {
    auto* sw = h.field<app::ToggleSwitch>("local_node_switch");
    QTest::mouseClick(sw, Qt::LeftButton, {}, sw->rect().center());
}

// Returns the body as sent, its final newline included, which the comparisons below spell out. A
// failed request gives a text that can equal no peer list, so the comparison fails with a readable
// reason.
std::string peers_of(int port) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/peers");
    return r ? r->body : std::string("(no answer)");
}

const QString kFailedSync =
    QString::fromUtf8("❌ Failed to sync chain – local node may be out of date.");

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot of the same name
// ending in _data. The tests share nothing but the wallet text; each makes its own folders,
// servers and Harness.
class SettingsTabTest : public QObject {
    Q_OBJECT

    std::string stored_wallet_;

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the wallet text is made a single time.
    void initTestCase() { stored_wallet_ = stored_wallet_text(); }

    void testConnection_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("node, entry ending in a slash") << "node/";
        QTest::newRow("answers 404") << "404";
        QTest::newRow("nothing listens") << "down";
    }
    void testConnection() {
        QFETCH(QString, kind);
        vrax::testing::TempDir dir;
        auto node = start_public_node(dir);
        client::test::StubNode not_found([](httplib::Server&) {});
        // Only the first row adds a slash to an address that works; the other two must fail, one
        // by an error answer and one by a refused connection.
        const std::string url = kind == "node/" ? node->url() + "/"
                                : kind == "404" ? not_found.url()
                                                : client::test::unreachable_url();
        Harness h(node->url());
        // Moves the app off the working address first, so success shows as a change to the entry
        // and failure as this value left in place.
        h.app->set_node_url("http://127.0.0.1:1");
        h.field<QLineEdit>("node_entry")->setText(QString::fromStdString(url));
        h.app->test_connection();
        h.idle();
        if (kind == "node/") {
            QCOMPARE(h.app->node_url(), url);
            // The app keeps the entry as typed, slash included, while the miner is expected to
            // hold the address without it.
            QCOMPARE(h.app->miner().node_url(), node->url());
            QCOMPARE(h.text("settings_status"), QString::fromUtf8("✅ Connected"));
            QCOMPARE(h.color("settings_status"), QColor("green"));
            // No wallet: the Dashboard's refresh has the last word.
            QCOMPARE(h.text("status_label"), QString::fromUtf8("⚪ No wallet"));
        } else {
            // A failed test must not adopt the entry: the address from before the call stays in
            // force.
            QCOMPARE(h.app->node_url(), std::string("http://127.0.0.1:1"));
            QCOMPARE(h.text("settings_status"), QString::fromUtf8("❌ Failed to connect"));
            QCOMPARE(h.color("settings_status"), QColor("red"));
            QCOMPARE(h.text("status_label"), QString::fromUtf8("🔴 Disconnected"));
            QCOMPARE(h.color("status_label"), QColor("red"));
        }
    }

    // Switch on, sync, ready, peer registered; two blocks mined from the
    // Mining tab reach the public node; a payment and one more block show
    // in the history and both balances.
    void theLocalNodeServesMinesAndPushesBlocksToThePublicNode() {
        vrax::testing::TempDir dir;
        auto pub = start_public_node(dir);
        // A fresh chain has one block, so this brings the public chain to the two blocks that the
        // sync message counts.
        post_easy_block(*pub, "1PublicMinerXXXXXXXXXXXXXXXXXXXXXX");
        const Ports ports;
        Harness h(pub->url(), {}, stored_wallet_, local_node_options(ports));
        h.prompter.answers = {kPass};
        h.app->load_wallet();
        h.idle();
        // Read after the wallet is loaded, since the address is that of the loaded key; it is
        // needed again for the balance at the end.
        const std::string me = h.app->miner().address();

        switch_on(h);
        QVERIFY(h.field<app::ToggleSwitch>("local_node_switch")->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(h, QString::fromUtf8("✅ Synced 2 blocks from public node.")), 20000);
        QCOMPARE(h.app->ledger().chain_length(), std::size_t{2});
        // Only the first three messages are pinned, in order. What follows depends on the timing
        // of the start and is looked for line by line below.
        QCOMPARE(
            messages_from(h, QString::fromUtf8("🚀")).mid(0, 3),
            QStringList({QString::fromUtf8("🚀 Starting local node..."),
                         QString::fromStdString("📥 Downloading chain from " + pub->url() + "..."),
                         QString::fromUtf8("✅ Synced 2 blocks from public node.")}));
        // The address, the entry and the status are switched over for a node that is ready, so
        // this wait has to come before the checks on them.
        QTRY_VERIFY_WITH_TIMEOUT(h.app->local_node_active(), 5000);
        const std::string local = "http://127.0.0.1:" + std::to_string(ports.first);
        QVERIFY(logged(h, QString("📡 Starting node on port %1...").arg(ports.first)));
        QVERIFY(logged(h, QString("✅ Local node is ready on port %1.").arg(ports.first)));
        QCOMPARE(h.text("local_node_status"), QString::fromUtf8("🟢 Running"));
        QCOMPARE(h.color("local_node_status"), QColor("green"));
        QCOMPARE(h.app->node_url(), local);
        QCOMPARE(h.text("node_entry"), QString::fromStdString(local));
        // The peer is added after a delay of its own, later than readiness, so it needs a separate
        // wait.
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(h, QString::fromStdString("✅ Public node added as peer: " + pub->url())), 5000);
        QCOMPARE(peers_of(ports.first), "[\"" + pub->url() + "\"]\n");

        // Two blocks from the Mining tab, on the local node, pushed to the public one.
        h.app->toggle_mining();
        // Mining must follow the switch to the local node, not stay on the public address that the
        // Harness began with.
        QCOMPARE(h.app->miner().node_url(), local);
        QTRY_VERIFY_WITH_TIMEOUT(h.text("mine_blocks").toInt() >= 2, 30000);
        h.app->toggle_mining();
        h.idle();  // the run's thread has ended
        // Counted only after the run's thread has ended, so the length can no longer grow. Two
        // synced blocks and at least two mined ones give four or more; the run may find extra
        // blocks before it stops.
        const std::size_t mined = h.app->ledger().chain_length();
        QVERIFY(mined >= 4);
        // Blocks reach the public node on their own time, so its length is polled until it equals
        // the local one.
        QTRY_COMPARE_WITH_TIMEOUT(get_json(*pub, "/api/chain").as_array().size(), mined, 5000);

        const std::string other =
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());
        h.field<QLineEdit>("send_recipient")->setText(QString::fromStdString(other));
        h.field<QLineEdit>("send_amount")->setText("5");
        h.app->send_coins();
        h.idle();
        // An empty box list shows that the payment went through without a question or an error.
        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        h.app->toggle_mining();
        // The payment is confirmed only by being in a block, so one block beyond the earlier
        // length is needed before the history and balances are read.
        QTRY_VERIFY_WITH_TIMEOUT(h.app->ledger().chain_length() > mined, 30000);
        h.app->toggle_mining();
        h.idle();  // the run's thread has ended
        QTRY_COMPARE_WITH_TIMEOUT(get_json(*pub, "/api/chain").as_array().size(),
                                  h.app->ledger().chain_length(), 5000);

        h.app->refresh_transactions();

        h.idle();
        h.app->refresh_balance();
        h.idle();
        QVERIFY2(
            h.text("tx_list").contains(QString::fromStdString("⬅️ Sent 5 VRAX to " + other)),
            qPrintable(h.text("tx_list")));
        // How many blocks were mined varies from run to run, so the expected balance is read from
        // the public node instead of being a fixed number. Equality also shows that both nodes
        // agree.
        const json::Value mine_on_public = get_json(*pub, "/api/balance/" + me);
        QCOMPARE(h.text("wallet_balance"),
                 QString::fromStdString(json::to_text(*mine_on_public.as_object().find("balance"),
                                                      json::Style::Compact) +
                                        " VRAX"));
        // This address mined nothing and received one payment, so its balance is exactly the 5
        // sent.
        QCOMPARE(json::to_text(*get_json(*pub, "/api/balance/" + other).as_object().find("balance"),
                               json::Style::Compact),
                 std::string("5"));
    }

    // The second column is only the start of the expected message; the detail after it may vary.
    void aFailedSyncStartsTheNodeOnTheLocalChain_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("logged");
        QTest::newRow("public node down") << "down" << QString::fromUtf8("❌ Sync error: ");
        QTest::newRow("status 500")
            << "500" << QString::fromUtf8("❌ Failed to sync – public node returned error.");
        QTest::newRow("empty array") << "[]" << QString::fromUtf8("❌ Sync error: ");
        QTest::newRow("an object") << "{\"chain\":[]}" << QString::fromUtf8("❌ Sync error: ");
        QTest::newRow("altered amount")
            << "altered" << QString::fromUtf8("❌ Sync error: block 2: ");
    }
    void aFailedSyncStartsTheNodeOnTheLocalChain() {
        QFETCH(QString, answer);
        // This local hides the helper function of the same name, which is why the call below is
        // written apptest::logged.
        QFETCH(QString, logged);
        // For the two JSON rows the answer text is itself the body served. The "down" and "500"
        // rows never send it.
        std::string body = answer.toStdString();
        if (answer == "altered") {
            // A real chain whose payment in block 2 says 9 instead of 3.
            vrax::testing::TempDir dir;
            auto pub = start_public_node(dir);
            const std::string other =
                crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());
            // The payer mines block 1 first, so that it has coins to pay from. Block 0 is the
            // first block, and the payment is then mined into block 2, the number the expected
            // message names.
            post_easy_block(*pub, other);
            post_payment(*pub, kOtherKey, "1RecipientXXXXXXXXXXXXXXXXXXXXXXXX", 3);
            mine_for(*pub, other);
            // Copied out here because the node and its folder are gone at the end of this scope.
            body = pub->client().Get("/api/chain")->body;
            const auto at = body.find("\"amount\":3,");
            QVERIFY(at != std::string::npos);
            // The searched text is 11 characters long and so is its replacement. The comma in it
            // keeps an amount such as 30 from matching. The JSON stays well formed, so only the
            // changed amount can make the chain invalid.
            body.replace(at, 11, "\"amount\":9,");
        }
        // The handler refers to `answer` and `body`, which are declared earlier and so outlive the
        // stub.
        client::test::StubNode stub([&](httplib::Server& s) {
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                if (answer == "500") {
                    res.status = 500;
                    res.set_content("{\"error\":\"boom\"}", "application/json");
                } else {
                    res.set_content(body, "application/json");
                }
            });
        });
        const std::string url = answer == "down" ? client::test::unreachable_url() : stub.url();
        const Ports ports;
        Harness h(url, {}, {}, local_node_options(ports));
        // Taken before the switch is touched, to show below that a failed sync leaves the file the
        // same byte for byte.
        const std::string chain_before = read_file(h.data_dir() / "chain.json");

        switch_on(h);
        QTRY_VERIFY_WITH_TIMEOUT(apptest::logged(h, kFailedSync), 20000);
        const QStringList lines = messages_from(h, QString::fromUtf8("📥"));
        // Guards the three index reads below; a failure here ends the test and prints the lines
        // that were found.
        QVERIFY2(lines.size() >= 3, qPrintable(lines.join('\n')));
        QCOMPARE(lines[0], QString::fromStdString("📥 Downloading chain from " + url + "..."));
        QVERIFY2(lines[1].startsWith(logged), qPrintable(lines[1]));
        QCOMPARE(lines[2], kFailedSync);
        QCOMPARE(read_file(h.data_dir() / "chain.json"), chain_before);
        // The node starts all the same, on the chain it had.
        QTRY_COMPARE_WITH_TIMEOUT(h.text("local_node_status"), QString::fromUtf8("🟢 Running"),
                                  5000);
        // The new data folder held only the first block, and nothing of the refused answer was
        // added.
        QCOMPARE(h.app->ledger().chain_length(), std::size_t{1});
    }

    void aShorterValidChainReplacesTheLocalOneAndIsKeptAsBackup() {
        vrax::testing::TempDir dir;
        auto pub = start_public_node(dir);
        post_easy_block(*pub, "1PublicMinerXXXXXXXXXXXXXXXXXXXXXX");
        const Ports ports;
        Harness h(pub->url(), {}, {}, local_node_options(ports));
        // Makes the local chain four blocks long against two on the public node, so the sync has
        // to replace a longer chain with a shorter one.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(h.app->ledger().mine_block("1LocalMinerXXXXXXXXXXXXXXXXXXXXXXX"));
        }
        // Read before the sync, as the backup must equal the file that was replaced.
        const std::string local_chain = read_file(h.data_dir() / "chain.json");
        // Stays empty until the callback has run, which tells "not finished yet" apart from
        // "finished and failed".
        std::optional<bool> synced;
        h.app->sync_chain([&](bool ok) { synced = ok; });
        QVERIFY(serve_until([&] { return synced.has_value(); }));
        QVERIFY(*synced);
        QCOMPARE(h.app->ledger().chain_length(), std::size_t{2});
        std::vector<std::filesystem::path> backups;
        for (const auto& entry : std::filesystem::directory_iterator(h.data_dir())) {
            const std::string name = entry.path().filename().string();
            // The rest of the backup's name is not fixed here, so it is found by prefix. The final
            // dot leaves out chain.json itself.
            if (name.starts_with("chain.json.")) {
                backups.push_back(entry.path());
            }
        }
        QCOMPARE(backups.size(), std::size_t{1});
        QCOMPARE(read_file(backups[0]), local_chain);
        // The user must be told where the old chain went: some warning line has to contain the
        // backup's full path.
        bool named = false;
        for (const QString& line : h.log_lines()) {
            named = named || (unstamped(line).startsWith(QString::fromUtf8("⚠️")) &&
                              line.contains(QString::fromStdString(backups[0].string())));
        }
        QVERIFY(named);
    }

    void takenPorts_data() {
        QTest::addColumn<bool>("both");
        QTest::addColumn<bool>("node_like");  // the first port's program answers /api/chain
        QTest::newRow("first port taken") << false << false;
        QTest::newRow("first port taken by a stand-in node") << false << true;
        QTest::newRow("both ports taken") << true << false;
    }
    void takenPorts() {
        QFETCH(bool, both);
        QFETCH(bool, node_like);
        vrax::testing::TempDir dir;
        auto pub = start_public_node(dir);
        // Servers that answer 404 to everything hold the ports; a stand-in
        // answers "/api/chain" as a node would, and is never taken for the
        // window's own node.
        client::test::StubNode first([node_like](httplib::Server& s) {
            if (node_like) {
                s.Get("/api/chain", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("[{\"index\":0}]\n", "application/json");
                });
            }
        });
        // Optional, so the second stub exists only in the row that needs it, yet holds its port
        // until the test ends.
        std::optional<client::test::StubNode> second;
        Ports ports;
        // The first port is always one that a stub holds. The second keeps its free number unless
        // both are to be taken.
        ports.first = first.port();
        if (both) {
            second.emplace([](httplib::Server&) {});
            ports.second = second->port();
        }
        Harness h(pub->url(), {}, {}, local_node_options(ports));
        // Started before the switch is clicked, because the node's thread may print its error as
        // soon as it fails to bind.
        StdoutCapture capture;
        switch_on(h);
        if (!both) {
            QTRY_VERIFY_WITH_TIMEOUT(h.app->local_node_active(), 5000);
            capture.finish();
            QVERIFY(logged(h, QString::fromUtf8("⚠️ Port %1 is busy, trying %2...")
                                  .arg(ports.first)
                                  .arg(ports.second)));
            QVERIFY(logged(h, QString("✅ Local node is ready on port %1.").arg(ports.second)));
            QCOMPARE(h.app->node_url(), "http://127.0.0.1:" + std::to_string(ports.second));
            QCOMPARE(h.app->local_node_port(), ports.second);
            QTRY_VERIFY_WITH_TIMEOUT(
                logged(h, QString::fromStdString("✅ Public node added as peer: " + pub->url())),
                5000);
            QCOMPARE(peers_of(ports.second), "[\"" + pub->url() + "\"]\n");
            return;
        }
        // "Failed" is a passing state, replaced when the readiness check finds no answer, so the
        // two waits must stand in this order.
        QTRY_COMPARE_WITH_TIMEOUT(h.text("local_node_status"), QString::fromUtf8("❌ Failed"), 5000);
        QCOMPARE(h.color("local_node_status"), QColor("red"));
        QTRY_COMPARE_WITH_TIMEOUT(h.text("local_node_status"),
                                  QString::fromUtf8("⚠️ Not responding"), 5000);
        QCOMPARE(h.color("local_node_status"), QColor("orange"));
        QVERIFY(
            logged(h, QString::fromUtf8("⚠️ Node started but not responding on any port.")));
        // Ended only after the last expected status, when both copies of the error have been
        // written.
        const std::string out = capture.finish();
        // Once bare from the node thread, once stamped by the log.
        QVERIFY2(QRegularExpression("(^|\\n)❌ Node error: [^\\n]+\\n")
                     .match(QString::fromStdString(out))
                     .hasMatch(),
                 out.c_str());
        // The pattern above matches just the bare line, since a stamped one does not begin with
        // the cross. The count of two adds the stamped copy and rules out a third.
        QVERIFY(QString::fromStdString(out).count(QString::fromUtf8("❌ Node error: ")) == 2);
        QVERIFY(!h.app->local_node_active());
        QCOMPARE(h.app->node_url(), pub->url());
    }

    // The switch reads as a check box named by its caption, and answers the
    // toggle action of assistive tools as it answers a click: on (toggle
    // action), off at once (click) and on again (toggle action).
    void theSwitchActsForClicksAndTheToggleActionAlike() {
        vrax::testing::TempDir dir;
        auto pub = start_public_node(dir);
        const Ports ports;
        // Time enough to switch off before the readiness check, on a slow machine too.
        Harness h(pub->url(), {}, {}, local_node_options(ports, 3000ms));
        auto* sw = h.field<app::ToggleSwitch>("local_node_switch");
        h.app->root().show();
        // Qt keeps ownership of this interface, so it is not deleted here.
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(sw);
        QVERIFY(access != nullptr);
        QCOMPARE(access->role(), QAccessible::CheckBox);
        QCOMPARE(access->text(QAccessible::Name), QString("Run Local Node"));
        QVERIFY(!access->state().checked);
        QCOMPARE(h.text("local_node_status"), QString::fromUtf8("⚪ Inactive"));
        QCOMPARE(h.color("local_node_status"), QColor("gray"));

        QAccessibleActionInterface* actions = access->actionInterface();
        QVERIFY(actions != nullptr);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QTRY_VERIFY_WITH_TIMEOUT(logged(h, QString::fromUtf8("🚀 Starting local node...")), 3000);
        QVERIFY(access->state().checked);

        // Off before the readiness check has run: the server stops, "⏹
        // Stopped" says so only once it no longer serves, and the check of
        // that start does not run.
        QTRY_VERIFY_WITH_TIMEOUT(sw->isEnabled(), 20000);  // the start is done
        QTest::mouseClick(sw, Qt::LeftButton, {}, sw->rect().center());
        QVERIFY(!sw->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(h.text("local_node_status"), QString::fromUtf8("⏹ Stopped"),
                                  10000);
        QVERIFY(logged(h, QString::fromUtf8("⏹ Local node stopped.")));
        httplib::Client probe("127.0.0.1", ports.first);
        probe.set_connection_timeout(1);
        // No answer on the port shows that the server has really stopped, not just that the label
        // says so.
        QVERIFY(!probe.Get("/api/chain"));
        QTest::qWait(1000);  // past the readiness check's time
        QCOMPARE(h.text("local_node_status"), QString::fromUtf8("⏹ Stopped"));
        QVERIFY(!h.app->local_node_active());
        QCOMPARE(h.app->node_url(), pub->url());

        // On again: a whole new start.
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QTRY_COMPARE_WITH_TIMEOUT(h.text("local_node_status"), QString::fromUtf8("🟢 Running"),
                                  20000);
        // The second download message shows that switching on again syncs anew instead of resuming
        // the earlier start.
        QCOMPARE(h.log_lines().filter(QString::fromUtf8("📥 Downloading chain")).size(), 2);
        // The first port is used again, so the stop must have released it.
        QCOMPARE(h.app->node_url(), "http://127.0.0.1:" + std::to_string(ports.first));
    }

    // Closing the window ends the event loop while the local node serves and
    // searches a block that would take hours; the app then ends promptly and
    // the files stay whole.
    void closingTheWindowWhileTheLocalNodeSearches() {
        vrax::testing::TempDir dir;
        auto pub = start_public_node(dir);
        post_easy_block(*pub, "1PublicMinerXXXXXXXXXXXXXXXXXXXXXX");
        const Ports ports;
        // Held by pointer so that the app inside can be destroyed midway, while the test still has
        // the clock running.
        auto h = std::make_unique<Harness>(pub->url(), std::filesystem::path(), std::string(),
                                           local_node_options(ports));
        switch_on(*h);
        QTRY_VERIFY_WITH_TIMEOUT(h->app->local_node_active(), 5000);

        // A tip of difficulty eight zeros: the next search runs for hours.
        json::Array chain = h->app->ledger().get_chain();
        json::Object hard;
        // Indexes start at 0, so the chain's length is the index of the next block: with two
        // blocks synced it is 2.
        hard.append_unique("index", json::Integer(static_cast<std::int64_t>(chain.size())));
        hard.append_unique("timestamp", json::Integer(1700000000));
        hard.append_unique("transactions", json::Value(json::Array{}));
        // Links the block to the present tip, and must be read before the new block is pushed and
        // becomes the last one.
        hard.append_unique("previous_hash", *chain.back().find("hash"));
        hard.append_unique("nonce", json::Integer(0));
        hard.append_unique("difficulty", std::string("00000000"));
        // Made up, not computed from the block; its 64 zeros do begin with the eight that the
        // difficulty asks for.
        hard.append_unique("hash", std::string(64, '0'));
        chain.push_back(json::Value(std::move(hard)));
        h->app->ledger().replace_chain(chain);
        // The POST blocks until the search ends, so it gets a thread of its own. Its read timeout
        // is far longer than the test, so it is the closing app that ends the request, not the
        // client giving up.
        std::thread request([port = ports.first] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(120);
            c.Post("/api/mine", "{\"address\":\"1Me\"}", "application/json");
        });
        QTest::qWait(300);  // the search is under way

        // Set before run(), which does not return until the event loop ends; the timer fires
        // inside that loop.
        QTimer::singleShot(100, &h->app->root(), &QWidget::close);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(h->app->run(), 0);
        const std::filesystem::path data = h->data_dir();
        // Destroying the app is part of the measured time, as the node and its search have to end
        // here too.
        h->app.reset();
        const qint64 took = clock.elapsed();
        // Joined outside the measured time, but before the thread object goes, since destroying a
        // joinable std::thread terminates the program.
        request.join();
        QVERIFY2(took < 10000, qPrintable(QString::number(took)));  // a hang guard
        // Only well-formed JSON is asked for: a file cut off in the middle of a write would not
        // parse.
        QVERIFY(json::try_parse(read_file(data / "chain.json")));
        QVERIFY(json::try_parse(read_file(data / "mempool.json")));
        httplib::Client c("127.0.0.1", ports.first);
        c.set_connection_timeout(1);
        QVERIFY(!c.Get("/api/chain"));
    }
};

// Supplies main() with the application object that the widgets need before any of them is made.
QTEST_MAIN(SettingsTabTest)
#include "settings_tab_test.moc"
