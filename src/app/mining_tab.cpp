// The Mining tab: starts and stops the miner for the open wallet, shows its
// statistics, and holds the activity log that every application log line and
// every miner line reach.
#include "app/appearance.h"
#include "app/mining_chart.h"
#include "app/vrax_app.h"
#include "client/stats_format.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vrax::app {
namespace {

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
    if (!miner_.running()) {
        const std::string address = miner_.address();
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
        miner_.set_node(node_url_);
        // Runs on the mining thread: hand the event, with its own copy of the
        // record, to the GUI thread and return at once.
        miner_.start_mining(
            [this](const std::string& event, const std::optional<client::MiningStats>& data) {
                post([this, event, data] { miner_callback(event, data); });
            });
        mine_btn_->setText(QString::fromUtf8("⏹ Stop Mining"));
        set_button_color(mine_btn_, QColor("red"));
        show_text(status_label_, QString::fromUtf8("⛏️ Mining"), QColor("#f7931a"));
        log(QString::fromUtf8("⛏️ Mining started"));
        return;
    }
    miner_.stop_mining();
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
        refresh_balance();
        refresh_dashboard();
        refresh_transactions();
    } else if (event == client::EVENT_STATS && data) {
        mine_blocks_->setText(QString::number(data->blocks));
        mine_hashrate_->setText(
            QString::fromStdString(client::format_hash_rate(data->hashes, data->uptime)));
        mine_last_hash_->setText(QString::fromStdString(client::format_last_hash(data->last_hash)));
        mining_chart_->add(*data);
    }
}

}  // namespace vrax::app
