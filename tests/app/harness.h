// What the window tests share: an application with its own temporary data
// and working folders, a scripted Prompter that answers prompts and records
// message boxes, and small helpers around the real vrax-node processes the
// tests drive it against.
#pragma once

#include "app/logo.h"
#include "app/prompter.h"
#include "app/vrax_app.h"
#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "client/payment.h"
#include "client/stats_format.h"
#include "client/stub_node.h"
#include "support/node_process.h"
#include "support/temp_dir.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QtTest>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vrax::apptest {

using namespace vrax;
using app::MessageKind;

inline const QString kPass = "twelve chars!";
inline const std::string kOtherKey =
    "00000000000000000000000000000000000000000000000000000000000000a7";

struct Box {
    MessageKind kind;
    QString title;
    QString text;
};

class ScriptedPrompter final : public app::Prompter {
public:
    std::deque<std::optional<QString>> answers;
    QStringList asked;  // titles of the prompts shown
    std::vector<Box> boxes;
    QString clipboard;
    bool clipboard_secret = false;  // the clipboard's text was given as a secret
    QStringList urls;
    std::deque<bool> confirm_answers;  // answers to questions; "no" when empty
    QStringList questions;             // the texts of the questions asked

    std::optional<QString> get_text(const QString& title, const QString&, bool masked) override {
        asked << title;
        if (!masked) {
            asked << "(not masked)";
        }
        if (answers.empty()) {
            return std::nullopt;
        }
        // Swapped out rather than copied: GCC 12 takes a copy of an
        // optional QString here for one that may be uninitialised.
        std::optional<QString> a;
        a.swap(answers.front());
        answers.pop_front();
        return a;
    }
    void message(MessageKind kind, const QString& title, const QString& text) override {
        boxes.push_back({kind, title, text});
    }
    bool confirm(const QString&, const QString& text) override {
        questions << text;
        if (confirm_answers.empty()) {
            return false;
        }
        const bool yes = confirm_answers.front();
        confirm_answers.pop_front();
        return yes;
    }
    void set_clipboard(const QString& text) override {
        clipboard = text;
        clipboard_secret = false;
    }
    void set_secret_clipboard(const QString& text, std::chrono::milliseconds) override {
        clipboard = text;
        clipboard_secret = true;
    }
    void open_url(const QString& url) override { urls << url; }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One application with its own data folder, working folder and prompter.
struct Harness {
    vrax::testing::TempDir dir;
    ScriptedPrompter prompter;
    std::unique_ptr<app::VRAXApp> app;

    // wallet_text: the wallet file's content at start-up; none when empty.
    // tweak: changes to the options before the app is made.
    explicit Harness(const std::string& node_url, const std::filesystem::path& work = {},
                     const std::string& wallet_text = {},
                     const std::function<void(app::AppOptions&)>& tweak = {}) {
        std::filesystem::create_directories(data_dir());
        if (!wallet_text.empty()) {
            std::ofstream(data_dir() / "wallet_gui.json", std::ios::binary) << wallet_text;
        }
        app::AppOptions options;
        options.data_dir = data_dir();
        options.work_dir = work.empty() ? dir.path() : work;
        options.prompter = &prompter;
        options.public_node_url = node_url;
        if (tweak) {
            tweak(options);
        }
        app = std::make_unique<app::VRAXApp>(options);
    }
    std::filesystem::path data_dir() const { return dir / "data"; }

    template <class T>
    T* field(const char* name) {
        T* w = app->root().findChild<T*>(name);
        if (w == nullptr) {
            throw std::runtime_error(std::string("no field ") + name);
        }
        return w;
    }
    QString text(const char* name) {
        if (auto* l = app->root().findChild<QLabel*>(name)) {
            return l->text();
        }
        if (auto* e = app->root().findChild<QLineEdit*>(name)) {
            return e->text();
        }
        if (auto* b = app->root().findChild<QPushButton*>(name)) {
            return b->text();
        }
        return field<QPlainTextEdit>(name)->toPlainText();
    }
    QColor color(const char* name) {
        return field<QWidget>(name)->palette().color(QPalette::WindowText);
    }
    // Serves the window until the work it started is done (results applied),
    // as a person waits for an answer; bounded.
    void idle(std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (app->busy() && std::chrono::steady_clock::now() < give_up) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (app->busy()) {
            throw std::runtime_error("the window is still busy");
        }
        settle();
    }
    // Runs the posted callbacks now waiting in the queue.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    QStringList log_lines() {
        settle();
        return text("mining_log_box").split('\n', Qt::SkipEmptyParts);
    }
    QWidget* popup(const QString& title) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == title) {
                return w;
            }
        }
        return nullptr;
    }
};

// How long the GUI thread leaves a queued call waiting, seen from another
// thread: it posts one call, waits until it has run, pauses 2 ms and posts
// the next. answered() counts the calls that ran.
class GuiProbe {
public:
    explicit GuiProbe(QObject* gui_object) : target_(gui_object) {
        thread_ = std::thread([this] { loop(); });
    }
    ~GuiProbe() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    double longest_ms() const {
        std::lock_guard lock(mutex_);
        return longest_ms_;
    }
    int answered() const {
        std::lock_guard lock(mutex_);
        return answered_count_;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const auto posted = std::chrono::steady_clock::now();
            answered_ = false;
            lock.unlock();
            QMetaObject::invokeMethod(
                target_,
                [this, posted] {
                    const double waited = std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - posted)
                                              .count();
                    {
                        std::lock_guard l(mutex_);
                        longest_ms_ = std::max(longest_ms_, waited);
                        answered_ = true;
                        ++answered_count_;
                    }
                    cv_.notify_all();
                },
                Qt::QueuedConnection);
            lock.lock();
            cv_.wait(lock, [this] { return answered_ || stop_; });
            cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
        }
    }

    QObject* target_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    bool stop_ = false;
    bool answered_ = false;
    int answered_count_ = 0;
    double longest_ms_ = 0;
    std::thread thread_;
};

// Serves the event loop until done() holds; false after the bound.
inline bool serve_until(const std::function<bool()>& done,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The message after the "[HH:MM:SS] " stamp of an activity log line.
inline QString unstamped(const QString& line) {
    static const QRegularExpression stamp("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
    QRegularExpressionMatch m = stamp.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : QString("(no stamp) ") + line;
}

// Whether the activity log holds the message as one of its lines.
inline bool logged(Harness& h, const QString& message) {
    for (const QString& line : h.log_lines()) {
        if (unstamped(line) == message) {
            return true;
        }
    }
    return false;
}

// Captures what the process writes to standard output.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        FILE* f = std::fopen(file_.c_str(), "w");
        ::dup2(fileno(f), 1);
        std::fclose(f);
    }
    // A failed check returns early: the test's own report must reach the console.
    ~StdoutCapture() {
        if (saved_ >= 0) {
            finish();
        }
    }
    std::string finish() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        return read_file(file_);
    }

private:
    vrax::testing::TempDir dir_;
    std::filesystem::path file_ = dir_ / "stdout.txt";
    int saved_ = -1;
};

inline json::Value get_json(testing::NodeProcess& node, const std::string& path) {
    auto r = node.client().Get(path);
    if (!r || r->status != 200) {
        throw std::runtime_error("GET " + path + " failed");
    }
    return json::parse(r->body);
}

inline void mine_for(testing::NodeProcess& node, const std::string& address) {
    auto r =
        node.client().Post("/api/mine", "{\"address\":\"" + address + "\"}", "application/json");
    if (!r || r->status != 200) {
        throw std::runtime_error("mining failed");
    }
}

// Posts a payment signed with `key_hex` straight to the node.
inline void post_payment(testing::NodeProcess& node, const std::string& key_hex,
                         const std::string& to, int amount) {
    const auto key = crypto::PrivateKey::from_hex(key_hex);
    const std::string from = crypto::address_from_vk(key.public_key());
    client::SendRequest request{to, json::Integer(amount)};
    const json::Value tx = client::build_transaction(from, request, 1700000000, key);
    auto r = node.client().Post("/api/transaction", json::to_text(tx, json::Style::Compact),
                                "application/json");
    if (!r || r->status != 200) {
        throw std::runtime_error("payment refused");
    }
}

// The text of a wallet file holding a new key under kPass.
inline std::string stored_wallet_text() {
    client::VRAX_Miner m;
    vrax::testing::TempDir d;
    client::WalletService s(d / "wallet_gui.json");
    if (!s.create(m, kPass.toStdString()).ok()) {
        throw std::runtime_error("cannot create a wallet");
    }
    return read_file(d / "wallet_gui.json");
}

// Appends to the node's chain, as a peer would, a block of difficulty "00"
// paying `address`; the node's own mining then starts from that cheap
// difficulty, so that tests do not wait on proof of work on a busy machine.
inline void post_easy_block(testing::NodeProcess& node, const std::string& address) {
    const json::Array chain = get_json(node, "/api/chain").as_array();
    const json::Value& tip = chain.back();
    json::Object coinbase;
    coinbase.append_unique("sender", std::string("coinbase"));
    coinbase.append_unique("recipient", address);
    coinbase.append_unique("amount", json::Integer(50));
    coinbase.append_unique("timestamp", json::Integer(static_cast<std::int64_t>(::time(nullptr))));
    json::Object block;
    block.append_unique("index", json::Integer(static_cast<std::int64_t>(chain.size())));
    block.append_unique("timestamp", json::Integer(static_cast<std::int64_t>(::time(nullptr))));
    block.append_unique("transactions", json::Value(json::Array{json::Value(std::move(coinbase))}));
    block.append_unique("previous_hash", *tip.as_object().find("hash"));
    block.append_unique("difficulty", std::string("00"));
    block.append_unique("nonce", json::Integer(0));
    json::Value candidate(std::move(block));
    for (std::int64_t nonce = 0;; ++nonce) {
        *candidate.as_object().find("nonce") = json::Integer(nonce);
        const std::string hash = ledger::block_hash(candidate);
        if (hash.starts_with("00")) {
            candidate.as_object().append_unique("hash", hash);
            break;
        }
    }
    auto r = node.client().Post("/api/block", json::to_text(candidate, json::Style::Compact),
                                "application/json");
    if (!r || r->status != 200) {
        throw std::runtime_error("easy block refused: " + (r ? r->body : std::string("no answer")));
    }
}

inline std::optional<QString> answer(const QString& a) {
    return a == "<cancel>" ? std::nullopt : std::optional<QString>(a);
}

}  // namespace vrax::apptest
