// The Dashboard: logo, connection state, block height, balance, the wallet
// reminder and the explorer link. refresh_dashboard is the application's
// general status refresh and also sets the header status.
#include "app/appearance.h"
#include "app/logo.h"
#include "app/vrax_app.h"
#include "client/history.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>

namespace vrax::app {
namespace {

// Bounds the block count request, and with it how long an unresponsive node can hold a worker
// thread and keep the refresh button busy.
constexpr std::chrono::seconds DASHBOARD_CHAIN_TIME_LIMIT{5};
const QColor ORANGE("#f7931a");
const QColor NO_WALLET_BACKGROUND("#2a1f1f");
const QColor WALLET_BACKGROUND("#1f2a1f");
const char* const REMINDER_NO_WALLET =
    "Create or load a wallet in the 'Wallet' tab before you start mining.";
const char* const REMINDER_WALLET = "Wallet is ready. You can now mine and send transactions.";

// A frame whose children stack at its left edge.
QVBoxLayout* stacked_section(QWidget* parent, QVBoxLayout* into, QFrame** frame_out = nullptr) {
    auto* frame = new QFrame(parent);
    auto* layout = new QVBoxLayout(frame);
    // Children sit flush with the left edge; a caller that wants them inset replaces these margins
    // on the returned layout.
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(2);
    into->addWidget(frame);
    // Only a caller that restyles the frame later needs it: the reminder keeps it so that a
    // refresh can change its background.
    if (frame_out != nullptr) {
        *frame_out = frame;
    }
    return layout;
}

}  // namespace

// Sections appear in the order they are added. node_url_ and work_dir_ must already be set, since
// the explorer label and the logo search read them here. The labels kept in members start with
// placeholder texts that start_dashboard_refresh replaces.
void VRAXApp::build_dashboard(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setAlignment(Qt::AlignTop);

    auto* header = new QFrame(page);
    header->setObjectName("dash_header");
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(0, 10, 0, 10);
    header_layout->setAlignment(Qt::AlignHCenter);
    layout->addWidget(header);
    // The header needs its layout by now, because show_logo_or_text fetches it from the widget.
    show_logo_or_text(header);

    auto* status = stacked_section(page, layout);
    // page is only the first parent: adding the label to the section's layout moves it under that
    // section's frame.
    auto* heading = new QLabel("Network Status", page);
    heading->setFont(sized_font(16, true));
    status->addWidget(heading);
    dash_status_ = new QLabel("Disconnected", page);
    name_field(dash_status_, "dash_status");
    dash_status_->setFont(sized_font(14));
    status->addWidget(dash_status_);
    dash_blocks_ = new QLabel("Block Height: --", page);
    name_field(dash_blocks_, "dash_blocks");
    status->addWidget(dash_blocks_);
    dash_balance_ = new QLabel("Balance: --", page);
    name_field(dash_balance_, "dash_balance");
    status->addWidget(dash_balance_);
    dash_peers_ = new QLabel("Peers: --", page);
    name_field(dash_peers_, "dash_peers");
    status->addWidget(dash_peers_);

    auto* reminder = stacked_section(page, layout, &reminder_frame_);
    name_field(reminder_frame_, "reminder_frame");
    reminder->setContentsMargins(5, 10, 5, 10);
    // Starts in the no-wallet state, with text and background matching; start_dashboard_refresh
    // also changes the two together.
    set_background(reminder_frame_, NO_WALLET_BACKGROUND);
    auto* reminder_heading = new QLabel(QString::fromUtf8("⚠️ REMINDER:"), reminder_frame_);
    reminder_heading->setFont(sized_font(0, true));
    set_text_color(reminder_heading, QColor("#ffaa00"));
    reminder->addWidget(reminder_heading);
    reminder_label_ = new QLabel(REMINDER_NO_WALLET, reminder_frame_);
    name_field(reminder_label_, "reminder_label");
    reminder_label_->setWordWrap(true);
    reminder_label_->setMaximumWidth(700);
    reminder->addWidget(reminder_label_);
    wallet_status_indicator_ = new QLabel(QString::fromUtf8("⚪ No wallet loaded"), reminder_frame_);
    name_field(wallet_status_indicator_, "wallet_status_indicator");
    set_text_color(wallet_status_indicator_, QColor("gray"));
    reminder->addWidget(wallet_status_indicator_);

    auto* explorer = stacked_section(page, layout);
    explorer->setContentsMargins(5, 10, 5, 10);
    auto* explorer_heading = new QLabel(QString::fromUtf8("🌐 Block Explorer:"), page);
    explorer_heading->setFont(sized_font(0, true));
    explorer->addWidget(explorer_heading);
    explorer_url_label_ = new QLabel(QString::fromStdString(node_url_ + "/explorer"), page);
    name_field(explorer_url_label_, "explorer_url_label");
    set_text_color(explorer_url_label_, QColor("#4fc3f7"));
    explorer->addWidget(explorer_url_label_);
    auto* open_button = new QPushButton(QString::fromUtf8("🔍 Open Block Explorer"), page);
    open_button->setObjectName("open_explorer_btn");
    open_button->setFixedWidth(180);
    connect(open_button, &QPushButton::clicked, this, &VRAXApp::open_explorer);
    explorer->addWidget(open_button);

    refresh_status_btn_ = new QPushButton("Refresh Status", page);
    refresh_status_btn_->setObjectName("refresh_status_btn");
    connect(refresh_status_btn_, &QPushButton::clicked, this, &VRAXApp::refresh_dashboard);
    layout->addWidget(refresh_status_btn_, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

// Shows the logo image, or a text title when no file is found or the file yields no image. The
// cast is unchecked, so header must carry a QVBoxLayout, as build_dashboard gives it.
void VRAXApp::show_logo_or_text(QWidget* header) {
    auto* layout = static_cast<QVBoxLayout*>(header->layout());
    if (const auto file = find_logo(work_dir_)) {
        logo_img_ = load_scaled_logo(*file);
    }
    if (logo_img_) {
        logo_label_ = new QLabel(header);
        name_field(logo_label_, "logo_img");
        // A label holding a pixmap has no text for a screen reader, so the name is supplied here.
        logo_label_->setAccessibleName("MORVANE");
        logo_label_->setPixmap(QPixmap::fromImage(*logo_img_));
        logo_label_->setFixedSize(LOGO_WIDTH, LOGO_HEIGHT);
        layout->addWidget(logo_label_, 0, Qt::AlignHCenter);
        return;
    }
    auto* title = new QLabel("MORVANE", header);
    title->setObjectName("logo_text");
    title->setFont(sized_font(28, true));
    set_text_color(title, ORANGE);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle = new QLabel("VRAX Wallet & Miner", header);
    subtitle->setObjectName("logo_subtitle");
    subtitle->setFont(sized_font(14));
    set_text_color(subtitle, QColor("#aaaaaa"));
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
}

// Builds the address from node_url_ at the moment of the click, not from the label, which a
// refresh rewrites when it gets a block count.
void VRAXApp::open_explorer() {
    const QString url = QString::fromStdString(node_url_ + "/explorer");
    prompter().open_url(url);
    log(QString::fromUtf8("🌐 Opened block explorer: ") + url);
}

void VRAXApp::refresh_dashboard() {
    refresh_dashboard_then({});
}

// The work goes through schedule under dashboard_job_, and start_dashboard_refresh reports its end
// with finished for the same job. Both of its ways out do so; a new early return must as well, or
// the job's end goes unreported.
void VRAXApp::refresh_dashboard_then(std::function<void()> then) {
    schedule(dashboard_job_, &VRAXApp::start_dashboard_refresh, std::move(then));
}

// Runs on the GUI thread in up to three steps: the wallet texts at once, then the balance, then
// the block count, each request started from the GUI thread and its result applied there.
void VRAXApp::start_dashboard_refresh() {
    // Without an address no request is sent, so dash_status_ and dash_blocks_ keep what the last
    // refresh showed, and the button is not marked busy.
    if (miner_->address().empty()) {
        dash_balance_->setText("Balance: (no wallet)");
        show_text(wallet_status_indicator_, QString::fromUtf8("🔴 No wallet loaded"), QColor("red"));
        reminder_label_->setText(REMINDER_NO_WALLET);
        set_background(reminder_frame_, NO_WALLET_BACKGROUND);
        show_text(status_label_, QString::fromUtf8("⚪ No wallet"), QColor("gray"));
        finished(dashboard_job_, &VRAXApp::start_dashboard_refresh);
        return;
    }
    show_text(wallet_status_indicator_, QString::fromUtf8("✅ Wallet loaded"), QColor("green"));
    reminder_label_->setText(REMINDER_WALLET);
    set_background(reminder_frame_, WALLET_BACKGROUND);
    // Stays busy across both requests and is released in the second one's callback.
    set_busy(refresh_status_btn_, true);

    // The balance first, at the miner's node; then the chain at node_url.
    in_background(
        [miner = miner_] { return miner->get_balance(); },
        [this](std::optional<json::Integer> balance) {
            // An empty balance leaves the previous figure on display, and the block count is still
            // requested.
            if (balance) {
                dash_balance_->setText(
                    QString::fromStdString("Balance: " + balance->to_string() + " VRAX"));
            }
            // Started from the balance callback, so the two requests run one after the other.
            // node_url_ is copied here on the GUI thread, and the worker uses that copy without
            // reaching into the window.
            in_background(
                [url = node_url_] {
                    // The address travels with its answer, so the explorer label names the node
                    // that replied even if node_url_ has changed meanwhile.
                    return std::make_pair(
                        url, client::fetch_block_count(url, DASHBOARD_CHAIN_TIME_LIMIT));
                },
                [this](std::pair<std::string, client::BlockCount> answer) {
                    const auto& [url, count] = answer;
                    // An answer with another status changes nothing.
                    if (!count.answered || (count.status == 200 && !count.blocks)) {
                        // Reached when no answer came, or when a 200 carried no block count. The
                        // block height keeps its last value. A 503, for example, fails both this
                        // test and the next, so the labels stay as they are.
                        show_text(dash_status_, QString::fromUtf8("🔴 Disconnected"), QColor("red"));
                        show_text(status_label_, QString::fromUtf8("🔴 Disconnected"),
                                  QColor("red"));
                    } else if (count.status == 200) {
                        // blocks holds a value here, since a 200 without one took the branch
                        // above.
                        dash_blocks_->setText(QString("Block Height: %1").arg(*count.blocks));
                        show_text(dash_status_, QString::fromUtf8("🟢 Connected"),
                                  QColor("green"));
                        show_text(status_label_, QString::fromUtf8("🟢 Connected"),
                                  QColor("green"));
                        explorer_url_label_->setText(QString::fromStdString(url + "/explorer"));
                    }
                    // Outside the branches, so the button is released and the job ended after a
                    // failure or an ignored status too.
                    set_busy(refresh_status_btn_, false);
                    finished(dashboard_job_, &VRAXApp::start_dashboard_refresh);
                });
        });
}

}  // namespace vrax::app
