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
#include "miner/vrax_miner.h"
#include "miner/wallet_service.h"

#include <QImage>
#include <QMainWindow>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace vrax::app {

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
};

class VRAXApp : public QObject {
    Q_OBJECT

public:
    // Builds the whole window and starts the uptime and status timers; makes
    // no network request. REQUIRES: a QApplication exists; data_dir exists.
    explicit VRAXApp(AppOptions options = {});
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

    // Transactions: replaces tx_list with the open wallet's history read
    // from node_url (10 s), or with the reason there is none.
    void refresh_transactions();

    // For tests and the entry point.
    QMainWindow& root() { return root_; }
    miner::VRAX_Miner& miner() { return miner_; }
    // The wallet record in memory (`wallet_data`).
    const json::Value& wallet_data() const { return wallet_.record(); }
    const std::filesystem::path& wallet_file() const { return wallet_.wallet_file(); }
    const std::string& node_url() const { return node_url_; }
    void set_node_url(std::string url) { node_url_ = std::move(url); }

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
    void _copy_to_clipboard(const QString& text);
    // What every successful create, load and import does after it.
    void after_wallet_opened();
    void show_logo_or_text(QWidget* header);
    // A non-modal top-level window over root, deleted when closed.
    QWidget* popup(const QString& title, int width, int height);

    Prompter& prompter() { return *prompter_; }

    QMainWindow root_;
    std::filesystem::path data_dir_;
    std::filesystem::path work_dir_;
    std::unique_ptr<Prompter> own_prompter_;
    Prompter* prompter_ = nullptr;
    miner::VRAX_Miner miner_;
    miner::WalletService wallet_;
    std::string node_url_;
    bool local_node_active_ = false;
    int local_node_port_ = 8080;
    int local_node_fallback_port_ = 8081;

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
    // Mining
    QLabel* mine_uptime_ = nullptr;
    QPlainTextEdit* mining_log_box_ = nullptr;
    // Transactions
    QPlainTextEdit* tx_list_ = nullptr;
};

}  // namespace vrax::app
