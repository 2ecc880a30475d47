// Desktop program costs on a large chain: start-up to the first painted
// window with a 10,000-block chain (ten payments each) in the data folder, and
// one history refresh on that chain from a local vrax-node (download, parse,
// select, format, fill the box); what one "stats" event costs the Mining
// tab's chart as a run grows long; and the longest time the GUI thread leaves
// a queued call waiting during a whole session (open the wallet, refreshes,
// send, connection test, local node) against a slow node. Runs on Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include "app/mining_chart.h"
#include "app/prompter.h"
#include "app/vrax_app.h"
#include "client/history.h"
#include "client/http_client.h"
#include "client/payment.h"
#include "client/stub_node.h"
#include "client/wallet_service.h"
#include "crypto/keys.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/peers.h"
#include "support/node_process.h"
#include "support/temp_dir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kBlocks = 10000;
constexpr int kPaymentsPerBlock = 10;
const std::string kWallet = "1BenchWa11etAddressXXXXXXXXXXXXXXX";

class SilentPrompter final : public vrax::app::Prompter {
public:
    std::optional<QString> get_text(const QString&, const QString&, bool) override { return {}; }
    void message(vrax::app::MessageKind, const QString&, const QString&) override {}
    bool confirm(const QString&, const QString&) override { return false; }
    void set_clipboard(const QString&) override {}
    void set_secret_clipboard(const QString&, std::chrono::milliseconds) override {}
    void open_url(const QString&) override {}
};

// The wallet mined every block and sent the first payment of each, so the
// history has two entries per block.
void write_chain(const std::filesystem::path& file) {
    std::string out = "[";
    const std::string sig(128, 'a');
    const std::string hash(64, '0');
    for (int i = 0; i < kBlocks; ++i) {
        const std::string ts = std::to_string(1700000000 + i * 600);
        out += i == 0 ? "\n" : ",\n";
        out += "{\"index\": " + std::to_string(i) + ", \"timestamp\": " + ts +
               ", \"transactions\": [{\"sender\": \"coinbase\", \"recipient\": \"" + kWallet +
               "\", \"amount\": 50, \"timestamp\": " + ts + "}";
        for (int t = 0; t < kPaymentsPerBlock; ++t) {
            const std::string sender =
                t == 0 ? kWallet : "1OtherSender" + std::to_string(t) + "XXXXXXXXXXXXXXXXXXXX";
            out += ", {\"sender\": \"" + sender + "\", \"recipient\": \"1Recipient" +
                   std::to_string(t) +
                   "XXXXXXXXXXXXXXXXXXXXXXX\", \"amount\": " + std::to_string(t + 1) +
                   ", \"timestamp\": " + ts + ", \"signature\": \"" + sig + "\"}";
        }
        out += "], \"previous_hash\": \"" + hash + "\", \"nonce\": " + std::to_string(i) +
               ", \"hash\": \"" + hash + "\", \"difficulty\": \"0000\"}";
    }
    out += "\n]";
    std::ofstream(file, std::ios::binary) << out;
}

struct Fixture {
    vrax::testing::TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path node_data = dir / "node";

    Fixture() {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(node_data);
        write_chain(data / "chain.json");
        std::filesystem::copy_file(data / "chain.json", node_data / "chain.json");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Sees the first paint of a widget.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            painted = true;
        }
        return false;
    }
};

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// What vrax-wallet does before its event loop, then until the window is painted.
void BM_StartupToFirstPaint(benchmark::State& state) {
    Fixture& f = fixture();
    SilentPrompter prompter;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        vrax::ledger::Blockchain bc(f.data);
        vrax::node::Peers peers;
        vrax::node::NodeApp routes(bc, peers);
        vrax::app::AppOptions options;
        options.data_dir = f.data;
        options.work_dir = f.dir.path();
        options.prompter = &prompter;
        options.public_node_url = "http://127.0.0.1:9";
        options.ledger = &bc;
        options.routes = &routes;
        vrax::app::VRAXApp app(options);
        PaintWatch watch;
        app.root().centralWidget()->installEventFilter(&watch);
        app.root().show();
        while (!watch.painted) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (bc.chain_length() != kBlocks) {
            state.SkipWithError("chain not loaded");
        }
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_mb());
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshTransactions(benchmark::State& state) {
    Fixture& f = fixture();
    vrax::testing::NodeProcess node({"--port", "0", "--data-dir", f.node_data.string()});
    node.wait_listening();
    SilentPrompter prompter;
    vrax::testing::TempDir app_dir;
    vrax::app::AppOptions options;
    options.data_dir = app_dir.path();
    options.work_dir = app_dir.path();
    options.prompter = &prompter;
    options.public_node_url = node.url();
    vrax::app::VRAXApp app(options);
    app.miner().set_address(kWallet);
    auto* box = app.root().findChild<QPlainTextEdit*>("tx_list");
    // The node writes its chain answer once and keeps it; that first answer
    // (about 0.6 s here) is the node's cost, not the refresh's. It is
    // reported apart, and the timed refreshes find the node as the window
    // usually does, after the Dashboard asked for the chain.
    const auto cold_start = std::chrono::steady_clock::now();
    app.refresh_transactions();
    state.counters["first_after_node_start_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start)
            .count();
    for (auto _ : state) {
        app.refresh_transactions();
    }
    if (box->blockCount() < 4 * kBlocks) {
        static std::string why;
        why = ("history too short: " + box->toPlainText().left(200)).toStdString();
        state.SkipWithError(why.c_str());
    }
    state.counters["entries"] = 2.0 * kBlocks;
}
BENCHMARK(BM_RefreshTransactions)->Unit(benchmark::kMillisecond)->Iterations(5);

// The phases of one refresh, each alone.
void BM_RefreshPhases(benchmark::State& state) {
    Fixture& f = fixture();
    vrax::testing::NodeProcess node({"--port", "0", "--data-dir", f.node_data.string()});
    node.wait_listening();
    const int phase = static_cast<int>(state.range(0));
    const auto body = vrax::client::http_get(node.url(), "/api/chain", std::chrono::seconds(10),
                                            nullptr, vrax::net::kMaxChainAnswerBytes)
                          .answer.value()
                          .body;
    const std::string text = vrax::client::history_from_chain_text(body, kWallet).text;
    QPlainTextEdit box;
    for (auto _ : state) {
        switch (phase) {
            case 0:
                benchmark::DoNotOptimize(vrax::client::http_get(node.url(), "/api/chain",
                                                               std::chrono::seconds(10), nullptr,
                                                               vrax::net::kMaxChainAnswerBytes));
                break;
            case 1:
                benchmark::DoNotOptimize(vrax::client::history_from_chain_text(body, kWallet));
                break;
            default:
                box.setPlainText(QString::fromStdString(text));
                break;
        }
    }
    state.SetLabel(phase == 0 ? "download" : phase == 1 ? "read+select+format" : "fill box");
    state.counters["chain_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_RefreshPhases)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

// One "stats" event on a chart that already took range(0) events of the run:
// the point added and the chart painted again at the tab's size. A run raises
// about two events a second, so 100,000 events is about 14 hours; the chart
// keeps at most MiningChart::MAX_POINTS of them.
void BM_ChartPointAndPaint(benchmark::State& state) {
    vrax::app::MiningChart chart;
    chart.resize(900, 200);
    QImage canvas(900, 200, QImage::Format_ARGB32_Premultiplied);
    std::int64_t pass = 0;
    auto next = [&pass] {
        ++pass;
        // A rate that wanders, a block now and then.
        return vrax::client::MiningStats{pass / 40, pass * 1000 + (pass % 7) * 300,
                                         static_cast<double>(pass) * 0.52, ""};
    };
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        chart.add(next());
    }
    for (auto _ : state) {
        chart.add(next());
        chart.QWidget::render(&canvas);  // the widget, not the scene alone
    }
    state.counters["points"] = static_cast<double>(chart.rate_points().size());
}
BENCHMARK(BM_ChartPointAndPaint)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// Measures how long the GUI thread leaves a queued call waiting: a thread
// posts one call, waits until it has run, pauses 2 ms and posts the next; the
// longest wait is the longest stall of the window (no repaint, no input).
class StallProbe {
public:
    explicit StallProbe(QObject* gui_object) : target_(gui_object) {
        thread_ = std::thread([this] { loop(); });
    }
    ~StallProbe() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    double longest_ms() const {
        std::lock_guard lock(mutex_);
        return longest_ms_;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const auto posted = std::chrono::steady_clock::now();
            answered_ = false;
            lock.unlock();
            QMetaObject::invokeMethod(
                target_,
                [this, posted] {
                    const double waited = std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - posted)
                                              .count();
                    {
                        std::lock_guard l(mutex_);
                        longest_ms_ = std::max(longest_ms_, waited);
                        answered_ = true;
                    }
                    cv_.notify_all();
                },
                Qt::QueuedConnection);
            lock.lock();
            cv_.wait(lock, [this] { return answered_ || stop_; });
            cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
        }
    }

    QObject* target_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    bool stop_ = false;
    bool answered_ = false;
    double longest_ms_ = 0;
    std::thread thread_;
};

// A node whose every answer comes after `latency`: a chain of the genesis
// block alone, balances, payments taken, peers added.
class SlowNode {
public:
    SlowNode(std::chrono::milliseconds latency, std::string chain_text)
        : latency_(latency), chain_(std::move(chain_text)), stub_([this](httplib::Server& s) {
              auto slow = [this](std::string body) {
                  return [this, body](const httplib::Request&, httplib::Response& res) {
                      ++in_flight_;
                      ++requests_;
                      std::this_thread::sleep_for(latency_);
                      res.set_content(body, "application/json");
                      --in_flight_;
                  };
              };
              s.Get("/api/chain", slow(chain_));
              s.Get("/api/tip", slow("{\"hash\":\"x\",\"index\":0,\"work\":65536}\n"));
              s.Get(R"(/api/balance/.*)", slow("{\"balance\":50}\n"));
              s.Post("/api/transaction", slow("{\"status\":\"ok\",\"txid\":\"unknown\"}\n"));
              s.Post("/api/peers/add", slow("{\"status\":\"ok\"}\n"));
          }) {}
    std::string url() const { return stub_.url(); }
    int requests() const { return requests_.load(); }
    int in_flight() const { return in_flight_.load(); }

private:
    std::chrono::milliseconds latency_;
    std::string chain_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> requests_{0};
    vrax::client::test::StubNode stub_;
};

int free_port() {
    vrax::client::test::StubNode probe([](httplib::Server&) {});
    return probe.port();
}

class PassphrasePrompter final : public vrax::app::Prompter {
public:
    std::optional<QString> get_text(const QString&, const QString&, bool) override {
        return QString("twelve chars!");
    }
    void message(vrax::app::MessageKind, const QString&, const QString& text) override {
        last_message = text;
    }
    bool confirm(const QString&, const QString&) override { return false; }
    void set_clipboard(const QString&) override {}
    void set_secret_clipboard(const QString&, std::chrono::milliseconds) override {}
    void open_url(const QString&) override {}
    QString last_message;
};

// Turns the event loop until `done` holds (or 60 s pass).
void serve_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One session as a user would go through it: open the stored wallet (its
// key derivation and the three refreshes that follow), refresh the
// Dashboard, the balance and the history, send a payment, test the
// connection, and turn the local node on (the sync from the slow node, the
// server, the readiness check and the peer registration). Each step is
// started as a click would and the window is served until the slow node has
// answered what the step asked (and nothing more is in flight).
void BM_GuiStallDuringSession(benchmark::State& state) {
    const std::chrono::milliseconds latency(state.range(0));
    std::string chain_text;
    {
        vrax::testing::TempDir genesis_dir;
        vrax::ledger::Blockchain genesis(genesis_dir.path());
        chain_text = vrax::json::to_text(vrax::json::Value(genesis.get_chain()),
                                         vrax::json::Style::Compact) +
                     "\n";
    }
    SlowNode node(latency, chain_text);
    const std::string recipient = vrax::crypto::address_from_vk(
        vrax::crypto::PrivateKey::from_hex(std::string(62, '0') + "a7").public_key());
    double longest = 0;
    for (auto _ : state) {
        vrax::testing::TempDir dir;
        const auto data = dir / "data";
        std::filesystem::create_directories(data);
        {
            vrax::client::VRAX_Miner m;
            vrax::client::WalletService s(data / "wallet_gui.json");
            if (!s.create(m, "twelve chars!")) {
                state.SkipWithError("cannot store a wallet");
                return;
            }
        }
        PassphrasePrompter prompter;
        vrax::app::AppOptions options;
        options.data_dir = data;
        options.work_dir = dir.path();
        options.prompter = &prompter;
        options.public_node_url = node.url();
        options.local_node_port = free_port();
        options.local_node_fallback_port = free_port();
        options.node_check_delay = std::chrono::milliseconds(300);
        options.add_peer_delay = std::chrono::milliseconds(600);
        auto app = std::make_unique<vrax::app::VRAXApp>(options);
        auto* log_box = app->root().findChild<QPlainTextEdit*>("mining_log_box");
        StallProbe probe(&app->root());
        // A step and the number of requests it makes of the slow node.
        auto step = [&](int requests, const std::function<void()>& click) {
            const int before = node.requests();
            auto quiet_since = std::chrono::steady_clock::now();
            QTimer::singleShot(0, &app->root(), click);
            serve_until([&] {
                if (node.in_flight() > 0 || node.requests() < before + requests) {
                    quiet_since = std::chrono::steady_clock::now();
                    return false;
                }
                return std::chrono::steady_clock::now() - quiet_since >
                       std::chrono::milliseconds(300);
            });
        };
        step(4, [&] { app->load_wallet(); });
        step(2, [&] { app->refresh_dashboard(); });
        step(1, [&] { app->refresh_balance(); });
        step(1, [&] { app->refresh_transactions(); });
        step(2, [&] {
            app->root()
                .findChild<QLineEdit*>("send_recipient")
                ->setText(QString::fromStdString(recipient));
            app->root().findChild<QLineEdit*>("send_amount")->setText("1");
            app->send_coins();
        });
        step(3, [&] {
            app->root()
                .findChild<QLineEdit*>("node_entry")
                ->setText(QString::fromStdString(node.url()));
            app->test_connection();
        });
        step(1, [&] { app->root().findChild<QAbstractButton*>("local_node_switch")->click(); });
        serve_until([&] { return log_box->toPlainText().contains("Public node added as peer"); });
        if (!log_box->toPlainText().contains("Public node added as peer")) {
            state.SkipWithError("the local node did not come up");
        }
        longest = std::max(longest, probe.longest_ms());
    }
    state.counters["longest_stall_ms"] = longest;
}
BENCHMARK(BM_GuiStallDuringSession)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();  // the chain is written before any timing starts
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
