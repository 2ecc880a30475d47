// The Transactions tab: the open wallet's history, read from the node's chain
// and written by the client library's history texts (the command-line wallet
// writes the same).
#include "app/appearance.h"
#include "app/vrax_app.h"
#include "client/history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vrax::app {

void VRAXApp::build_transactions(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Transaction History", page);
    heading->setFont(sized_font(16, true));
    layout->addWidget(heading);

    auto* refresh = new QPushButton(QString::fromUtf8("🔄 Refresh"), page);
    refresh->setObjectName("refresh_tx_btn");
    connect(refresh, &QPushButton::clicked, this, &VRAXApp::refresh_transactions);
    layout->addWidget(refresh, 0, Qt::AlignLeft);

    tx_list_ = new QPlainTextEdit(page);
    name_field(tx_list_, "tx_list");
    tx_list_->setAccessibleName(heading->text());
    tx_list_->setFont(monospace_font(12));
    tx_list_->setMinimumHeight(300);
    tx_list_->setPlainText("Load or create a wallet to see transactions.\n");
    layout->addWidget(tx_list_, 1);
}

void VRAXApp::refresh_transactions() {
    // fetch_history answers "No wallet loaded." without a request when the
    // address is empty.
    const client::HistoryText history = client::fetch_history(node_url_, miner_.address());
    tx_list_->setPlainText(QString::fromStdString(history.text));
}

}  // namespace vrax::app
