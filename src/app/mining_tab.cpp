// The Mining tab: starts and stops the miner for the open wallet, shows its
// statistics (the nominal hash rate, and beside it the node's measured search
// rate when the node tells it), and holds the activity log that every
// application log line and every miner line reach.
#include "app/appearance.h"
#include "app/mining_chart.h"
#include "app/vrax_app.h"
#include "client/http_client.h"
#include "client/stats_format.h"
#include "json/reader.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace vrax::app {
namespace {

constexpr std::chrono::seconds SEARCH_RATE_TIME_LIMIT{5};

// The node's measured search rate in tries per second, from its
// "/api/search_rate" ({"searches", "seconds", "tries"}); nullopt when the
// node has no such route, has not searched yet, or answers anything else.
// Runs on a worker thread.
std::optional<double> fetch_search_rate(const std::string& node_url) {
    const client::HttpOutcome out =
        client::http_get(node_url, "/api/search_rate", SEARCH_RATE_TIME_LIMIT);
    if (!out.answer || out.answer->status != 200) {
        return std::nullopt;
    }
    const std::optional<json::Value> value = json::try_parse(out.answer->body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const json::Value* searches = value->find("searches");
    const json::Value* tries = value->find("tries");
    const json::Value* seconds = value->find("seconds");
    if (searches == nullptr || !searches->is_integer() || searches->as_integer().sign() <= 0 ||
        tries == nullptr || !tries->is_integer() || seconds == nullptr || !seconds->is_number()) {
        return std::nullopt;
    }
    const double s =
        seconds->is_double() ? seconds->as_double() : seconds->as_integer().to_double();
    const double t = tries->as_integer().to_double();
    if (!(s > 0) || !(t >= 0) || !std::isfinite(t / s)) {
        return std::nullopt;
    }
    return t / s;
}

QLabel* stat_value(QWidget* parent, const char* name, const QString& text, QFont font) {
    auto* label = new QLabel(text, parent);
    name_field(label, name);
    label->setFont(font);
    return label;
}

}  // namespace

void VRAXApp::build_mining(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Mining Controls", page);
    heading->setFont(sized_font(16, true));
    heading->setContentsMargins(0, 5, 0, 5);
    layout->addWidget(heading, 0, Qt::AlignLeft);

    // Statistics: caption and value side by side.
    auto* stats_frame = new QFrame(page);
    auto* stats = new QGridLayout(stats_frame);
    stats->setContentsMargins(0, 5, 0, 5);
    stats->setHorizontalSpacing(10);
    stats->setVerticalSpacing(4);
    const QFont bold = sized_font(0, true);
    auto add_pair = [&](int row, int column, const char* caption, QLabel* value, int span = 1) {
        auto* label = new QLabel(caption, stats_frame);
        stats->addWidget(label, row, column, Qt::AlignLeft);
        stats->addWidget(value, row, column + 1, 1, span, Qt::AlignLeft);
    };
    mine_blocks_ = stat_value(stats_frame, "mine_blocks", "0", bold);
    mine_hashrate_ = stat_value(stats_frame, "mine_hashrate", "0 H/s", bold);
    mine_uptime_ = stat_value(stats_frame, "mine_uptime", "00:00:00", bold);
    mine_last_hash_ = stat_value(stats_frame, "mine_last_hash", "--", sized_font(11));
    mine_last_hash_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    add_pair(0, 0, "Blocks Mined:", mine_blocks_);
    add_pair(0, 2, "Hash Rate:", mine_hashrate_);
    add_pair(1, 0, "Uptime:", mine_uptime_);
    // Beside the nominal figure above: what the node's search really does,
    // read from the node; hidden while it has none (or does not say).
    mine_search_rate_ = stat_value(stats_frame, "mine_search_rate", QString(), bold);
    mine_search_rate_caption_ = new QLabel("Node Search Rate:", stats_frame);
    mine_search_rate_caption_->setBuddy(mine_search_rate_);
    mine_search_rate_->setAccessibleName(mine_search_rate_caption_->text());
    stats->addWidget(mine_search_rate_caption_, 1, 2, Qt::AlignLeft);
    stats->addWidget(mine_search_rate_, 1, 3, Qt::AlignLeft);
    mine_search_rate_caption_->hide();
    mine_search_rate_->hide();
    add_pair(2, 0, "Last Block Hash:", mine_last_hash_, 3);
    stats->setColumnStretch(3, 1);
    layout->addWidget(stats_frame);

    // The run's hash rate over time, below the figures it draws.
    mining_chart_ = new MiningChart(page);
    mining_chart_->setObjectName("mining_chart");
    mining_chart_->setMinimumHeight(170);
    mining_chart_->setMaximumHeight(220);
    layout->addWidget(mining_chart_);

    auto* button_row = new QFrame(page);
    auto* button_layout = new QHBoxLayout(button_row);
    button_layout->setContentsMargins(10, 10, 10, 10);
    mine_btn_ = new QPushButton(QString::fromUtf8("▶ Start Mining"), button_row);
    name_field(mine_btn_, "mine_btn");
    mine_btn_->setFixedSize(150, 40);
    connect(mine_btn_, &QPushButton::clicked, this, &VRAXApp::toggle_mining);
    button_layout->addWidget(mine_btn_);
    button_layout->addStretch(1);
    layout->addWidget(button_row);

    auto* log_frame = new QFrame(page);
    auto* log_layout = new QVBoxLayout(log_frame);
    log_layout->setContentsMargins(0, 10, 0, 10);
    auto* log_heading = new QLabel(QString::fromUtf8("⛏️ Mining Activity Log"), log_frame);
    log_heading->setFont(bold);
    log_heading->setContentsMargins(5, 0, 5, 0);
    log_layout->addWidget(log_heading, 0, Qt::AlignLeft);
    mining_log_box_ = new QPlainTextEdit(log_frame);
    name_field(mining_log_box_, "mining_log_box");
    mining_log_box_->setAccessibleName(log_heading->text());
    mining_log_box_->setFont(monospace_font(11));
    mining_log_box_->setMinimumHeight(200);
    mining_log_box_->setUndoRedoEnabled(false);
    mining_log_box_->setPlainText(QString::fromUtf8("⏳ Start mining to see activity...\n"));
    mining_log_box_->setReadOnly(true);
    log_layout->addWidget(mining_log_box_, 1);
    layout->addWidget(log_frame, 1);
}

void VRAXApp::toggle_mining() {
    if (mining_stopping_) {
        return;  // the last run is still ending
    }
    if (!miner_->running()) {
        const std::string address = miner_->address();
        if (address.empty()) {
            prompter().message(MessageKind::Warning, "Warning", "Load or create a wallet first");
            return;
        }
        mining_log_box_->setReadOnly(false);
        mining_log_box_->clear();
        mining_log_box_->setReadOnly(true);
        mining_chart_->clear();
        add_mining_log(QString::fromUtf8("⛏️ Starting miner..."));
        add_mining_log(QString::fromUtf8("📡 Connected to node: ") +
                       QString::fromStdString(node_url_));
        add_mining_log(QString::fromUtf8("👤 Mining address: ") +
                       QString::fromStdString(address.substr(0, 20)) + "...");
        miner_->set_node(node_url_);
        show_search_rate(std::nullopt);
        // Runs on the mining thread: hand the event, with its own copy of the
        // record, to the GUI thread and return at once (dropped once the app
        // is gone: the miner may outlive it by a request).
        miner_->start_mining([gate = gate_](const std::string& event,
                                            const std::optional<client::MiningStats>& data) {
            post_through(gate, [gate, event, data] { gate->app->miner_callback(event, data); });
        });
        mine_btn_->setText(QString::fromUtf8("⏹ Stop Mining"));
        set_button_color(mine_btn_, QColor("red"));
        show_text(status_label_, QString::fromUtf8("⛏️ Mining"), QColor("#f7931a"));
        log(QString::fromUtf8("⛏️ Mining started"));
        refresh_search_rate();
        return;
    }
    // The wait for the run's thread (at most the miner's stop wait) happens
    // on a worker; the button takes no new start until it is over.
    miner_->request_stop();
    mining_stopping_ = true;
    set_busy(mine_btn_, true);
    in_background(
        [miner = miner_] {
            miner->stop_mining();
            return true;
        },
        [this](bool) {
            mining_stopping_ = false;
            set_busy(mine_btn_, false);
        });
    mine_btn_->setText(QString::fromUtf8("▶ Start Mining"));
    set_button_color(mine_btn_, QColor("gray"));
    show_text(status_label_, QString::fromUtf8("🟢 Connected"), QColor("green"));
    add_mining_log(QString::fromUtf8("⏹ Mining stopped"));
    log(QString::fromUtf8("⏹ Mining stopped"));
}

void VRAXApp::miner_callback(const std::string& event,
                             const std::optional<client::MiningStats>& data) {
    if (event == client::EVENT_BLOCK_MINED) {
        log(QString::fromUtf8("⛏️ Block mined!"));
        // One after the other, as a person reads them.
        refresh_balance_then(
            [this] { refresh_dashboard_then([this] { refresh_transactions(); }); });
        if (!rate_busy_) {
            refresh_search_rate();
        }
    } else if (event == client::EVENT_STATS && data) {
        mine_blocks_->setText(QString::number(data->blocks));
        mine_hashrate_->setText(
            QString::fromStdString(client::format_hash_rate(data->hashes, data->uptime)));
        mine_last_hash_->setText(QString::fromStdString(client::format_last_hash(data->last_hash)));
        mining_chart_->add(*data, measured_rate_);
    }
}

void VRAXApp::refresh_search_rate() {
    rate_busy_ = true;
    in_background([miner = miner_] { return fetch_search_rate(miner->node_url()); },
                  [this](std::optional<double> rate) {
                      rate_busy_ = false;
                      show_search_rate(rate);
                  });
}

void VRAXApp::show_search_rate(std::optional<double> rate) {
    measured_rate_ = rate;
    mine_search_rate_->setText(
        rate ? QString::fromStdString(client::group_digits(static_cast<std::int64_t>(*rate)) +
                                      " H/s")
             : QString());
    mine_search_rate_->setVisible(rate.has_value());
    mine_search_rate_caption_->setVisible(rate.has_value());
}

}  // namespace vrax::app
