// The window never waits: against a stub node that holds every answer until
// the test lets it go, each of Refresh, Send, the history, Connect and the
// local node's sync leaves the GUI thread free (a queued call from another
// thread is answered while the answer is held), shows that it is busy, is not
// started twice, and then shows the texts it always did, in their order.
// Closing the window while a request waits ends at once.
#include "app/toggle_switch.h"
#include "harness.h"
#include "ledger/blockchain.h"

#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

using namespace vrax;
using namespace vrax::apptest;
using namespace std::chrono_literals;

namespace {

// A node whose answers wait, while `hold` is set, until the latch opens.
class HoldingNode {
public:
    // The stub is made in the body, when the members its handlers use through `this` already
    // exist.
    explicit HoldingNode(std::string chain) : chain_(std::move(chain)) {
        stub_ = std::make_unique<client::test::StubNode>([this](httplib::Server& s) {
            // Turns a fixed body into a handler that owns a copy of it. A request is counted and
            // its path noted on arrival, before any wait, so tests can see it while its answer is
            // still held.
            auto held = [this](std::string body) {
                return [this, body](const httplib::Request& req, httplib::Response& res) {
                    ++requests_;
                    {
                        // The lock ends with this block, before the wait; kept longer, it would
                        // block paths() and the other handlers for as long as an answer is held.
                        std::lock_guard lock(mutex_);
                        paths_ << QString::fromStdString(req.method + " " + req.path);
                    }
                    // Requests that arrive before hold() are answered at once, which lets a test
                    // open its wallet first. The 60s limit is far longer than the tests' own
                    // waits.
                    if (hold_) {
                        ++held_;
                        latch_.wait(60s);
                        --held_;
                    }
                    res.set_content(body, "application/json");
                };
            };
            s.Get("/api/chain", held(chain_));
            // Index 0 is the genesis block, which the dashboard shows as height 1.
            s.Get("/api/tip", held("{\"hash\":\"x\",\"index\":0,\"work\":65536}\n"));
            s.Get(R"(/api/balance/.*)", held("{\"balance\":42}\n"));
            s.Post("/api/transaction", held("{\"status\":\"ok\",\"txid\":\"unknown\"}\n"));
            s.Post("/api/peers/add", held("{\"status\":\"ok\"}\n"));
        });
    }
    // The latch opens first, so that handlers still waiting can return before the stub is taken
    // down, also when a failed check left the test early.
    ~HoldingNode() {
        latch_.open();
        stub_.reset();
    }
    std::string url() const { return stub_->url(); }
    // release() does not clear hold_: requests that come later still pass the latch, which is open
    // by then.
    void hold() { hold_ = true; }
    void release() { latch_.open(); }
    // Answers waiting right now, while requests() counts every request since the start.
    int held() const { return held_.load(); }
    int requests() const { return requests_.load(); }
    QStringList paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    std::string chain_;
    std::atomic<bool> hold_{false};
    std::atomic<int> held_{0};
    std::atomic<int> requests_{0};
    client::test::Latch latch_;
    mutable std::mutex mutex_;  // guards paths_
    QStringList paths_;
    // Declared last, so the members its handlers use outlive it.
    std::unique_ptr<client::test::StubNode> stub_;
};

// A Blockchain in an empty folder holds just the genesis block, so a sync from this text reports 1
// block. The text is complete before the folder is removed.
std::string genesis_chain_text() {
    vrax::testing::TempDir dir;
    ledger::Blockchain bc(dir.path());
    return json::to_text(json::Value(bc.get_chain()), json::Style::Compact) + "\n";
}

// The probe gives its port back when it goes out of scope, which leaves the number free for the
// local node to listen on.
int free_port() {
    client::test::StubNode probe([](httplib::Server&) {});
    return probe.port();
}

const std::string kPayee =
    crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());

}  // namespace

// Each test makes its HoldingNode before its Harness, so the window is destroyed before the node
// it talks to. The usual course is to open the wallet while answers flow, hold them, act, look at
// the waiting window, then release and check the outcome.
class ResponsiveTest : public QObject {
    Q_OBJECT

    std::string stored_wallet_;
    std::string chain_;

private Q_SLOTS:
    void initTestCase() {
        stored_wallet_ = stored_wallet_text();
        chain_ = genesis_chain_text();
    }

    void theGuiAnswersWhileARequestWaits_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("Refresh Status") << "refresh";
        QTest::newRow("Send") << "send";
        QTest::newRow("history") << "history";
        QTest::newRow("Test Connection") << "connect";
        QTest::newRow("local node sync") << "sync";
    }
    void theGuiAnswersWhileARequestWaits() {
        QFETCH(QString, action);
        HoldingNode node(chain_);
        const int local_port = free_port();
        // Ports of its own keep the local node clear of others on the machine, and the short
        // delays bring its later steps within the test's waits.
        Harness h(node.url(), {}, stored_wallet_, [&](app::AppOptions& o) {
            o.local_node_port = local_port;
            o.local_node_fallback_port = free_port();
            o.node_check_delay = 200ms;
            o.add_peer_delay = 400ms;
        });
        h.prompter.answers = {kPass};
        h.app->load_wallet();
        h.idle();
        QCOMPARE(h.text("wallet_balance"), QString("42 VRAX"));
        h.app->log("before");

        node.hold();
        // Each request adds one entry to paths(), so this count is also the index of the first
        // path the action asks for.
        const int before = node.requests();
        // Started after the set-up, so its longest gap covers only the action, the wait and the
        // handling of the answer.
        GuiProbe probe(&h.app->root());
        QWidget* busy_widget = nullptr;
        if (action == "refresh") {
            h.app->refresh_dashboard();
            busy_widget = h.field<QWidget>("refresh_status_btn");
        } else if (action == "send") {
            h.field<QLineEdit>("send_recipient")->setText(QString::fromStdString(kPayee));
            h.field<QLineEdit>("send_amount")->setText("3");
            h.app->send_coins();
            busy_widget = h.field<QWidget>("send_btn");
        } else if (action == "history") {
            h.app->refresh_transactions();
            busy_widget = h.field<QWidget>("refresh_tx_btn");
        } else if (action == "connect") {
            h.field<QLineEdit>("node_entry")->setText(QString::fromStdString(node.url()));
            h.app->test_connection();
            busy_widget = h.field<QWidget>("test_connection_btn");
        } else {
            auto* sw = h.field<app::ToggleSwitch>("local_node_switch");
            QTest::mouseClick(sw, Qt::LeftButton, {}, sw->rect().center());
            busy_widget = sw;
        }
        // The handler has returned while its request is held by the node.
        QVERIFY(serve_until([&] { return node.held() > 0; }));
        // Counted once the answer is held: from 12, say, the next check needs 18, and those six
        // can only be served during the wait.
        const int answered = probe.answered();
        QVERIFY(serve_until([&] { return probe.answered() > answered + 5; }, 5s));
        QVERIFY(h.app->busy());
        QVERIFY(!busy_widget->isEnabled());
        if (action == "send") {
            QVERIFY(h.popup("Sending Transaction") != nullptr);
            // A second press while the payment is on its way sends nothing more.
            h.app->send_coins();
            // Time for a second post to reach the node; the count of posts after the release would
            // show it.
            QTest::qWait(100);
        }
        if (action == "history" || action == "sync") {
            // Long work shows a bar with a way to give it up.
            const char* bar = action == "history" ? "history_progress" : "sync_progress";
            // isHidden() is the bar's own state; isVisible() would also depend on the window and
            // the tab being shown.
            QVERIFY(serve_until([&] { return !h.field<QProgressBar>(bar)->isHidden(); }, 5s));
        }
        node.release();
        h.idle();
        QVERIFY(busy_widget->isEnabled());
        // Measured after idle(), so slow work on the GUI thread while the answer is shown fails
        // here too.
        QVERIFY2(probe.longest_ms() < 100, qPrintable(QString::number(probe.longest_ms())));

        const QStringList asked = node.paths().mid(before);
        if (action == "refresh") {
            // The whole list is compared, so an extra request or another order fails as well.
            QCOMPARE(asked, QStringList({"GET /api/balance/" +
                                             QString::fromStdString(h.app->miner().address()),
                                         "GET /api/tip"}));
            QCOMPARE(h.text("dash_status"), QString::fromUtf8("🟢 Connected"));
            QCOMPARE(h.text("dash_blocks"), QString("Block Height: 1"));
            QCOMPARE(h.text("dash_balance"), QString("Balance: 42 VRAX"));
        } else if (action == "send") {
            // Only the posts are counted, as other requests may follow a payment.
            QCOMPARE(asked.count("POST /api/transaction"), 1);
            QVERIFY(h.popup("Sending Transaction") == nullptr);
            QVERIFY(h.popup("Transaction Sent") != nullptr);
            // unstamped() takes off the time, and the log shows just the first 20 characters of
            // the address.
            QCOMPARE(unstamped(h.log_lines().last()),
                     QString::fromStdString("✅ Sent 3 VRAX to " + kPayee.substr(0, 20) + "..."));
            // Taken: the form is empty, so it is not sent a second time.
            QCOMPARE(h.text("send_recipient"), QString());
            QCOMPARE(h.text("send_amount"), QString());
        } else if (action == "history") {
            // The chain has no block but genesis, so the history comes out empty.
            QCOMPARE(h.text("tx_list"), QString("No transactions found for this address."));
            QVERIFY(h.field<QProgressBar>("history_progress")->isHidden());
        } else if (action == "connect") {
            QCOMPARE(h.text("settings_status"), QString::fromUtf8("✅ Connected"));
            QCOMPARE(h.app->node_url(), node.url());
        } else {
            // Keeps the log from the first 🚀 line on: once one line is in the list, every later
            // one is added, and what the set-up logged, such as "before", is left out.
            QStringList from_start;
            for (const QString& line : h.log_lines()) {
                if (!from_start.isEmpty() || unstamped(line).startsWith(QString::fromUtf8("🚀"))) {
                    from_start << unstamped(line);
                }
            }
            QVERIFY2(from_start.size() >= 3, qPrintable(from_start.join('\n')));
            // Only the first three lines have a fixed text and order here; more may follow as the
            // local node starts.
            QCOMPARE(from_start.mid(0, 3),
                     QStringList(
                         {QString::fromUtf8("🚀 Starting local node..."),
                          QString::fromStdString("📥 Downloading chain from " + node.url() + "..."),
                          QString::fromUtf8("✅ Synced 1 blocks from public node.")}));
            QVERIFY(serve_until(
                [&] { return h.text("local_node_status") == QString::fromUtf8("🟢 Running"); }));
            // The window has moved from the stub to its own node, on the first port and not on the
            // fallback.
            QCOMPARE(h.app->node_url(), "http://127.0.0.1:" + std::to_string(local_port));
            QVERIFY(h.field<QProgressBar>("sync_progress")->isHidden());
        }
    }

    // A refresh asked again while one is in flight runs once more after it,
    // never side by side, however often it is asked.
    void refreshesDoNotPileUp() {
        HoldingNode node(chain_);
        Harness h(node.url(), {}, stored_wallet_);
        h.prompter.answers = {kPass};
        h.app->load_wallet();
        h.idle();
        node.hold();
        const int before = node.requests();
        for (int i = 0; i < 5; ++i) {
            h.app->refresh_balance();
        }
        QVERIFY(serve_until([&] { return node.held() > 0; }));
        // Refreshes running side by side would reach the node within this time and raise the count
        // above 1.
        QTest::qWait(100);
        QCOMPARE(node.requests() - before, 1);
        node.release();
        h.idle();
        // Five calls make two requests: the first is in flight, and the other four merge into a
        // single repeat after it.
        QCOMPARE(node.requests() - before, 2);
    }

    // Closing while a request waits: the window goes at once, whatever the
    // request's time limit; the wallet file is as it was.
    void closingDuringARequestIsImmediate() {
        HoldingNode node(chain_);
        auto h = std::make_unique<Harness>(node.url(), std::filesystem::path(), stored_wallet_);
        h->prompter.answers = {kPass};
        h->app->load_wallet();
        h->idle();
        // Read before the close, to be compared with the file once the window is gone.
        const std::string wallet = read_file(h->app->wallet_file());
        node.hold();
        h->app->refresh_transactions();
        h->app->refresh_dashboard();
        QVERIFY(serve_until([&] { return node.held() >= 2; }));

        // Fires when run() starts the event loop, so the close happens inside the loop, as it
        // would for a user.
        QTimer::singleShot(0, &h->app->root(), &QWidget::close);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(h->app->run(), 0);
        const qint64 loop_ended = clock.elapsed();
        // Copied now, because the app no longer exists when the file is read again.
        const auto file = h->app->wallet_file();
        // The answers are still held here, so a destructor that waited for them would exceed the
        // limit. Both times count from the same start: `gone` includes the loop's end and the
        // destruction.
        h->app.reset();
        const qint64 gone = clock.elapsed();
        QVERIFY2(loop_ended < 1000, qPrintable(QString::number(loop_ended)));
        QVERIFY2(gone < 1000, qPrintable(QString::number(gone)));
        QCOMPARE(read_file(file), wallet);
        // Released only after the checks, so no answer could have helped the window to close.
        node.release();
    }
};

QTEST_MAIN(ResponsiveTest)
#include "responsive_test.moc"
