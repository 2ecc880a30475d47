// The Settings tab: the node the application talks to, and the local node
// that serves this process's ledger on 127.0.0.1.
#include "app/appearance.h"
#include "app/toggle_switch.h"
#include "app/vrax_app.h"
#include "json/writer.h"
#include "ledger/blockchain.h"
#include "client/http_client.h"
#include "node/chain_sync.h"
#include "node/server.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <typeinfo>

namespace vrax::app {
namespace {

using namespace std::chrono_literals;

constexpr auto TEST_CONNECTION_TIME_LIMIT = 5s;
constexpr auto SYNC_TIME_LIMIT = 15s;
constexpr auto NODE_CHECK_TIME_LIMIT = 2s;
constexpr auto ADD_PEER_TIME_LIMIT = 5s;
constexpr int PORT_PROBE_TIME_LIMIT_MS = 2000;
const QColor WAITING{"#ffaa00"};

// Whether something accepts TCP connections on 127.0.0.1:port; the
// connection is closed at once. A listener that does not complete the
// handshake within the bound (its queue full) counts as taken.
bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!taken && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, PORT_PROBE_TIME_LIMIT_MS);
        int error = 0;
        socklen_t length = sizeof error;
        taken = ready == 0 ||
                (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                 error == 0);
    }
    ::close(fd);
    return taken;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

void VRAXApp::build_settings(QWidget* page) {
    auto* layout = new QVBoxLayout(page);

    auto* heading = new QLabel("Node Connection", page);
    heading->setFont(sized_font(16, true));
    heading->setContentsMargins(0, 5, 0, 5);
    layout->addWidget(heading, 0, Qt::AlignLeft);

    auto* url_label = new QLabel("Node URL:", page);
    url_label->setContentsMargins(5, 0, 5, 0);
    layout->addWidget(url_label, 0, Qt::AlignLeft);
    node_entry_ = new QLineEdit(q(node_url_), page);
    name_field(node_entry_, "node_entry");
    node_entry_->setFixedWidth(400);
    url_label->setBuddy(node_entry_);
    layout->addWidget(node_entry_, 0, Qt::AlignLeft);

    auto* test_btn = new QPushButton("Test Connection", page);
    test_btn->setFixedWidth(120);
    connect(test_btn, &QPushButton::clicked, this, &VRAXApp::test_connection);
    layout->addWidget(test_btn, 0, Qt::AlignLeft);

    settings_status_ = new QLabel(QString::fromUtf8("⚪ Not tested"), page);
    name_field(settings_status_, "settings_status");
    set_text_color(settings_status_, QColor("gray"));
    settings_status_->setContentsMargins(5, 0, 5, 0);
    layout->addWidget(settings_status_, 0, Qt::AlignLeft);

    auto* local = new QFrame(page);
    auto* local_layout = new QVBoxLayout(local);
    local_layout->setContentsMargins(0, 10, 0, 10);
    auto* local_heading = new QLabel("Local Node", local);
    local_heading->setFont(sized_font(0, true));
    local_heading->setContentsMargins(5, 0, 5, 0);
    local_layout->addWidget(local_heading, 0, Qt::AlignLeft);
    local_node_switch_ = new ToggleSwitch("Run Local Node", local);
    name_field(local_node_switch_, "local_node_switch");
    // toggled, not clicked: the toggle action of assistive tools flips the
    // button without a click. Nothing else in the program moves the switch.
    connect(local_node_switch_, &QAbstractButton::toggled, this, &VRAXApp::toggle_local_node);
    local_layout->addWidget(local_node_switch_, 0, Qt::AlignLeft);
    local_node_status_ = new QLabel(QString::fromUtf8("⚪ Inactive"), local);
    name_field(local_node_status_, "local_node_status");
    set_text_color(local_node_status_, QColor("gray"));
    local_node_status_->setContentsMargins(5, 0, 5, 0);
    local_layout->addWidget(local_node_status_, 0, Qt::AlignLeft);
    layout->addWidget(local);
    layout->addStretch(1);
}

void VRAXApp::test_connection() {
    const std::string url = node_entry_->text().toStdString();
    const client::HttpOutcome out = client::http_get(url, "/api/chain", TEST_CONNECTION_TIME_LIMIT,
                                                   nullptr, net::kMaxChainAnswerBytes);
    if (out.answer && out.answer->status == 200) {
        node_url_ = url;
        miner_.set_node(url);
        show_text(status_label_, QString::fromUtf8("🟢 Connected"), QColor("green"));
        show_text(settings_status_, QString::fromUtf8("✅ Connected"), QColor("green"));
        refresh_dashboard();
        return;
    }
    show_text(status_label_, QString::fromUtf8("🔴 Disconnected"), QColor("red"));
    show_text(settings_status_, QString::fromUtf8("❌ Failed to connect"), QColor("red"));
}

void VRAXApp::toggle_local_node() {
    if (local_node_switch_->isChecked()) {
        show_text(local_node_status_, QString::fromUtf8("⏳ Starting..."), WAITING);
        start_local_node();
    } else {
        show_text(local_node_status_, QString::fromUtf8("⏹ Stopped"), QColor("gray"));
        stop_local_node();
    }
}

void VRAXApp::start_local_node() {
    if (node_thread_.joinable()) {
        if (node_alive_) {
            log(QString::fromUtf8("⚠️ Node already running."));
            return;
        }
        node_thread_.join();  // the thread of a start that failed has ended
    }
    log(QString::fromUtf8("🚀 Starting local node..."));
    show_text(local_node_status_, QString::fromUtf8("⏳ Syncing chain..."), WAITING);
    if (!sync_chain()) {
        log(QString::fromUtf8("❌ Failed to sync chain – local node may be out of date."));
        show_text(local_node_status_, QString::fromUtf8("⚠️ Sync failed"), QColor("orange"));
    }
    show_text(local_node_status_, QString::fromUtf8("⏳ Starting node..."), WAITING);
    node_alive_ = true;
    node_thread_ = std::thread([this] { _run_node(); });
    QTimer::singleShot(node_check_delay_, this, &VRAXApp::_check_node_ready);
    QTimer::singleShot(add_peer_delay_, this, &VRAXApp::_add_public_peer);
}

bool VRAXApp::sync_chain() {
    log(q("📥 Downloading chain from " + public_node_url_ + "..."));
    node::SyncOptions options;
    options.timeout = SYNC_TIME_LIMIT;
    const node::SyncResult result = node::sync_chain_from(*bc_, public_node_url_, options);
    for (const std::string& warning : result.warnings) {
        log(q(warning));
    }
    switch (result.outcome) {
        case node::SyncResult::Outcome::adopted:
            log(QString("✅ Synced %1 blocks from public node.").arg(result.blocks));
            refresh_dashboard();
            refresh_balance();
            return true;
        case node::SyncResult::Outcome::http_error:
            log(QString::fromUtf8("❌ Failed to sync – public node returned error."));
            return false;
        case node::SyncResult::Outcome::kept:
        case node::SyncResult::Outcome::failed:
            break;
    }
    log(q("❌ Sync error: " + result.error));
    return false;
}

void VRAXApp::_run_node() {
    // Only constants of the app and post() are touched here; everything shown
    // goes to the GUI thread with its own copy of the text.
    int port = first_node_port_;
    std::string stage = "probing 127.0.0.1:" + std::to_string(port);
    try {
        if (port_accepts(port)) {
            post([this, port, next = fallback_node_port_] {
                log(QString::fromUtf8("⚠️ Port %1 is busy, trying %2...").arg(port).arg(next));
            });
            port = fallback_node_port_;
        } else {
            post([this, port] {
                log(QString::fromUtf8("📡 Starting node on port %1...").arg(port));
            });
        }
        stage = "starting the server on 127.0.0.1:" + std::to_string(port);
        node::NodeServer server(*routes_);
        server.start("127.0.0.1", port);
        // The local node keeps up with its peers as any node does.
        routes_->start_catch_up();
        stage = "serving on 127.0.0.1:" + std::to_string(port);
        std::unique_lock lock(node_stop_mutex_);
        node_stop_cv_.wait(lock, [this] { return node_stop_requested_; });
        lock.unlock();
        routes_->stop_network();
        server.stop();
    } catch (const std::exception& e) {
        const std::string message = std::string("❌ Node error: ") + e.what();
        std::printf("%s\n", message.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "Local node failed:\n  in VRAXApp::_run_node, %s\n  %s: %s\n",
                     stage.c_str(), typeid(e).name(), e.what());
        std::fflush(stderr);
        post([this, text = q(message)] {
            log(text);
            show_text(local_node_status_, QString::fromUtf8("❌ Failed"), QColor("red"));
        });
    }
    node_alive_ = false;
}

void VRAXApp::stop_node_thread() {
    {
        std::lock_guard lock(node_stop_mutex_);
        node_stop_requested_ = true;
    }
    node_stop_cv_.notify_all();
    if (node_thread_.joinable()) {
        node_thread_.join();
    }
}

void VRAXApp::_check_node_ready() {
    try {
        for (const int port : {first_node_port_, fallback_node_port_}) {
            const std::string url = "http://localhost:" + std::to_string(port);
            const client::HttpOutcome out = client::http_get(url, "/api/chain", NODE_CHECK_TIME_LIMIT,
                                                           nullptr, net::kMaxChainAnswerBytes);
            if (!out.answer || out.answer->status != 200) {
                continue;
            }
            local_node_port_ = port;
            log(QString("✅ Local node is ready on port %1.").arg(port));
            local_node_active_ = true;
            show_text(local_node_status_, QString::fromUtf8("🟢 Running"), QColor("green"));
            node_url_ = url;
            node_entry_->setText(q(node_url_));
            show_text(status_label_, QString::fromUtf8("🟢 Connected (local :%1)").arg(port),
                      QColor("green"));
            refresh_dashboard();
            return;
        }
        log(QString::fromUtf8("⚠️ Node started but not responding on any port."));
        show_text(local_node_status_, QString::fromUtf8("⚠️ Not responding"), QColor("orange"));
    } catch (const std::exception& e) {
        log(q(std::string("⚠️ Node check error: ") + e.what()));
        QTimer::singleShot(node_check_retry_, this, &VRAXApp::_check_node_ready);
    }
}

void VRAXApp::_add_public_peer() {
    const std::string url = "http://localhost:" + std::to_string(local_node_port_);
    json::Object body;
    body.append_unique("url", public_node_url_);
    const client::HttpOutcome out = client::http_post_json(
        url, "/api/peers/add", json::to_text(json::Value(std::move(body)), json::Style::Compact),
        ADD_PEER_TIME_LIMIT);
    if (!out.answer) {
        log(q("⚠️ Error adding public peer: " + net::describe_failure(url, out)));
    } else if (out.answer->status == 200) {
        log(q("✅ Public node added as peer: " + public_node_url_));
    } else {
        log(q("⚠️ Could not add public peer: " + out.answer->body));
    }
}

void VRAXApp::stop_local_node() {
    log(QString::fromUtf8("⏹ Local node stopped (restart app to fully stop)."));
    local_node_active_ = false;
    show_text(local_node_status_, QString::fromUtf8("⏹ Stopped"), QColor("gray"));
}

}  // namespace vrax::app
