// The Mining tab driven against a real vrax-node process and stub nodes:
// starting and stopping, the activity log, the statistics and what a mined
// block refreshes.
#include "app/mining_chart.h"
#include "harness.h"

#include <QElapsedTimer>

#include <atomic>

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;

// Qt Test runs initTestCase first and cleanupTestCase last; the tests between them share one node
// process and one stored wallet, while each makes its own Harness. The node's chain keeps growing
// from test to test, so checks on it must be relative, not absolute.
class MiningTabTest : public QObject {
    Q_OBJECT

    vrax::testing::TempDir node_dir_;
    // Declared after node_dir_, so it is destroyed before the folder that holds the node's data.
    std::unique_ptr<testing::NodeProcess> node_;
    std::string node_url_;
    std::string stored_wallet_;

    // A harness with the stored wallet open.
    std::unique_ptr<Harness> open_wallet(const std::string& url) {
        // The empty path makes the harness use its own temporary folder as the working folder.
        auto h = std::make_unique<Harness>(url, std::filesystem::path(), stored_wallet_);
        // The password has to be queued before load_wallet(): with no answer left, the prompter
        // returns nullopt, as for a cancelled prompt.
        h->prompter.answers = {kPass};
        h->app->load_wallet();
        h->idle();
        // Throws because QVERIFY returns without a value, which a function with a result cannot
        // do.
        if (h->app->miner().address().empty()) {
            throw std::runtime_error("wallet did not open");
        }
        return h;
    }

private Q_SLOTS:
    void initTestCase() {
        node_ = testing::start_node(node_dir_ / "data");
        node_url_ = node_->url();
        // Posted before any test mines, so that the node goes on from difficulty "00". It pays an
        // address other than the stored wallet's, so it adds nothing to the balance checked later.
        post_easy_block(*node_, "1EasyB1ockMinerXXXXXXXXXXXXXXXXXX");
        stored_wallet_ = stored_wallet_text();
    }

    void cleanupTestCase() { node_.reset(); }

    void startWithoutAWalletOnlyWarns() {
        Harness h(node_url_);
        h.app->log("earlier line");
        const QString before = h.text("mining_log_box");
        h.app->toggle_mining();
        // The prompter records the box instead of showing it, so the call above returns without
        // anyone closing a dialog.
        QCOMPARE(h.prompter.boxes.size(), std::size_t{1});
        QCOMPARE(h.prompter.boxes[0].kind, MessageKind::Warning);
        QCOMPARE(h.prompter.boxes[0].title, QString("Warning"));
        QCOMPARE(h.prompter.boxes[0].text, QString("Load or create a wallet first"));
        QVERIFY(!h.app->miner().running());
        QCOMPARE(h.text("mining_log_box"), before);
        QCOMPARE(h.text("mine_btn"), QString::fromUtf8("▶ Start Mining"));
    }

    // Start, a mined block, stop: the log, the button, the header and the
    // refreshes a block triggers.
    void aRunMinesRefreshesAndStops() {
        auto h = open_wallet(node_url_);
        const std::string address = h->app->miner().address();
        h->app->log("before the run");
        h->settle();  // as between two clicks
        // Taken before the start, since the shared chain already holds blocks; the end of the test
        // only asks that it grew.
        const auto chain_before = get_json(*node_, "/api/chain").as_array().size();

        // Has to be in place before the start, whose message is looked for in the captured text.
        // Until finish() the test's own standard output goes to the file too.
        StdoutCapture capture;
        h->app->toggle_mining();
        QVERIFY(h->app->miner().running());
        // Cleared at once; the new lines come with the event loop.
        QCOMPARE(h->text("mining_log_box"), QString());
        // The button and the header are read before the event loop is served, so toggle_mining()
        // itself must have set them. log_lines() below then runs the queued calls that bring the
        // log lines.
        QCOMPARE(h->text("mine_btn"), QString::fromUtf8("⏹ Stop Mining"));
        QCOMPARE(h->field<QWidget>("mine_btn")->palette().color(QPalette::Button), QColor("red"));
        QCOMPARE(h->text("status_label"), QString::fromUtf8("⛏️ Mining"));
        QCOMPARE(h->color("status_label"), QColor("#f7931a"));
        const QStringList first = h->log_lines();
        QVERIFY(first.size() >= 3);
        QCOMPARE(unstamped(first[0]), QString::fromUtf8("⛏️ Starting miner..."));
        QCOMPARE(unstamped(first[1]),
                 QString::fromUtf8("📡 Connected to node: ") + QString::fromStdString(node_url_));
        QCOMPARE(unstamped(first[2]), QString::fromUtf8("👤 Mining address: ") +
                                          QString::fromStdString(address.substr(0, 20)) + "...");

        // The first block: logged, and the Dashboard's refresh takes the header.
        QTRY_VERIFY_WITH_TIMEOUT(logged(*h, QString::fromUtf8("⛏️ Block mined!")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(h->text("status_label"), QString::fromUtf8("🟢 Connected"),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(h->text("mine_blocks").toInt() >= 1, 10000);
        QVERIFY(h->text("mine_hashrate").endsWith(" H/s"));
        QVERIFY(h->text("mine_last_hash").endsWith("..."));
        // 40 characters of the hash and the three dots make 43.
        QCOMPARE(h->text("mine_last_hash").size(), 43);

        h->app->toggle_mining();
        // Called after the stop so that the stop message is captured as well, and before the
        // remaining checks so that their reports reach the console.
        const std::string out = capture.finish();
        QVERIFY(!h->app->miner().running());
        QCOMPARE(h->text("mine_btn"), QString::fromUtf8("▶ Start Mining"));
        QCOMPARE(h->field<QWidget>("mine_btn")->palette().color(QPalette::Button), QColor("gray"));
        QCOMPARE(h->text("status_label"), QString::fromUtf8("🟢 Connected"));
        QCOMPARE(h->color("status_label"), QColor("green"));
        const QStringList lines = h->log_lines();
        const QString stopped = QString::fromUtf8("⏹ Mining stopped");
        int at = 0;
        // Finds the first stop line; other lines may stand before it, as the number of blocks
        // mined varies. The log must hold the message exactly twice, on adjacent lines, while
        // standard output has it once. value() gives an empty string past the end, so a missing
        // second line fails the comparison instead of reading out of range.
        while (at < lines.size() && unstamped(lines[at]) != stopped) {
            ++at;
        }
        QVERIFY(at < lines.size());
        QCOMPARE(unstamped(lines.value(at + 1)), stopped);
        QCOMPARE(lines.filter(stopped).size(), 2);
        QCOMPARE(QString::fromStdString(out).count(stopped), 1);
        QVERIFY(out.find("⛏️ Mining started") != std::string::npos);

        // The block reached the balance and the history.
        h->idle();
        QVERIFY(get_json(*node_, "/api/chain").as_array().size() > chain_before);
        QVERIFY(h->text("wallet_balance").endsWith(" VRAX"));
        QVERIFY(h->text("wallet_balance") != "0 VRAX");
        QVERIFY(h->text("tx_list").contains(QString::fromUtf8("⛏️ Coinbase 50 VRAX")));
    }

    // Qt Test pairs this with the test of the same name without _data and runs that once per row.
    // The column names must match the QFETCH names there.
    void statsEventsUpdateTheStatistics_data() {
        QTest::addColumn<qint64>("hashes");
        QTest::addColumn<double>("uptime");
        QTest::addColumn<QString>("last_hash");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("hash_shown");
        const QString hash = QString("0123456789abcdef").repeated(4);
        // 1000 / 0.52 is about 1923.08, shown as 1,923.
        QTest::newRow("1000 hashes in 0.52 s")
            << qint64(1000) << 0.52 << hash << "1,923 H/s" << hash.left(40) + "...";
        // With an uptime of 0 the rate must read 0 instead of being divided, and an empty hash
        // leaves just the dots.
        QTest::newRow("no uptime yet") << qint64(1000) << 0.0 << QString() << "0 H/s"
                                       << "...";
        QTest::newRow("millions") << qint64(1234567) << 1.0 << hash << "1,234,567 H/s"
                                  << hash.left(40) + "...";
    }
    void statsEventsUpdateTheStatistics() {
        QFETCH(qint64, hashes);
        QFETCH(double, uptime);
        QFETCH(QString, last_hash);
        QFETCH(QString, rate);
        QFETCH(QString, hash_shown);
        Harness h(node_url_);
        // Calls the callback directly, without a run, and reads the labels without serving the
        // event loop: on this thread the update must be immediate.
        h.app->miner_callback("stats",
                              client::MiningStats{7, hashes, uptime, last_hash.toStdString()});
        QCOMPARE(h.text("mine_blocks"), QString("7"));
        QCOMPARE(h.text("mine_hashrate"), rate);
        QCOMPARE(h.text("mine_last_hash"), hash_shown);
        // Another event name changes nothing.
        h.app->miner_callback("block_found", client::MiningStats{9, 1, 1, "ff"});
        QCOMPARE(h.text("mine_blocks"), QString("7"));
        QCOMPARE(h.text("mine_hashrate"), rate);
        QCOMPARE(h.log_lines().size(), 1);
    }

    // Each "stats" event adds the rate the label shows; blocks are marked
    // where the count grew; the summary is what a screen reader says.
    void statsEventsDrawTheChart() {
        Harness h(node_url_);
        auto* chart = h.field<app::MiningChart>("mining_chart");
        QCOMPARE(chart->accessibleDescription(), QString("Hash rate chart: no data yet"));
        // The hash count is the run's total, so the rate is an average since the start: 3000 / 2.0
        // = 1500 and 4000 / 2.5 = 1600. The last event has no uptime and must give 0.
        const struct {
            client::MiningStats stats;
            double rate;
        } events[] = {
            {{0, 1000, 0.52, ""}, 1923},
            {{1, 2000, 1.04, "aa"}, 1923},
            {{1, 3000, 2.0, "aa"}, 1500},
            {{3, 4000, 2.5, "bb"}, 1600},
            {{3, 5000, 0.0, "bb"}, 0},
        };
        QList<QPointF> rates;
        for (const auto& e : events) {
            h.app->miner_callback("stats", e.stats);
            // The label and the chart agree.
            QCOMPARE(h.text("mine_hashrate").remove(',').remove(" H/s").toDouble(), e.rate);
            rates << QPointF(e.stats.uptime, e.rate);
        }
        QCOMPARE(chart->rate_points(), rates);
        // The count rises from 0 to 1 at 1.04 s and from 1 to 3 at 2.5 s. The second rise is by
        // two blocks but gets one marker; the events that repeat a count get none.
        QCOMPARE(chart->block_points(), (QList<QPointF>{{1.04, 1923}, {2.5, 1600}}));
        QCOMPARE(chart->accessibleDescription(), QString("Hash rate chart: last 0 H/s; blocks found: 3"));
        h.app->miner_callback("stats", client::MiningStats{3, 1234567, 1.0, "bb"});
        QCOMPARE(chart->accessibleDescription(),
                 QString("Hash rate chart: last 1,234,567 H/s; blocks found: 3"));
        QCOMPARE(QAccessible::queryAccessibleInterface(chart)->text(QAccessible::Name),
                 QString("Hash rate chart"));
        // Other events add nothing.
        h.app->miner_callback("block_found", client::MiningStats{9, 1, 1, "ff"});
        // The five events of the table and the 1,234,567 H/s one make six points; "block_found"
        // must not add a seventh.
        QCOMPARE(chart->rate_points().size(), rates.size() + 1);
    }

    // A long run keeps at most MAX_POINTS per series, from its first point
    // to its last, at half the detail once past it.
    void aLongRunIsDrawnWithBoundedPoints() {
        Harness h(node_url_);
        auto* chart = h.field<app::MiningChart>("mining_chart");
        // One more than twice the cap, so both series have to be thinned on the way. Every event
        // has the same rate, i * 1000 / (i * 0.5) = 2000, which leaves the x values to show which
        // points were kept.
        const int events = 2 * app::MiningChart::MAX_POINTS + 1;
        for (int i = 1; i <= events; ++i) {
            // A block in every pass, so that the markers grow as fast.
            h.app->miner_callback("stats", client::MiningStats{i, i * 1000, i * 0.5, "aa"});
        }
        for (const QList<QPointF>& points : {chart->rate_points(), chart->block_points()}) {
            QVERIFY(points.size() <= app::MiningChart::MAX_POINTS);
            QVERIFY(points.size() >= app::MiningChart::MAX_POINTS / 2);
            QCOMPARE(points.front(), QPointF(0.5, 2000));
            QCOMPARE(points.back(), QPointF(events * 0.5, 2000));
            // Strictly rising times show that thinning neither repeats a point nor puts one out of
            // order, even where the last point is kept specially.
            for (qsizetype k = 1; k < points.size(); ++k) {
                QVERIFY(points[k].x() > points[k - 1].x());
            }
        }
        // The summary counts all blocks reported, not the markers left after thinning.
        QCOMPARE(chart->accessibleDescription(),
                 QString("Hash rate chart: last 2,000 H/s; blocks found: %1").arg(events));
    }

    // Below the statistics, above the button; cleared when a run starts, as
    // the activity log is.
    void theChartSitsBelowTheStatisticsAndANewRunClearsIt() {
        auto h = open_wallet(node_url_);
        // The window must be shown and the tab selected: isVisible() is false for a widget on a
        // hidden page, and the positions compared below need a finished layout.
        h->app->root().show();
        auto* tabs = h->field<QTabWidget>("tab_view");
        tabs->setCurrentIndex(2);
        QCOMPARE(tabs->tabText(2), QString("Mining"));
        auto* chart = h->field<app::MiningChart>("mining_chart");
        QTRY_VERIFY(chart->isVisible());
        // Maps to the tab page because the widgets may have different parents, whose own y values
        // could not be compared. A larger y is lower on the page.
        auto top_in_tab = [&](QWidget* w) { return w->mapTo(tabs->currentWidget(), QPoint(0, 0)).y(); };
        QVERIFY(top_in_tab(chart) > top_in_tab(h->field<QWidget>("mine_last_hash")));
        QVERIFY(top_in_tab(chart) < top_in_tab(h->field<QWidget>("mine_btn")));
        QVERIFY(chart->height() >= 150);

        h->app->miner_callback("stats", client::MiningStats{1, 1000, 0.5, "aa"});
        QCOMPARE(chart->rate_points().size(), 1);
        h->app->toggle_mining();
        // Checked before the event loop runs again, so the start itself must clear the chart and
        // no point of the new run can be in it yet.
        QVERIFY(chart->rate_points().isEmpty());
        QVERIFY(chart->block_points().isEmpty());
        QCOMPARE(chart->accessibleDescription(), QString("Hash rate chart: no data yet"));
        // The run's own events draw again, from its first block marker on.
        QTRY_VERIFY_WITH_TIMEOUT(!chart->block_points().isEmpty(), 20000);
        h->app->toggle_mining();
    }

    // A restart keeps the previous statistics until its first "stats", which
    // counts from 0 and keeps the last hash of the earlier run.
    void aRestartKeepsTheStatisticsUntilItsFirstStats() {
        auto h = open_wallet(node_url_);
        h->app->toggle_mining();
        QTRY_VERIFY_WITH_TIMEOUT(h->text("mine_blocks").toInt() >= 1, 20000);
        h->app->toggle_mining();
        h->idle();  // the run's thread has ended
        // Read after idle(), so that no late event of the first run can change the values kept for
        // comparison.
        const QString blocks = h->text("mine_blocks");
        const QString last = h->text("mine_last_hash");

        client::test::StubNode refusing([&](httplib::Server& s) {
            s.Post("/api/mine", [](const httplib::Request&, httplib::Response& res) {
                // The delay holds back the first answer, leaving time to check that the old
                // statistics are still shown. The 500 then means no block is found, so the count
                // can settle at 0.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                res.status = 500;
                res.set_content("{\"error\":\"busy\"}", "application/json");
            });
        });
        h->app->set_node_url(refusing.url());
        h->app->toggle_mining();
        h->settle();
        QCOMPARE(h->text("mine_blocks"), blocks);
        QCOMPARE(h->text("mine_last_hash"), last);
        // The first run had at least one block, so "0" can only come from the new run's
        // statistics.
        QTRY_COMPARE_WITH_TIMEOUT(h->text("mine_blocks"), QString("0"), 10000);
        QCOMPARE(h->text("mine_last_hash"), last);
        h->app->toggle_mining();
    }

    void stopReturnsWhileAMiningRequestWaits() {
        // The latch and the counter are declared before the stub because its handler, on a server
        // thread, uses them by reference; they must outlive it.
        client::test::Latch release;
        std::atomic<int> asked{0};
        client::test::StubNode slow([&](httplib::Server& s) {
            s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
                ++asked;
                // Bounded, so that a test that fails before opening the latch does not hang for
                // good.
                release.wait(std::chrono::seconds(20));
                res.status = 500;
            });
            s.Get("/api/balance/.*", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"balance\":0}\n", "application/json");
            });
        });
        auto h = open_wallet(slow.url());
        h->app->toggle_mining();
        // The stop is only worth timing once a request is being held in the handler.
        QTRY_VERIFY_WITH_TIMEOUT(asked.load() > 0, 5000);
        QElapsedTimer clock;
        clock.start();
        h->app->toggle_mining();
        const qint64 took = clock.elapsed();
        // Opened before the checks, since a failed one returns early and would leave the handler
        // waiting out its 20 seconds.
        release.open();
        // The stop does not wait for the request (a hang guard; timing is
        // the benchmark's).
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        QVERIFY(!h->app->miner().running());
        QCOMPARE(h->text("mine_btn"), QString::fromUtf8("▶ Start Mining"));
    }
};

QTEST_MAIN(MiningTabTest)
#include "mining_tab_test.moc"
