// `VRAXApp`: the desktop program's window. It owns the one miner client, the
// wallet record (through the wallet service) and the main window with its
// five tabs; each tab's widgets and handlers live in their own source file.
//
// Thread-safety: everything runs on the GUI thread except add_mining_log,
// which any thread may call; it posts the line to the GUI thread's event
// queue and returns at once. Network requests made here are synchronous on
// the GUI thread, each bounded by its time limit.
#pragma once

#include "app/prompter.h"
#include "client/vrax_miner.h"
#include "client/wallet_service.h"

#include <QColor>
#include <QImage>
#include <QMainWindow>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace vrax::ledger {
class Blockchain;
}
namespace vrax::node {
class NodeApp;
class Peers;
}  // namespace vrax::node

namespace vrax::app {

class MiningChart;
class ToggleSwitch;

inline constexpr const char* WINDOW_TITLE = "⛏️ VRAX-PRO Wallet & Miner";
inline constexpr int WINDOW_WIDTH = 950;
inline constexpr int WINDOW_HEIGHT = 850;
inline constexpr int WINDOW_MIN_WIDTH = 850;
inline constexpr int WINDOW_MIN_HEIGHT = 750;

// What tests may choose; the program itself uses the defaults.
struct AppOptions {
    std::optional<std::filesystem::path> data_dir;  // default: DATA_DIR (~/VRAX)
    std::optional<std::filesystem::path> work_dir;  // logo and icon; default: current folder
    Prompter* prompter = nullptr;                   // default: the Qt dialogs; must outlive the app
    std::optional<std::string> public_node_url;     // default: PUBLIC_NODE_URL(data_dir)
    int local_node_port = 8080;                     // the local node's port
    int local_node_fallback_port = 8081;            // used when the first is taken
    // The ledger and the node's routes that the local node serves; both must
    // outlive the app. Default: a ledger over data_dir and routes of the app's own.
    ledger::Blockchain* ledger = nullptr;
    node::NodeApp* routes = nullptr;
    // After a start of the local node: the readiness check, its retry after
    // an unexpected failure, and the registration of the public node as peer.
    std::chrono::milliseconds node_check_delay{3000};
    std::chrono::milliseconds node_check_retry{5000};
    std::chrono::milliseconds add_peer_delay{5000};
    client::MinerTimings miner_timings{};
};

class VRAXApp : public QObject {
    Q_OBJECT

public:
    // Builds the whole window and starts the uptime and status timers; makes
    // no network request. REQUIRES: a QApplication exists; data_dir exists.
    // Throws what the ledger's constructor throws when the app loads its own.
    explicit VRAXApp(AppOptions options = {});
    // Stops mining and the local node. The ledger's searches end for good
    // (Blockchain::stop_searches), as a closing program's should.
    ~VRAXApp() override;
    VRAXApp(const VRAXApp&) = delete;
    VRAXApp& operator=(const VRAXApp&) = delete;

    // Shows the window and runs the event loop until it is closed.
    int run();

    // The application log: "[HH:MM:SS] msg" on standard output (flushed at
    // once) and the same message in the activity log.
    void log(const QString& msg);
    // Appends the message to the activity log from any thread, in posting
    // order, by posting to the GUI thread; never waits for it.
    void add_mining_log(const QString& msg);

    // The two periodic timers; each re-arms itself.
    void update_uptime();
    void update_status();

    // Dashboard. refresh_dashboard sets the header status too; with a wallet
    // open it asks the balance (5 s) and the chain (5 s), otherwise nothing.
    void refresh_dashboard();
    // Opens node_url + "/explorer" in the browser and logs it.
    void open_explorer();

    // Wallet. Each button's handler: prompts and message boxes go through the
    // Prompter; refusals change neither the wallet file nor the open wallet.
    void copy_address();
    void create_wallet();
    void load_wallet();
    void import_private_key();
    void export_private_key();
    // "{balance} VRAX", "(error)" or "(no wallet)" in wallet_balance (5 s).
    void refresh_balance();
    // Checks the entries, signs a payment and posts it to node_url (10 s).
    void send_coins();
    // A payment link from the command line or another vrax-wallet: fills
    // Recipient and Amount (emptied when the link names none), logs the
    // link's label and message, and brings the Wallet tab to the front;
    // sends nothing. A refused link gets an error box "Invalid payment link:
    // {reason}" and fills nothing.
    void open_payment_link(const std::string& link);
    // Shows the main window in front of the others (unminimised, active).
    void bring_to_front();

    // Transactions: replaces tx_list with the open wallet's history read
    // from node_url (10 s), or with the reason there is none.
    void refresh_transactions();

    // Mining: starts a run for the open wallet (a warning box without one),
    // or stops the run, waiting at most the miner's stop wait.
    void toggle_mining();
    // Handles one miner event on the GUI thread: "block_mined" refreshes the
    // balance, the Dashboard and the history; "stats" updates the statistics.
    void miner_callback(const std::string& event, const std::optional<client::MiningStats>& data);

    // Settings: makes the entry's URL the node once it answers /api/chain
    // with 200 (5 s); otherwise only the status texts change.
    void test_connection();
    // The switch's handler: start_local_node when it is on, else stop_local_node.
    void toggle_local_node();
    // Syncs the chain from the public node, starts the node thread and arms
    // the readiness check and the peer registration.
    void start_local_node();
    // Downloads the public node's chain (15 s), checks every block and puts
    // it in place of the ledger's chain; false, with the reason logged, when
    // anything fails or the chain does not pass (the ledger is unchanged).
    bool sync_chain();
    // Marks the local node stopped; its server keeps serving until the
    // process ends.
    void stop_local_node();
    // Looks for the local node on the two ports (2 s each) and switches
    // node_url to the first that answers.
    void _check_node_ready();
    // Registers the public node as the local node's peer (5 s).
    void _add_public_peer();

    // For tests and the entry point.
    QMainWindow& root() { return root_; }
    client::VRAX_Miner& miner() { return miner_; }
    // The wallet record in memory (`wallet_data`).
    const json::Value& wallet_data() const { return wallet_.record(); }
    const std::filesystem::path& wallet_file() const { return wallet_.wallet_file(); }
    const std::string& node_url() const { return node_url_; }
    void set_node_url(std::string url) { node_url_ = std::move(url); }
    const std::string& public_node_url() const { return public_node_url_; }
    bool local_node_active() const { return local_node_active_; }
    int local_node_port() const { return local_node_port_; }
    ledger::Blockchain& ledger() { return *bc_; }
    node::NodeApp& routes() { return *routes_; }

private:
    void build_ui();
    void build_dashboard(QWidget* tab);
    void build_wallet(QWidget* tab);
    void build_mining(QWidget* tab);
    void build_transactions(QWidget* tab);
    void build_settings(QWidget* tab);
    QWidget* tab(const QString& caption) const;

    void _append_mining_log(const QString& msg);
    void _update_wallet_display(const QString& addr);
    // The QR code of addr's payment link in recv_qr_.
    void show_receive_code(const QString& addr);
    void _copy_to_clipboard(const QString& text);
    // What every successful create, load and import does after it.
    void after_wallet_opened();
    void show_logo_or_text(QWidget* header);
    // A non-modal top-level window over root, deleted when closed.
    QWidget* popup(const QString& title, int width, int height);

    Prompter& prompter() { return *prompter_; }

    // The body of the node thread: probes the first port, serves on it or on
    // the second until the app ends; a failure is reported through the GUI
    // thread's event queue.
    void _run_node();
    // Runs fn on the GUI thread at its event loop's next turn, in posting
    // order; safe from any thread.
    template <class Fn>
    void post(Fn fn);
    // GUI thread: runs the oldest call that post() queued.
    void run_posted();
    void stop_node_thread();

    QMainWindow root_;
    std::filesystem::path data_dir_;
    std::filesystem::path work_dir_;
    std::unique_ptr<Prompter> own_prompter_;
    Prompter* prompter_ = nullptr;
    client::VRAX_Miner miner_;
    client::WalletService wallet_;
    std::string node_url_;
    std::string public_node_url_;  // PUBLIC_NODE_URL
    bool local_node_active_ = false;
    int local_node_port_ = 8080;
    // The two ports the node thread may serve on; constant after construction.
    const int first_node_port_;
    const int fallback_node_port_;
    const std::chrono::milliseconds node_check_delay_;
    const std::chrono::milliseconds node_check_retry_;
    const std::chrono::milliseconds add_peer_delay_;

    // The ledger and routes: the caller's, or these.
    std::unique_ptr<ledger::Blockchain> own_bc_;
    std::unique_ptr<node::Peers> own_peers_;
    std::unique_ptr<node::NodeApp> own_routes_;
    ledger::Blockchain* bc_ = nullptr;
    node::NodeApp* routes_ = nullptr;

    // The node thread: set by start_local_node, joined by the destructor (or
    // by the next start once it has ended). node_alive_ is cleared by the
    // thread as it ends.
    std::mutex posted_mutex_;  // guards posted_
    std::deque<std::function<void()>> posted_;

    std::thread node_thread_;
    std::atomic<bool> node_alive_{false};
    std::mutex node_stop_mutex_;  // guards node_stop_requested_
    std::condition_variable node_stop_cv_;
    bool node_stop_requested_ = false;

    // Widgets, owned by root_ through Qt's parent ownership.
    QWidget* main_ = nullptr;
    QLabel* status_label_ = nullptr;
    QTabWidget* tab_view_ = nullptr;
    // Dashboard
    QLabel* logo_label_ = nullptr;
    std::optional<QImage> logo_img_;
    QLabel* dash_status_ = nullptr;
    QLabel* dash_blocks_ = nullptr;
    QLabel* dash_balance_ = nullptr;
    QLabel* dash_peers_ = nullptr;
    QFrame* reminder_frame_ = nullptr;
    QLabel* reminder_label_ = nullptr;
    QLabel* wallet_status_indicator_ = nullptr;
    QLabel* explorer_url_label_ = nullptr;
    // Wallet
    QLineEdit* wallet_addr_entry_ = nullptr;
    QPushButton* copy_btn_ = nullptr;
    QLabel* wallet_balance_ = nullptr;
    QLineEdit* send_recipient_ = nullptr;
    QLineEdit* send_amount_ = nullptr;
    QLabel* recv_addr_ = nullptr;
    QLabel* recv_qr_ = nullptr;  // the open wallet's payment link as a QR code
    // Mining
    QLabel* mine_blocks_ = nullptr;
    QLabel* mine_hashrate_ = nullptr;
    QLabel* mine_uptime_ = nullptr;
    QLabel* mine_last_hash_ = nullptr;
    QPushButton* mine_btn_ = nullptr;
    QPlainTextEdit* mining_log_box_ = nullptr;
    MiningChart* mining_chart_ = nullptr;
    // Transactions
    QPlainTextEdit* tx_list_ = nullptr;
    // Settings
    QLineEdit* node_entry_ = nullptr;
    QLabel* settings_status_ = nullptr;
    ToggleSwitch* local_node_switch_ = nullptr;
    QLabel* local_node_status_ = nullptr;
};

template <class Fn>
void VRAXApp::post(Fn fn) {
    // The call waits in posted_ and a queued run_posted fetches it: queued
    // calls to one receiver run in posting order, and the lock hands the
    // call's own copies over visibly (also to ThreadSanitizer, which cannot
    // see into Qt's event queue).
    {
        std::lock_guard lock(posted_mutex_);
        posted_.emplace_back(std::move(fn));
    }
    QMetaObject::invokeMethod(this, &VRAXApp::run_posted, Qt::QueuedConnection);
}

}  // namespace vrax::app
