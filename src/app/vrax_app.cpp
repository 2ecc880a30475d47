#include "app/vrax_app.h"

#include "app/appearance.h"
#include "app/desktop.h"
#include "app/logo.h"
#include "crypto/wallet.h"
#include "ledger/blockchain.h"
#include "client/public_node.h"
#include "client/stats_format.h"
#include "node/node_app.h"
#include "node/peers.h"
#include "paths/installation.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace vrax::app {
namespace {

constexpr int UPTIME_PERIOD_MS = 1000;
constexpr int STATUS_PERIOD_MS = 5000;
constexpr int PROGRESS_SHOW_DELAY_MS = 400;

QString now_hms() {
    return QTime::currentTime().toString("HH:mm:ss");
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path current_folder() {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : here;
}

}  // namespace

VRAXApp::VRAXApp(AppOptions options)
    : data_dir_(options.data_dir ? *options.data_dir : paths::DATA_DIR()),
      work_dir_(options.work_dir ? *options.work_dir : current_folder()),
      miner_(std::make_shared<client::VRAX_Miner>(options.miner_timings)),
      wallet_(data_dir_ / crypto::WALLET_FILE_NAME),
      local_node_port_(options.local_node_port),
      first_node_port_(options.local_node_port),
      fallback_node_port_(options.local_node_fallback_port),
      node_check_delay_(options.node_check_delay),
      add_peer_delay_(options.add_peer_delay),
      gate_(std::make_shared<Gate>()),
      secret_clipboard_time_(options.secret_clipboard_time) {
    gate_->app = this;
    // 1. Appearance, for every window of the application.
    apply_dark_appearance(*qApp);
    init_image_library();

    // 2. The main window.
    root_.setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    root_.resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root_.setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    // 3. The icon of every window; any failure keeps Qt's own.
    {
        const auto icon_file =
            paths::find_shared_file("vrax.ico", paths::shared_file_folders(work_dir_));
        if (icon_file) {
            QIcon icon(QString::fromStdString(icon_file->string()));
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
                QApplication::setWindowIcon(icon);
            }
        }
    }

    if (options.prompter != nullptr) {
        prompter_ = options.prompter;
    } else {
        own_prompter_ = std::make_unique<QtPrompter>(&root_);
        prompter_ = own_prompter_.get();
    }

    // The ledger and the node's routes that the local node will serve.
    bc_ = options.ledger;
    if (bc_ == nullptr) {
        own_bc_ = std::make_unique<ledger::Blockchain>(data_dir_);
        bc_ = own_bc_.get();
    }
    routes_ = options.routes;
    if (routes_ == nullptr) {
        own_peers_ = std::make_unique<node::Peers>();
        own_routes_ = std::make_unique<node::NodeApp>(*bc_, *own_peers_, node_config(work_dir_));
        routes_ = own_routes_.get();
    }

    // 4. The miner's lines reach the activity log through the event queue,
    // through the gate: the miner may outlive the app by a request.
    miner_->set_log_callback([gate = gate_](const std::string& line) {
        post_through(gate, [gate, text = QString::fromStdString(line)] {
            gate->app->_append_mining_log(text);
        });
    });

    // 5. The wallet file was read by wallet_; a file it could not use is
    // left as it is, and said once.
    if (!wallet_.load_warning().empty()) {
        log(QString::fromStdString("⚠️ " + wallet_.load_warning()));
    }

    // 6. The node address, before the tabs that show it.
    if (options.public_node_url) {
        public_node_url_ = *options.public_node_url;
    } else {
        const client::PublicNodeSetting setting = client::load_public_node_setting(data_dir_);
        public_node_url_ = setting.url;
        if (!setting.warning.empty()) {
            log(QString::fromStdString("⚠️ " + setting.warning));
        }
    }
    node_url_ = public_node_url_;
    local_node_active_ = false;

    // 7.
    build_ui();

    // 8.
    update_status();
    update_uptime();
}

VRAXApp::~VRAXApp() {
    // From now on no result of a worker and no miner event reaches the app.
    {
        std::lock_guard lock(gate_->mutex);
        gate_->app = nullptr;
    }
    // The last pass of a run ends by itself; the miner's own end (with the
    // last worker that holds it) aborts its requests.
    miner_->request_stop();
    miner_->set_log_callback({});
    // The sync writes the ledger: it ends (cancelled) before the ledger can.
    if (sync_progress_) {
        sync_progress_->cancel = true;
        sync_progress_->canceller.cancel_all();
        std::unique_lock lock(sync_progress_->mutex);
        sync_progress_->cv.wait(lock, [this] { return sync_progress_->ended; });
    }
    // The server of the local node uses the routes and the ledger; it ends
    // before they do.
    bc_->stop_searches();  // a search in progress would hold the server's stop
    stop_node_thread();
}

void VRAXApp::post_through(const std::shared_ptr<Gate>& gate, std::function<void()> fn) {
    std::lock_guard lock(gate->mutex);
    if (gate->app != nullptr) {
        gate->app->post(std::move(fn));
    }
}

bool VRAXApp::busy() const {
    return tasks_running_ > 0 || balance_job_.running || dashboard_job_.running ||
           history_job_.running || wallet_busy_ || sending_ || testing_ || syncing_ ||
           checking_node_ || node_stopping_ || mining_stopping_;
}

void VRAXApp::schedule(Refresh& job, void (VRAXApp::*start)(), std::function<void()> then) {
    if (job.running) {
        job.again = true;
        if (then) {
            job.then_next.push_back(std::move(then));
        }
        return;
    }
    job.running = true;
    if (then) {
        job.then.push_back(std::move(then));
    }
    (this->*start)();
}

void VRAXApp::finished(Refresh& job, void (VRAXApp::*start)()) {
    std::vector<std::function<void()>> done = std::move(job.then);
    job.then.clear();
    job.running = false;
    if (job.again) {
        job.again = false;
        job.running = true;
        job.then = std::move(job.then_next);
        job.then_next.clear();
        (this->*start)();
    }
    for (auto& f : done) {
        f();
    }
}

void VRAXApp::set_busy(QWidget* widget, bool busy) {
    widget->setEnabled(!busy);
    if (busy) {
        widget->setCursor(Qt::BusyCursor);
    } else {
        widget->unsetCursor();
    }
}

void VRAXApp::show_progress_soon(QProgressBar* bar, QPushButton* cancel,
                                 const bool* still_running) {
    // Short work shows no bar, so that a quick refresh does not flicker.
    QTimer::singleShot(PROGRESS_SHOW_DELAY_MS, this, [bar, cancel, still_running] {
        if (*still_running) {
            bar->show();
            cancel->show();
        }
    });
}

int VRAXApp::run() {
    root_.show();
    return QApplication::exec();
}

void VRAXApp::build_ui() {
    main_ = new QWidget(&root_);
    name_field(main_, "main");
    root_.setCentralWidget(main_);
    auto* layout = new QVBoxLayout(main_);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    auto* top_bar = new QFrame(main_);
    top_bar->setFixedHeight(50);
    auto* top_layout = new QHBoxLayout(top_bar);
    top_layout->setContentsMargins(10, 0, 10, 0);
    auto* title = new QLabel(QString::fromUtf8("⛏️ VRAX-PRO"), top_bar);
    title->setFont(sized_font(20, true));
    top_layout->addWidget(title);
    top_layout->addStretch(1);
    status_label_ = new QLabel(QString::fromUtf8("⚪ Disconnected"), top_bar);
    name_field(status_label_, "status_label");
    set_text_color(status_label_, QColor("gray"));
    top_layout->addWidget(status_label_);
    layout->addWidget(top_bar);

    tab_view_ = new QTabWidget(main_);
    name_field(tab_view_, "tab_view");
    layout->addWidget(tab_view_, 1);
    for (const char* caption : {"Dashboard", "Wallet", "Mining", "Transactions", "Settings"}) {
        auto* page = new QWidget(tab_view_);
        page->setObjectName(QString("tab_") + caption);
        tab_view_->addTab(page, caption);
    }
    tab_view_->setCurrentIndex(0);

    build_dashboard(tab("Dashboard"));
    build_wallet(tab("Wallet"));
    build_mining(tab("Mining"));
    build_transactions(tab("Transactions"));
    build_settings(tab("Settings"));
    // Texts from outside (node answers, the wallet file, chain data) are never
    // read as rich text, with links to click: every label shows plain text.
    show_plain_text(&root_);
}

QWidget* VRAXApp::tab(const QString& caption) const {
    for (int i = 0; i < tab_view_->count(); ++i) {
        if (tab_view_->tabText(i) == caption) {
            return tab_view_->widget(i);
        }
    }
    return nullptr;
}

QWidget* VRAXApp::popup(const QString& title, int width, int height) {
    auto* window = new QWidget(&root_, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->resize(width, height);
    return window;
}

void VRAXApp::log(const QString& msg) {
    const QByteArray line = ("[" + now_hms() + "] " + msg + "\n").toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
    add_mining_log(msg);
}

void VRAXApp::add_mining_log(const QString& msg) {
    // A copy of its own: a shared QString would be released by whichever
    // thread lets go last.
    post([this, text = QString(msg.constData(), msg.size())] { _append_mining_log(text); });
}

void VRAXApp::run_posted() {
    std::function<void()> call;
    {
        std::lock_guard lock(posted_mutex_);
        if (posted_.empty()) {
            return;
        }
        call = std::move(posted_.front());
        posted_.pop_front();
    }
    call();
}

void VRAXApp::_append_mining_log(const QString& msg) {
    mining_log_box_->setReadOnly(false);
    QTextCursor cursor = mining_log_box_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("[" + now_hms() + "] " + msg + "\n");
    QScrollBar* bar = mining_log_box_->verticalScrollBar();
    bar->setValue(bar->maximum());
    mining_log_box_->setReadOnly(true);
}

void VRAXApp::update_uptime() {
    if (miner_->running()) {
        mine_uptime_->setText(QString::fromStdString(
            client::format_uptime(wall_clock_seconds() - miner_->start_time())));
    }
    QTimer::singleShot(UPTIME_PERIOD_MS, this, &VRAXApp::update_uptime);
}

void VRAXApp::update_status() {
    // A refresh still in flight skips this turn rather than pile up.
    if (miner_->running() && !miner_->address().empty()) {
        if (!balance_job_.running) {
            refresh_balance();
        }
        if (!rate_busy_) {
            refresh_search_rate();
        }
    }
    QTimer::singleShot(STATUS_PERIOD_MS, this, &VRAXApp::update_status);
}

}  // namespace vrax::app
