// `VRAXApp`: the desktop program's window. It owns the one miner client, the
// wallet record (through the wallet service) and the main window with its
// five tabs; each tab's widgets and handlers live in their own source file.
//
// Thread-safety: everything runs on the GUI thread except add_mining_log,
// which any thread may call; it posts the line to the GUI thread's event
// queue and returns at once. No handler waits: every network request, key
// derivation and the chain's download run on worker threads
// (run_in_background), and their results come back to the GUI thread as
// queued calls, which apply them. A handler whose work is running shows it
// (its button disabled, a busy cursor; a progress bar for long work) and is
// not started twice; a periodic refresh still in flight skips its next turn.
#pragma once

#include "app/background.h"
#include "app/prompter.h"
#include "client/vrax_miner.h"
#include "client/wallet_service.h"
#include "net/http_client.h"

#include <QColor>
#include <QImage>
#include <QMainWindow>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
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
    // After a start of the local node: the readiness check and the
    // registration of the public node as peer.
    std::chrono::milliseconds node_check_delay{3000};
    std::chrono::milliseconds add_peer_delay{5000};
    client::MinerTimings miner_timings{};
    // How long an exported private key stays on the clipboard.
    std::chrono::milliseconds secret_clipboard_time{30000};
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

    // Whether work this window started is still under way: a request, a key
    // derivation, the sync, or a refresh waiting for its turn. For tests and
    // the benchmark, which wait for results as a person would.
    bool busy() const;

    // Dashboard. refresh_dashboard sets the header status too; with a wallet
    // open it asks the balance (5 s), then the chain (5 s), otherwise nothing.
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
    // Checks the entries and the recipient (an address), signs a payment and
    // posts it to node_url (10 s). Send stays disabled while the payment is
    // on its way; the form is emptied once the node took it. An answer lost
    // (time limit, broken connection) says the payment may have arrived and
    // names the history entry to look for.
    void send_coins();
    // A payment link from the command line or another vrax-wallet: fills
    // Recipient and Amount (emptied when the link names none), logs the
    // link's label and message, and brings the Wallet tab to the front;
    // sends nothing. When the form holds other values than the link's, the
    // user is asked first (the link's full address and amount shown); a "no"
    // fills nothing. A refused link gets an error box "Invalid payment link:
    // {reason}" and fills nothing.
    void open_payment_link(const std::string& link);
    // Shows the main window in front of the others (unminimised, active).
    void bring_to_front();

    // Transactions: replaces tx_list with the open wallet's history read
    // from node_url (10 s), or with the reason there is none.
    void refresh_transactions();

    // Mining: starts a run for the open wallet (a warning box without one),
    // or stops the run; the wait for its thread (at most the miner's stop
    // wait) runs on a worker, and the button is disabled until it is over.
    void toggle_mining();
    // Handles one miner event on the GUI thread: "block_mined" refreshes the
    // balance, the Dashboard and the history; "stats" updates the statistics.
    void miner_callback(const std::string& event, const std::optional<client::MiningStats>& data);

    // Settings: makes the entry's URL the node once it answers /api/chain
    // with 200 (5 s); otherwise only the status texts change.
    void test_connection();
    // The switch's handler: start_local_node when it is on, else stop_local_node.
    void toggle_local_node();
    // Syncs the chain from the public node, then starts the node thread and
    // arms the readiness check and the peer registration.
    void start_local_node();
    // Downloads the public node's chain (15 s) on a worker, checks every
    // block and puts it in place of the ledger's chain, showing the blocks
    // received in a progress bar that can cancel it; then calls done with
    // true, or false with the reason logged when anything failed or the chain
    // did not pass (the ledger is then unchanged).
    void sync_chain(std::function<void(bool)> done);
    // Stops the local node's server (its node thread ends); "⏹ Stopped"
    // once it no longer serves, and the window's node goes back to the
    // public node if it was the local one.
    void stop_local_node();
    // Asks the port the local node's server took (2 s) and switches
    // node_url to it once it answers.
    void _check_node_ready();
    // Registers the public node as the local node's peer (5 s).
    void _add_public_peer();
    // Ends the chain's download in progress; the node then starts on the
    // chain the ledger has.
    void cancel_sync();

    // For tests and the entry point.
    QMainWindow& root() { return root_; }
    client::VRAX_Miner& miner() { return *miner_; }
    // The wallet record in memory (`wallet_data`).
    const json::Value& wallet_data() const { return wallet_.record(); }
    // The node's measured search rate (tries per second) as last read, if any.
    std::optional<double> measured_rate() const { return measured_rate_; }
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

    // A refresh that runs at most once at a time: asked while it runs, it
    // runs again once after; `then` calls run once the result that follows
    // the request is applied, in the order asked.
    struct Refresh {
        bool running = false;
        bool again = false;
        std::vector<std::function<void()>> then;       // after the current run
        std::vector<std::function<void()>> then_next;  // after the run asked again
    };
    void schedule(Refresh& job, void (VRAXApp::*start)(), std::function<void()> then);
    // The current run's result is applied: starts the run asked again, if
    // any, then calls the current run's `then`.
    void finished(Refresh& job, void (VRAXApp::*start)());
    void refresh_balance_then(std::function<void()> then);
    void refresh_dashboard_then(std::function<void()> then);
    void refresh_transactions_then(std::function<void()> then);
    void start_balance_refresh();
    void start_dashboard_refresh();
    void start_history_refresh();
    void cancel_history();
    // The node's measured search rate, at the miner's node (5 s).
    void refresh_search_rate();
    void show_search_rate(std::optional<double> rate);

    // Runs work() on a worker thread, then apply(result) on the GUI thread
    // unless the app has been destroyed by then. work must not touch the app
    // or its widgets: it gets copies (and the shared miner).
    template <class Work, class Apply>
    void in_background(Work work, Apply apply);
    // Disables the widget and shows a busy cursor over it while its work runs.
    static void set_busy(QWidget* widget, bool busy);
    void set_wallet_busy(bool busy);
    // Shows a bar for long work after a short while, unless it ended by then.
    void show_progress_soon(QProgressBar* bar, QPushButton* cancel, const bool* still_running);

    void _append_mining_log(const QString& msg);
    void _update_wallet_display(const QString& addr);
    // The QR code of addr's payment link in recv_qr_.
    void show_receive_code(const QString& addr);
    void _copy_to_clipboard(const QString& text);
    // What every successful create, load and import does after it: the
    // miner's node, then the balance, the Dashboard and the history, one
    // after the other; then `then`.
    void after_wallet_opened(std::function<void()> then = {});
    // Shows the newly held wallet (create, import).
    void show_new_wallet(const client::OpenedWallet& opened, const QString& log_line,
                         bool log_first);
    // Fills the Send form from a link (open_payment_link, after any question).
    void fill_send_form(const QString& recipient, const QString& amount);
    // The end of a send: Send enabled again.
    void send_done();
    // The success pop-up of a send.
    void show_sent(const QString& amount, const QString& recipient);
    // The pop-up that shows an exported private key.
    void show_private_key(const crypto::SecureString& key);
    void show_logo_or_text(QWidget* header);
    // A non-modal top-level window over root, deleted when closed.
    QWidget* popup(const QString& title, int width, int height);

    Prompter& prompter() { return *prompter_; }

    // The body of the node thread: serves on the first port, or on the
    // second when the first cannot be bound, until stop_node_thread; the
    // port taken, a failure and the server's end are posted to the GUI thread.
    void _run_node(std::uint64_t run);
    // The rest of start_local_node, once the sync is over.
    void start_node_thread();
    // The local node's server has stopped (switched off) or never started.
    void node_thread_ended(std::uint64_t run, bool stopped_by_switch);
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
    // Shared with the workers that ask its balance or open a wallet into it,
    // so that a worker still running when the app goes never finds it freed.
    std::shared_ptr<client::VRAX_Miner> miner_;
    // Touched only on the GUI thread; workers get copies, and a copy that
    // holds a newly saved wallet replaces it when the work is applied.
    client::WalletService wallet_;
    std::string node_url_;
    std::string public_node_url_;  // PUBLIC_NODE_URL
    bool local_node_active_ = false;
    int local_node_port_ = 8080;
    // The two ports the node thread may serve on; constant after construction.
    const int first_node_port_;
    const int fallback_node_port_;
    const std::chrono::milliseconds node_check_delay_;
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

    // The way back from workers: cleared by the destructor, after which
    // their results are dropped. Lock order: gate mutex before posted_mutex_.
    struct Gate {
        std::mutex mutex;  // guards app
        VRAXApp* app = nullptr;
    };
    std::shared_ptr<Gate> gate_;
    // post() through the gate: dropped once the app is gone. Any thread.
    static void post_through(const std::shared_ptr<Gate>& gate, std::function<void()> fn);
    int tasks_running_ = 0;  // in_background calls whose result is not applied yet

    Refresh balance_job_;
    Refresh dashboard_job_;
    Refresh history_job_;
    std::uint64_t history_generation_ = 0;  // a cancelled history's result is dropped
    bool history_running_ = false;
    bool wallet_busy_ = false;  // a create, load, import or export runs
    bool sending_ = false;      // a payment is on its way
    bool testing_ = false;      // a connection test runs
    bool rate_busy_ = false;    // the search rate is being read
    bool mining_stopping_ = false;  // a stopped run's thread is being waited for
    bool checking_node_ = false;
    std::optional<double> measured_rate_;

    // The sync's progress, written by its worker, shown by a timer.
    struct SyncProgress {
        std::atomic<std::size_t> blocks{0};
        std::atomic<std::size_t> total{0};  // 0: not known
        std::atomic<bool> cancel{false};
        net::RequestCanceller canceller;
        std::mutex mutex;  // guards ended
        std::condition_variable cv;
        bool ended = false;  // the worker is done with the ledger
    };
    std::shared_ptr<SyncProgress> sync_progress_;
    bool syncing_ = false;
    const std::chrono::milliseconds secret_clipboard_time_;

    std::thread node_thread_;
    std::atomic<bool> node_alive_{false};
    std::atomic<int> served_port_{0};  // the port the local node's server took; 0: none
    std::uint64_t node_run_ = 0;       // bumped by every start and stop of the local node
    bool node_stopping_ = false;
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
    QPushButton* send_btn_ = nullptr;
    QPushButton* refresh_balance_btn_ = nullptr;
    QWidget* wallet_buttons_ = nullptr;  // create, load, import, export
    // Mining
    QLabel* mine_blocks_ = nullptr;
    QLabel* mine_hashrate_ = nullptr;
    QLabel* mine_search_rate_caption_ = nullptr;
    QLabel* mine_search_rate_ = nullptr;  // the node's measured rate; hidden without one
    QLabel* mine_uptime_ = nullptr;
    QLabel* mine_last_hash_ = nullptr;
    QPushButton* mine_btn_ = nullptr;
    QPlainTextEdit* mining_log_box_ = nullptr;
    MiningChart* mining_chart_ = nullptr;
    QPushButton* refresh_status_btn_ = nullptr;
    // Transactions
    QPlainTextEdit* tx_list_ = nullptr;
    QPushButton* refresh_tx_btn_ = nullptr;
    QProgressBar* history_progress_ = nullptr;
    QPushButton* history_cancel_ = nullptr;
    // Settings
    QLineEdit* node_entry_ = nullptr;
    QLabel* settings_status_ = nullptr;
    ToggleSwitch* local_node_switch_ = nullptr;
    QLabel* local_node_status_ = nullptr;
    QPushButton* test_btn_ = nullptr;
    QProgressBar* sync_progress_bar_ = nullptr;
    QPushButton* sync_cancel_ = nullptr;
};

template <class Fn>
void VRAXApp::post(Fn fn) {
    // The call waits in posted_ and a queued run_posted fetches it: queued
    // calls to one receiver run in posting order, and the lock hands the
    // call's own copies over visibly (also to ThreadSanitizer, which cannot
    // see into Qt's event queue). The event is posted under the lock too, so
    // that threads posting at once are ordered where ThreadSanitizer sees it;
    // Qt never calls back into run_posted while it posts.
    std::lock_guard lock(posted_mutex_);
    posted_.emplace_back(std::move(fn));
    QMetaObject::invokeMethod(this, &VRAXApp::run_posted, Qt::QueuedConnection);
}

template <class Work, class Apply>
void VRAXApp::in_background(Work work, Apply apply) {
    ++tasks_running_;
    run_in_background([gate = gate_, work = std::move(work), apply = std::move(apply)]() mutable {
        using Result = decltype(work());
        auto result = std::make_shared<Result>(work());
        std::lock_guard lock(gate->mutex);
        if (gate->app == nullptr) {
            return;  // the app is gone; so is every use of the result
        }
        VRAXApp* app = gate->app;
        app->post([app, apply = std::move(apply), result]() mutable {
            --app->tasks_running_;
            apply(std::move(*result));
        });
    });
}

}  // namespace vrax::app
