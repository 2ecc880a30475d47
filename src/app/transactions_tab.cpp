// The Transactions tab: the open wallet's history, read from the node's chain
// on a worker thread and written by the client library's history texts (the
// command-line wallet writes the same).
#include "app/appearance.h"
#include "app/vrax_app.h"
#include "client/history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vrax::app {

void VRAXApp::build_transactions(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Transaction History", page);
    heading->setFont(sized_font(16, true));
    layout->addWidget(heading);

    auto* button_row = new QHBoxLayout();
    refresh_tx_btn_ = new QPushButton(QString::fromUtf8("🔄 Refresh"), page);
    refresh_tx_btn_->setObjectName("refresh_tx_btn");
    connect(refresh_tx_btn_, &QPushButton::clicked, this, &VRAXApp::refresh_transactions);
    button_row->addWidget(refresh_tx_btn_);
    // A long history (a large chain to read) shows that it is being read,
    // and can be given up.
    history_progress_ = new QProgressBar(page);
    history_progress_->setObjectName("history_progress");
    history_progress_->setAccessibleName("Reading the history");
    history_progress_->setRange(0, 0);  // how much remains is not known
    history_progress_->setFormat("Reading the history...");
    history_progress_->setTextVisible(true);
    history_progress_->setMaximumWidth(300);
    history_progress_->hide();
    button_row->addWidget(history_progress_);
    history_cancel_ = new QPushButton("Cancel", page);
    history_cancel_->setObjectName("history_cancel_btn");
    connect(history_cancel_, &QPushButton::clicked, this, &VRAXApp::cancel_history);
    history_cancel_->hide();
    button_row->addWidget(history_cancel_);
    button_row->addStretch(1);
    layout->addLayout(button_row);

    tx_list_ = new QPlainTextEdit(page);
    name_field(tx_list_, "tx_list");
    tx_list_->setAccessibleName(heading->text());
    tx_list_->setFont(monospace_font(12));
    tx_list_->setMinimumHeight(300);
    tx_list_->setPlainText("Load or create a wallet to see transactions.\n");
    layout->addWidget(tx_list_, 1);
}

void VRAXApp::refresh_transactions() {
    refresh_transactions_then({});
}

void VRAXApp::refresh_transactions_then(std::function<void()> then) {
    schedule(history_job_, &VRAXApp::start_history_refresh, std::move(then));
}

void VRAXApp::start_history_refresh() {
    const std::string address = miner_->address();
    if (address.empty()) {
        tx_list_->setPlainText("No wallet loaded.");
        finished(history_job_, &VRAXApp::start_history_refresh);
        return;
    }
    const std::uint64_t generation = ++history_generation_;
    history_running_ = true;
    set_busy(refresh_tx_btn_, true);
    show_progress_soon(history_progress_, history_cancel_, &history_running_);
    in_background([url = node_url_, address] { return client::fetch_history(url, address); },
                  [this, generation](client::HistoryText history) {
                      if (generation != history_generation_) {
                          return;  // given up: cancel_history has finished it
                      }
                      tx_list_->setPlainText(QString::fromStdString(history.text));
                      history_running_ = false;
                      history_progress_->hide();
                      history_cancel_->hide();
                      set_busy(refresh_tx_btn_, false);
                      finished(history_job_, &VRAXApp::start_history_refresh);
                  });
}

void VRAXApp::cancel_history() {
    if (!history_running_) {
        return;
    }
    // The request runs out on its worker; its answer is dropped.
    ++history_generation_;
    history_running_ = false;
    history_progress_->hide();
    history_cancel_->hide();
    set_busy(refresh_tx_btn_, false);
    log(QString::fromUtf8("⏹ History refresh cancelled."));
    finished(history_job_, &VRAXApp::start_history_refresh);
}

}  // namespace vrax::app
