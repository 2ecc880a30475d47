// The Mining tab. For now it holds the uptime and the activity log, which
// every application log line and every miner line reach.
#include "app/appearance.h"
#include "app/vrax_app.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace vrax::app {

void VRAXApp::build_mining(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Mining Controls", page);
    heading->setFont(sized_font(16, true));
    layout->addWidget(heading);

    auto* stats = new QGridLayout();
    stats->setContentsMargins(5, 5, 5, 5);
    stats->addWidget(new QLabel("Uptime:", page), 0, 0, Qt::AlignLeft);
    mine_uptime_ = new QLabel("00:00:00", page);
    name_field(mine_uptime_, "mine_uptime");
    mine_uptime_->setFont(sized_font(0, true));
    stats->addWidget(mine_uptime_, 0, 1, Qt::AlignLeft);
    stats->setColumnStretch(2, 1);
    layout->addLayout(stats);

    auto* log_heading = new QLabel(QString::fromUtf8("⛏️ Mining Activity Log"), page);
    log_heading->setFont(sized_font(0, true));
    layout->addWidget(log_heading);
    mining_log_box_ = new QPlainTextEdit(page);
    name_field(mining_log_box_, "mining_log_box");
    mining_log_box_->setAccessibleName(log_heading->text());
    mining_log_box_->setFont(monospace_font(11));
    mining_log_box_->setMinimumHeight(200);
    mining_log_box_->setUndoRedoEnabled(false);
    mining_log_box_->setPlainText(QString::fromUtf8("⏳ Start mining to see activity...\n"));
    mining_log_box_->setReadOnly(true);
    layout->addWidget(mining_log_box_, 1);
}

}  // namespace vrax::app
