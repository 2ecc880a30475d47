// The Settings tab: the node the application talks to, and the local node
// that serves this process's ledger on 127.0.0.1.
#include "app/appearance.h"
#include "app/toggle_switch.h"
#include "app/vrax_app.h"
#include "client/http_client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/blockchain.h"
#include "node/chain_sync.h"
#include "node/server.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <typeinfo>

namespace vrax::app {
namespace {

using namespace std::chrono_literals;

constexpr auto TEST_CONNECTION_TIME_LIMIT = 5s;
constexpr auto SYNC_TIME_LIMIT = 15s;
// Limits both the question for the public node's tip and the readiness check of the local node.
constexpr auto NODE_CHECK_TIME_LIMIT = 2s;
constexpr auto ADD_PEER_TIME_LIMIT = 5s;
constexpr int SYNC_PROGRESS_PERIOD_MS = 100;
const QColor WAITING{"#ffaa00"};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// node_url_ must be set before this runs, as the entry starts with it. The Qt parents own the
// widgets, so the member pointers are valid only as long as the page lives.
void VRAXApp::build_settings(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Node Connection", page);
    heading->setFont(sized_font(16, true));
    heading->setContentsMargins(0, 5, 0, 5);
    layout->addWidget(heading, 0, Qt::AlignLeft);

    auto* url_label = new QLabel("Node URL:", page);
    url_label->setContentsMargins(5, 0, 5, 0);
    layout->addWidget(url_label, 0, Qt::AlignLeft);
    node_entry_ = new QLineEdit(q(node_url_), page);
    name_field(node_entry_, "node_entry");
    node_entry_->setFixedWidth(400);
    // The buddy ties the label to the field, so that screen readers can name it.
    url_label->setBuddy(node_entry_);
    layout->addWidget(node_entry_, 0, Qt::AlignLeft);

    test_btn_ = new QPushButton("Test Connection", page);
    test_btn_->setObjectName("test_connection_btn");
    test_btn_->setFixedWidth(120);
    connect(test_btn_, &QPushButton::clicked, this, &VRAXApp::test_connection);
    layout->addWidget(test_btn_, 0, Qt::AlignLeft);

    settings_status_ = new QLabel(QString::fromUtf8("⚪ Not tested"), page);
    name_field(settings_status_, "settings_status");
    set_text_color(settings_status_, QColor("gray"));
    settings_status_->setContentsMargins(5, 0, 5, 0);
    layout->addWidget(settings_status_, 0, Qt::AlignLeft);

    auto* local = new QFrame(page);
    auto* local_layout = new QVBoxLayout(local);
    local_layout->setContentsMargins(0, 10, 0, 10);
    auto* local_heading = new QLabel("Local Node", local);
    local_heading->setFont(sized_font(0, true));
    local_heading->setContentsMargins(5, 0, 5, 0);
    local_layout->addWidget(local_heading, 0, Qt::AlignLeft);
    local_node_switch_ = new ToggleSwitch("Run Local Node", local);
    name_field(local_node_switch_, "local_node_switch");
    // toggled, not clicked: the toggle action of assistive tools flips the
    // button without a click. Nothing else in the program moves the switch.
    connect(local_node_switch_, &QAbstractButton::toggled, this, &VRAXApp::toggle_local_node);
    local_layout->addWidget(local_node_switch_, 0, Qt::AlignLeft);
    local_node_status_ = new QLabel(QString::fromUtf8("⚪ Inactive"), local);
    name_field(local_node_status_, "local_node_status");
    set_text_color(local_node_status_, QColor("gray"));
    local_node_status_->setContentsMargins(5, 0, 5, 0);
    local_layout->addWidget(local_node_status_, 0, Qt::AlignLeft);
    // The download of the public node's chain: blocks received and, when the
    // node tells its height, how many remain; it can be cancelled (the node
    // then starts on the chain it has).
    auto* sync_row = new QHBoxLayout();
    sync_progress_bar_ = new QProgressBar(local);
    sync_progress_bar_->setObjectName("sync_progress");
    sync_progress_bar_->setAccessibleName("Chain download");
    sync_progress_bar_->setTextVisible(true);
    sync_progress_bar_->setMinimumWidth(320);
    // Bar and Cancel button stay hidden until sync_chain needs them, and its result handler hides
    // them again.
    sync_progress_bar_->hide();
    sync_row->addWidget(sync_progress_bar_);
    sync_cancel_ = new QPushButton("Cancel", local);
    sync_cancel_->setObjectName("sync_cancel_btn");
    connect(sync_cancel_, &QPushButton::clicked, this, &VRAXApp::cancel_sync);
    sync_cancel_->hide();
    sync_row->addWidget(sync_cancel_);
    sync_row->addStretch(1);
    local_layout->addLayout(sync_row);
    layout->addWidget(local);
    layout->addStretch(1);
}

// Tries the URL as typed, not node_url_. Only an answer with status 200 makes it the node of both
// the window and the miner; after a failure both keep the node they had.
void VRAXApp::test_connection() {
    if (testing_) {
        return;
    }
    // Copied here because the worker must not read a widget.
    const std::string url = node_entry_->text().toStdString();
    testing_ = true;
    set_busy(test_btn_, true);
    in_background(
        [url] {
            const client::HttpOutcome out = client::http_get(
                url, "/api/chain", TEST_CONNECTION_TIME_LIMIT, nullptr, net::kMaxChainAnswerBytes);
            return out.answer && out.answer->status == 200;
        },
        [this, url](bool answered) {
            testing_ = false;
            set_busy(test_btn_, false);
            if (answered) {
                node_url_ = url;
                miner_->set_node(url);
                show_text(status_label_, QString::fromUtf8("🟢 Connected"), QColor("green"));
                show_text(settings_status_, QString::fromUtf8("✅ Connected"), QColor("green"));
                refresh_dashboard();
                return;
            }
            show_text(status_label_, QString::fromUtf8("🔴 Disconnected"), QColor("red"));
            show_text(settings_status_, QString::fromUtf8("❌ Failed to connect"), QColor("red"));
        });
}

// Runs after the switch has moved, so isChecked() is the state the user wants, not the one being
// left.
void VRAXApp::toggle_local_node() {
    if (syncing_ || node_stopping_) {
        // A start or stop under way finishes first: the switch goes back.
        const QSignalBlocker quiet(local_node_switch_);
        // With signals on, this would emit toggled and enter the slot again, which would flip the
        // switch back again, without end while the flag is set.
        local_node_switch_->setChecked(!local_node_switch_->isChecked());
        return;
    }
    if (local_node_switch_->isChecked()) {
        show_text(local_node_status_, QString::fromUtf8("⏳ Starting..."), WAITING);
        start_local_node();
    } else {
        stop_local_node();
    }
}

// Starts in two steps: sync_chain brings the ledger up to date, then its callback calls
// start_node_thread. A failed or cancelled sync is reported but does not stop the second step.
void VRAXApp::start_local_node() {
    // A thread that has ended stays joinable until it is joined, and assigning to a joinable
    // std::thread terminates the program. The old one is therefore joined before start_node_thread
    // assigns the new one.
    if (node_thread_.joinable()) {
        if (node_alive_) {
            log(QString::fromUtf8("⚠️ Node already running."));
            return;
        }
        node_thread_.join();  // the thread of a start that failed or stopped has ended
    }
    log(QString::fromUtf8("🚀 Starting local node..."));
    show_text(local_node_status_, QString::fromUtf8("⏳ Syncing chain..."), WAITING);
    // The switch waits for the start to be done: no stop half-way through a sync.
    set_busy(local_node_switch_, true);
    sync_chain([this](bool synced) {
        if (!synced) {
            log(QString::fromUtf8("❌ Failed to sync chain – local node may be out of date."));
            show_text(local_node_status_, QString::fromUtf8("⚠️ Sync failed"),
                      QColor("orange"));
        }
        start_node_thread();
    });
}

void VRAXApp::start_node_thread() {
    show_text(local_node_status_, QString::fromUtf8("⏳ Starting node..."), WAITING);
    {
        // Cleared before the thread exists: a request left from the last stop would end the new
        // node as soon as it began to wait.
        std::lock_guard lock(node_stop_mutex_);
        node_stop_requested_ = false;
    }
    served_port_ = 0;
    // Set here and not in the thread, so that a stop right after this call already finds a live
    // node.
    node_alive_ = true;
    // Numbers this start. If it is run 3 and the user switches off, stop_local_node makes
    // node_run_ 4, and the timers and answers that hold 3 do nothing.
    const std::uint64_t run = ++node_run_;
    node_thread_ = std::thread([this, run] { _run_node(run); });
    set_busy(local_node_switch_, false);
    // Dropped when the node is switched off before they run.
    QTimer::singleShot(node_check_delay_, this, [this, run] {
        if (run == node_run_) {
            _check_node_ready();
        }
    });
    QTimer::singleShot(add_peer_delay_, this, [this, run] {
        if (run == node_run_) {
            _add_public_peer();
        }
    });
}

// Downloads on a worker and reports through done, which gets true only when the chain was adopted.
// The worker, the ticker and cancel_sync share one SyncProgress: the worker writes the counters,
// the ticker reads them and cancel_sync sets the flag. The shared_ptr keeps it alive until the
// last of them lets go.
void VRAXApp::sync_chain(std::function<void(bool)> done) {
    log(q("📥 Downloading chain from " + public_node_url_ + "..."));
    auto progress = std::make_shared<SyncProgress>();
    sync_progress_ = progress;
    syncing_ = true;
    // A range of 0 to 0 makes the bar a busy indicator, as the number of blocks is not known yet.
    sync_progress_bar_->setRange(0, 0);
    sync_progress_bar_->setValue(0);
    sync_progress_bar_->setFormat("Downloading the chain...");
    show_progress_soon(sync_progress_bar_, sync_cancel_, &syncing_);
    // The bar follows the worker's counters.
    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, [this, progress] {
        const std::size_t got = progress->blocks.load();
        const std::size_t total = progress->total.load();
        // total is 0 while the height is unknown, and got can pass it if the chain grew after the
        // tip was read; both cases show a plain count. The test also keeps the unsigned total -
        // got from wrapping. With total 100 and got 40 the text is "40 of 100 blocks, 60 to go".
        if (total > 0 && got <= total) {
            sync_progress_bar_->setRange(0,
                                         static_cast<int>(std::min<std::size_t>(total, INT_MAX)));
            // The bar counts in int, so larger values are capped for it; the text keeps the full
            // numbers.
            sync_progress_bar_->setValue(static_cast<int>(std::min<std::size_t>(got, INT_MAX)));
            sync_progress_bar_->setFormat(
                QString("%1 of %2 blocks, %3 to go").arg(got).arg(total).arg(total - got));
        } else {
            sync_progress_bar_->setRange(0, 0);
            sync_progress_bar_->setFormat(QString("%1 blocks received").arg(got));
        }
        sync_progress_bar_->setAccessibleDescription(sync_progress_bar_->format());
    });
    ticker->start(SYNC_PROGRESS_PERIOD_MS);

    in_background(
        [bc = bc_, url = public_node_url_, progress] {
            // How many blocks there are, from the node's tip where it says
            // (an older node does not: then only what arrived is shown).
            const client::HttpOutcome tip =
                client::http_get(url, "/api/tip", NODE_CHECK_TIME_LIMIT, &progress->canceller);
            // A tip that is missing, refused or malformed is no error: total stays 0 and the
            // download goes on without a known end.
            if (tip.answer && tip.answer->status == 200) {
                if (const auto v = json::try_parse(tip.answer->body); v && v->is_object()) {
                    if (const json::Value* index = v->find("index");
                        index != nullptr && index->is_integer()) {
                        if (const auto i = index->as_integer().to_int64(); i && *i >= 0) {
                            // Indexes start at 0, so a tip with index 41 means 42 blocks. A
                            // negative index, or one that does not fit in 64 bits, never gets
                            // here.
                            progress->total = static_cast<std::size_t>(*i) + 1;
                        }
                    }
                }
            }
            node::SyncOptions options;
            options.timeout = SYNC_TIME_LIMIT;
            options.canceller = &progress->canceller;
            options.on_block = [progress](std::size_t blocks) {
                progress->blocks = blocks;
                // Turns false once cancel_sync has set the flag, so a cancel is noticed at the
                // next block even when no request was there to interrupt.
                return !progress->cancel.load();
            };
            node::SyncResult result = node::sync_chain_from(*bc, url, options);
            {
                // Set under the mutex, so that a thread waiting on cv cannot test the flag, miss
                // the notification and then sleep on.
                std::lock_guard lock(progress->mutex);
                progress->ended = true;
            }
            progress->cv.notify_all();
            return result;
        },
        [this, ticker, done = std::move(done)](node::SyncResult result) {
            // Stopped first, so that no late tick rewrites the bar. Deleting the ticker also
            // releases its hold on the progress object.
            ticker->stop();
            ticker->deleteLater();
            syncing_ = false;
            // From here on cancel_sync finds nothing to cancel.
            sync_progress_.reset();
            sync_progress_bar_->hide();
            sync_cancel_->hide();
            for (const std::string& warning : result.warnings) {
                log(q(warning));
            }
            switch (result.outcome) {
                case node::SyncResult::Outcome::adopted:
                    log(QString("✅ Synced %1 blocks from public node.").arg(result.blocks));
                    // done is passed down the chain of callbacks: first the dashboard, then the
                    // balance, then done(true). The local node therefore starts after both
                    // refreshes, not beside them.
                    refresh_dashboard_then(
                        [this, done] { refresh_balance_then([done] { done(true); }); });
                    return;
                case node::SyncResult::Outcome::http_error:
                    log(QString::fromUtf8("❌ Failed to sync – public node returned error."));
                    done(false);
                    return;
                case node::SyncResult::Outcome::kept:
                // A chain that was kept and a download that failed are told apart only by the text
                // in result.error.
                case node::SyncResult::Outcome::failed:
                    break;
            }
            log(q("❌ Sync error: " + result.error));
            done(false);
        });
}

// Only asks for the end. The flag is set before the requests are cancelled, so a worker woken by
// the cancelled request already sees it. The result handler of sync_chain still runs, hides the
// bar and calls done, after which the node starts.
void VRAXApp::cancel_sync() {
    if (sync_progress_) {
        sync_progress_->cancel = true;
        sync_progress_->canceller.cancel_all();
    }
}

// The body of the node thread: takes the first free port of two, serves until a stop is requested,
// then shuts down and reports its end. If the second port fails too, the outer catch reports it.
void VRAXApp::_run_node(std::uint64_t run) {
    // Only constants of the app, atomics and post() are touched here;
    // everything shown goes to the GUI thread with its own copy of the text.
    int port = first_node_port_;
    // Kept up to date before each step, so that the outer catch can say what was being done.
    std::string stage = "starting the server on 127.0.0.1:" + std::to_string(port);
    bool stopped_by_switch = false;
    try {
        // Both servers live inside the try block, so they are destroyed before node_alive_ turns
        // false and the end is posted.
        node::NodeServer first(*routes_);
        std::optional<node::NodeServer> second;
        node::NodeServer* server = &first;
        try {
            // If start throws, port keeps the number that was tried, which the message about a
            // busy port needs.
            port = first.start("127.0.0.1", port);
            post([this, port] {
                log(QString::fromUtf8("📡 Starting node on port %1...").arg(port));
            });
        } catch (const std::exception&) {
            // Taken (by another program, or a node of another window).
            post([this, port, next = fallback_node_port_] {
                log(QString::fromUtf8("⚠️ Port %1 is busy, trying %2...").arg(port).arg(next));
            });
            // The message posted above holds its own copy of the first port, so it can be replaced
            // here.
            port = fallback_node_port_;
            stage = "starting the server on 127.0.0.1:" + std::to_string(port);
            second.emplace(*routes_);
            server = &*second;
            port = server->start("127.0.0.1", port);
        }
        // Published only after a successful start; 0 tells the GUI thread that nothing is served.
        served_port_ = port;
        // The local node keeps up with its peers as any node does.
        routes_->start_catch_up();
        stage = "serving on 127.0.0.1:" + std::to_string(port);
        std::unique_lock lock(node_stop_mutex_);
        // The predicate covers both a wake-up without a request and a request made before this
        // wait began.
        node_stop_cv_.wait(lock, [this] { return node_stop_requested_; });
        // Shutting down may take a while, and the GUI thread needs this mutex to request a stop.
        lock.unlock();
        routes_->stop_network();
        server->stop();
        // Stays false after an exception, so node_thread_ended leaves the "Failed" status in
        // place.
        stopped_by_switch = true;
    } catch (const std::exception& e) {
        const std::string message = std::string("❌ Node error: ") + e.what();
        std::printf("%s\n", message.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "Local node failed:\n  in VRAXApp::_run_node, %s\n  %s: %s\n",
                     stage.c_str(), typeid(e).name(), e.what());
        std::fflush(stderr);
        post([this, text = q(message)] {
            log(text);
            show_text(local_node_status_, QString::fromUtf8("❌ Failed"), QColor("red"));
        });
    }
    // The port goes first, then the alive flag, then the post: whoever handles the end finds both
    // already reset.
    served_port_ = 0;
    node_alive_ = false;
    post([this, run, stopped_by_switch] { node_thread_ended(run, stopped_by_switch); });
}

// Finishes on the GUI thread what stop_local_node began. After a failed start it does nothing, and
// the ended thread waits for start_local_node to join it.
void VRAXApp::node_thread_ended(std::uint64_t run, bool stopped_by_switch) {
    if (!stopped_by_switch) {
        return;  // a failed start; its status is "❌ Failed"
    }
    (void)run;
    node_stopping_ = false;
    // stop_node_thread may have joined it already. Otherwise the join is short, since posting this
    // call is the last thing the thread does.
    if (node_thread_.joinable()) {
        node_thread_.join();
    }
    log(QString::fromUtf8("⏹ Local node stopped."));
    show_text(local_node_status_, QString::fromUtf8("⏹ Stopped"), QColor("gray"));
    set_busy(local_node_switch_, false);
}

// Unlike stop_local_node, this blocks until the thread has ended and changes nothing on screen. It
// must not run on the node thread, which cannot join itself.
void VRAXApp::stop_node_thread() {
    {
        std::lock_guard lock(node_stop_mutex_);
        node_stop_requested_ = true;
    }
    node_stop_cv_.notify_all();
    if (node_thread_.joinable()) {
        node_thread_.join();
    }
}

void VRAXApp::_check_node_ready() {
    if (checking_node_) {
        return;
    }
    // The port the server took, asked of the server: another program on
    // another port is never taken for the local node.
    const int port = served_port_.load();
    // Either the start failed or the server has not taken a port yet.
    if (port == 0) {
        log(QString::fromUtf8("⚠️ Node started but not responding on any port."));
        show_text(local_node_status_, QString::fromUtf8("⚠️ Not responding"), QColor("orange"));
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    checking_node_ = true;
    const std::uint64_t run = node_run_;
    in_background(
        [url] {
            const client::HttpOutcome out = client::http_get(
                url, "/api/chain", NODE_CHECK_TIME_LIMIT, nullptr, net::kMaxChainAnswerBytes);
            return out.answer && out.answer->status == 200;
        },
        [this, url, port, run](bool answered) {
            // Cleared before the run is compared; otherwise an answer dropped as outdated would
            // block all later checks.
            checking_node_ = false;
            if (run != node_run_) {
                return;  // switched off since
            }
            if (!answered) {
                log(QString::fromUtf8("⚠️ Node started but not responding on any port."));
                show_text(local_node_status_, QString::fromUtf8("⚠️ Not responding"),
                          QColor("orange"));
                return;
            }
            // Remembered for _add_public_peer, which falls back on it when served_port_ is 0.
            local_node_port_ = port;
            log(QString("✅ Local node is ready on port %1.").arg(port));
            local_node_active_ = true;
            show_text(local_node_status_, QString::fromUtf8("🟢 Running"), QColor("green"));
            // From now on the window reads from the local node; stop_local_node undoes this.
            node_url_ = url;
            node_entry_->setText(q(node_url_));
            show_text(status_label_, QString::fromUtf8("🟢 Connected (local :%1)").arg(port),
                      QColor("green"));
            refresh_dashboard();
        });
}

// Registers the public node through the local node's own HTTP interface, on a worker. The outcome
// is only logged: no answer, status 200 and any other status each have their own line, and the
// node's status label stays as it is.
void VRAXApp::_add_public_peer() {
    const int port = served_port_.load();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port != 0 ? port : local_node_port_);
    json::Object body;
    body.append_unique("url", public_node_url_);
    const std::string text = json::to_text(json::Value(std::move(body)), json::Style::Compact);
    in_background(
        [url, text] {
            return client::http_post_json(url, "/api/peers/add", text, ADD_PEER_TIME_LIMIT);
        },
        [this, url](client::HttpOutcome out) {
            if (!out.answer) {
                log(q("⚠️ Error adding public peer: " + net::describe_failure(url, out)));
            } else if (out.answer->status == 200) {
                log(q("✅ Public node added as peer: " + public_node_url_));
            } else {
                log(q("⚠️ Could not add public peer: " + out.answer->body));
            }
        });
}

// Moves the window and the miner off the local node, then requests the stop without waiting. The
// GUI stays responsive, and node_thread_ended sets "Stopped" later.
void VRAXApp::stop_local_node() {
    ++node_run_;  // the readiness check and the registration of this start are off
    local_node_active_ = false;
    // No thread is serving, for example after a failed start, so there is nothing to wait for.
    if (!node_alive_) {
        log(QString::fromUtf8("⏹ Local node stopped."));
        show_text(local_node_status_, QString::fromUtf8("⏹ Stopped"), QColor("gray"));
        return;
    }
    // The window stops using a node that is going away.
    const std::string local = "http://127.0.0.1:" + std::to_string(served_port_.load());
    if (node_url_ == local) {
        node_url_ = public_node_url_;
        node_entry_->setText(q(node_url_));
        log(q("📡 Using the public node again: " + public_node_url_));
    }
    // Tested apart from node_url_: the miner holds its own URL, which is the local one if the user
    // tested that address.
    if (miner_->node_url() == local) {
        miner_->set_node(public_node_url_);
    }
    // "Stopped" once the server no longer serves: the node thread says so.
    node_stopping_ = true;
    set_busy(local_node_switch_, true);
    {
        std::lock_guard lock(node_stop_mutex_);
        node_stop_requested_ = true;
    }
    node_stop_cv_.notify_all();
}

}  // namespace vrax::app
