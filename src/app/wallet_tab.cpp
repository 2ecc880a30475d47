// The Wallet tab: the address with its copy button, create / load / import /
// export through the wallet service, the balance, sending and receiving.
#include "app/appearance.h"
#include "app/qr_code.h"
#include "app/vrax_app.h"
#include "client/history.h"
#include "client/payment.h"
#include "client/payment_link.h"
#include "client/text_util.h"
#include "crypto/secure.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <variant>

namespace vrax::app {
namespace {

// The green "Copied!" look of the copy button lasts this long before the timer in copy_address
// puts the plain text and colour back.
constexpr int COPY_RESET_MS = 1500;
// Counted from the end of the balance refresh that follows an accepted payment, not from the press
// of Send.
constexpr int HISTORY_AFTER_SEND_MS = 5000;
// Screen pixels per module of the receiving QR code: about 150 pixels for a
// link of an address, large enough for a phone's camera at arm's length.
constexpr int QR_MODULE_PIXELS = 4;
const QColor ORANGE("#f7931a");

// Moves a typed secret into wiped-on-free memory and blanks the QString.
crypto::SecureString take_secret(std::optional<QString>& text) {
    // An absent text and an empty one both come out as an empty secret, so callers need only one
    // check for either.
    crypto::SecureString secret;
    if (!text) {
        return secret;
    }
    // The conversion makes a second plain copy of the secret, so this buffer has to be wiped as
    // well as the QString. Its size counts bytes, which can exceed the number of characters typed.
    QByteArray utf8 = text->toUtf8();
    secret.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // A plain memset on a buffer that is about to be freed may be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    // The characters are overwritten before clear() lets go of the buffer. This reaches the real
    // text only while no other QString shares it, because fill() would detach first and blank a
    // fresh copy; don't copy the QString before it gets here.
    text->fill(QChar(0));
    text->clear();
    // Leaves the caller's optional empty, so the blanked text cannot be mistaken for an entry.
    text.reset();
    return secret;
}

// Borrows the characters without copying them, so the SecureString must outlive the view. The
// background jobs see to that by capturing a shared_ptr to the secret.
std::string_view view(const crypto::SecureString& s) {
    return {s.data(), s.size()};
}

// A read-only text box for a private key: no undo history keeps a copy, and
// its text is dropped when the pop-up goes.
class SecretTextBox : public QPlainTextEdit {
public:
    explicit SecretTextBox(QWidget* parent) : QPlainTextEdit(parent) { setUndoRedoEnabled(false); }
    ~SecretTextBox() override { clear(); }
};

// Adds a framed horizontal strip to the given column and returns its layout for the caller to
// fill. The frame is not returned but can be reached as the layout's parentWidget(), which
// build_wallet uses to handle the action buttons as a group.
QHBoxLayout* row(QWidget* page, QVBoxLayout* into, int vertical_padding) {
    auto* frame = new QFrame(page);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, vertical_padding, 0, vertical_padding);
    layout->setSpacing(10);
    into->addWidget(frame);
    return layout;
}

// A width of zero or less leaves the button at its natural size.
QPushButton* button(const QString& text, int width, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (width > 0) {
        b->setFixedWidth(width);
    }
    return b;
}

// A label in front of an entry, which screen readers announce for it.
void label_entry(QLabel* label, QLineEdit* entry) {
    label->setBuddy(entry);
    // The label's text is copied now, so a label renamed later needs this call again.
    entry->setAccessibleName(label->text());
}

}  // namespace

// Builds the tab's widgets once and keeps pointers to those that other methods read or change. It
// has to run before anything that shows an address, a balance or a payment link, since those
// methods use the pointers without a null check. Qt's parent links make the page the owner of the
// widgets.
void VRAXApp::build_wallet(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setAlignment(Qt::AlignTop);

    auto* heading = new QLabel("Wallet Management", page);
    heading->setFont(sized_font(16, true));
    layout->addWidget(heading);

    auto* address_row = row(page, layout, 5);
    auto* address_label = new QLabel("Address:", page);
    address_row->addWidget(address_label);
    // copy_address compares against this exact placeholder to tell that no wallet is open, so
    // change the text in both places.
    wallet_addr_entry_ = new QLineEdit("(not loaded)", page);
    name_field(wallet_addr_entry_, "wallet_addr_entry");
    wallet_addr_entry_->setFixedWidth(300);
    wallet_addr_entry_->setReadOnly(true);
    label_entry(address_label, wallet_addr_entry_);
    address_row->addWidget(wallet_addr_entry_);
    copy_btn_ = button(QString::fromUtf8("📋 Copy"), 60, page);
    name_field(copy_btn_, "copy_btn");
    connect(copy_btn_, &QPushButton::clicked, this, &VRAXApp::copy_address);
    address_row->addWidget(copy_btn_);
    address_row->addStretch(1);

    auto* actions = row(page, layout, 5);
    // This is the frame that row() made around the four buttons. set_wallet_busy acts on it, so a
    // button added to this row is covered without further code.
    wallet_buttons_ = actions->parentWidget();
    wallet_buttons_->setObjectName("wallet_actions");
    // Each handler takes no arguments and returns nothing, which lets one loop connect them all
    // through a member pointer. The object names are set here too, so a new action needs just one
    // more line in the table.
    const struct {
        const char* text;
        int width;
        const char* name;
        void (VRAXApp::*handler)();
    } buttons[] = {
        {"Create Wallet", 100, "create_wallet_btn", &VRAXApp::create_wallet},
        {"Load Wallet", 100, "load_wallet_btn", &VRAXApp::load_wallet},
        {"Import Private Key", 120, "import_key_btn", &VRAXApp::import_private_key},
        {"Export Private Key", 120, "export_key_btn", &VRAXApp::export_private_key},
    };
    for (const auto& b : buttons) {
        auto* w = button(b.text, b.width, page);
        w->setObjectName(b.name);
        connect(w, &QPushButton::clicked, this, b.handler);
        actions->addWidget(w);
    }
    actions->addStretch(1);

    auto* balance_row = row(page, layout, 5);
    balance_row->addWidget(new QLabel("Balance:", page));
    // Stands until the first balance refresh writes a number, "(no wallet)" or "(error)".
    wallet_balance_ = new QLabel("--", page);
    name_field(wallet_balance_, "wallet_balance");
    wallet_balance_->setFont(sized_font(0, true));
    balance_row->addWidget(wallet_balance_);
    refresh_balance_btn_ = button("Refresh", 80, page);
    refresh_balance_btn_->setObjectName("refresh_balance_btn");
    connect(refresh_balance_btn_, &QPushButton::clicked, this, &VRAXApp::refresh_balance);
    balance_row->addWidget(refresh_balance_btn_);
    balance_row->addStretch(1);

    auto* send_frame = new QFrame(page);
    auto* send = new QVBoxLayout(send_frame);
    send->setContentsMargins(5, 10, 5, 10);
    send->setSpacing(2);
    send->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(send_frame);
    auto* send_heading = new QLabel("Send VRAX", send_frame);
    send_heading->setFont(sized_font(0, true));
    send->addWidget(send_heading);
    auto* recipient_label = new QLabel("Recipient:", send_frame);
    send->addWidget(recipient_label);
    send_recipient_ = new QLineEdit(send_frame);
    name_field(send_recipient_, "send_recipient");
    send_recipient_->setFixedWidth(400);
    label_entry(recipient_label, send_recipient_);
    send->addWidget(send_recipient_);
    auto* amount_label = new QLabel("Amount:", send_frame);
    send->addWidget(amount_label);
    send_amount_ = new QLineEdit(send_frame);
    name_field(send_amount_, "send_amount");
    send_amount_->setFixedWidth(150);
    label_entry(amount_label, send_amount_);
    send->addWidget(send_amount_);
    send_btn_ = button("Send", 100, send_frame);
    send_btn_->setObjectName("send_btn");
    connect(send_btn_, &QPushButton::clicked, this, &VRAXApp::send_coins);
    send->addWidget(send_btn_);

    auto* receive_frame = new QFrame(page);
    auto* receive = new QVBoxLayout(receive_frame);
    receive->setContentsMargins(5, 10, 5, 10);
    receive->setSpacing(2);
    receive->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(receive_frame);
    auto* receive_heading = new QLabel("Receive VRAX", receive_frame);
    receive_heading->setFont(sized_font(0, true));
    receive->addWidget(receive_heading);
    receive->addWidget(new QLabel("Your address:", receive_frame));
    recv_addr_ = new QLabel("(no wallet)", receive_frame);
    name_field(recv_addr_, "recv_addr");
    recv_addr_->setFont(sized_font(12));
    recv_addr_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    receive->addWidget(recv_addr_);
    // The payment link of the open wallet's address, for a payer's camera.
    recv_qr_ = new QLabel(receive_frame);
    recv_qr_->setObjectName("recv_qr");
    recv_qr_->setAccessibleName("QR code of your payment link");
    recv_qr_->setContentsMargins(0, 5, 0, 0);
    // Stays hidden until show_receive_code has an image for a real address.
    recv_qr_->hide();
    receive->addWidget(recv_qr_);
    // Takes up the spare height below the last frame, so the sections stay packed at the top when
    // the window grows.
    layout->addStretch(1);
}

// Puts one address into the copy field, the receive label and the QR code together, so the three
// cannot show different wallets. It is called only after the service has reported success; a
// failed create, load or import leaves the old address on display.
void VRAXApp::_update_wallet_display(const QString& addr) {
    wallet_addr_entry_->setReadOnly(false);
    wallet_addr_entry_->clear();
    wallet_addr_entry_->insert(addr);
    wallet_addr_entry_->setReadOnly(true);
    recv_addr_->setText(addr);
    show_receive_code(addr);
}

// Turns the address into a payment link and draws that link as a QR code, with the link's text as
// the description for screen readers.
void VRAXApp::show_receive_code(const QString& addr) {
    const QString link = QString::fromStdString(client::payment_link_for(addr.toStdString()));
    // Whole device pixels per module, also on a scaled screen: the pixmap is
    // drawn 1:1 on device pixels.
    const qreal ratio = recv_qr_->devicePixelRatioF();
    // At a screen ratio of 1.0 a module is 4 pixels wide, at 1.5 it is 6. The lower bound of 1
    // keeps the size usable whatever ratio is reported.
    const int module = std::max(1, qRound(QR_MODULE_PIXELS * ratio));
    const QImage image = qr_code_image(link.toUtf8(), module);
    // No code could be made for this link. The old picture and its description are removed too,
    // because they would still direct payers to the address shown before.
    if (image.isNull()) {
        recv_qr_->clear();
        recv_qr_->setAccessibleDescription(QString());
        recv_qr_->hide();
        return;
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // Uses the ratio that the rounded module size really gives, so a module takes up 4 logical
    // pixels in the layout: 6 / 4 = 1.5, and 6 / 1.5 = 4.
    pixmap.setDevicePixelRatio(static_cast<qreal>(module) / QR_MODULE_PIXELS);
    recv_qr_->setPixmap(pixmap);
    recv_qr_->setAccessibleDescription(link);
    recv_qr_->show();
}

// Copies what the address field shows rather than asking the miner, so the clipboard matches what
// the user sees.
void VRAXApp::copy_address() {
    const QString address = wallet_addr_entry_->text();
    if (address.isEmpty() || address == "(not loaded)") {
        prompter().message(MessageKind::Warning, "Warning", "No wallet loaded to copy.");
        return;
    }
    prompter().set_clipboard(address);
    log(QString::fromUtf8("📋 Address copied to clipboard!"));
    copy_btn_->setText(QString::fromUtf8("✅ Copied!"));
    set_button_color(copy_btn_, QColor("green"));
    // Passing this as the context drops the pending call if the app object is destroyed first; the
    // lambda would otherwise use a dead copy_btn_.
    QTimer::singleShot(COPY_RESET_MS, this, [this] {
        copy_btn_->setText(QString::fromUtf8("📋 Copy"));
        set_button_color(copy_btn_, QColor("gray"));
    });
}

// Brings the rest of the window up to date after a wallet was opened. The refreshes run as a
// chain, balance, then dashboard, then transactions, each started by the one before, and the
// caller's step runs at the end. The node address is set before the first of them.
void VRAXApp::after_wallet_opened(std::function<void()> then) {
    miner_->set_node(node_url_);
    // The lambdas are mutable so that the callback can be moved along the chain; in a const
    // closure std::move would quietly make a copy.
    refresh_balance_then([this, then = std::move(then)]() mutable {
        refresh_dashboard_then([this, then = std::move(then)]() mutable {
            refresh_transactions_then(std::move(then));
        });
    });
}

// Changes the flag and the buttons together. The flag is what the four wallet actions test on
// entry, and their reply handlers clear it before looking at the result, so a failure also leaves
// the actions usable.
void VRAXApp::set_wallet_busy(bool busy) {
    wallet_busy_ = busy;
    set_busy(wallet_buttons_, busy);
}

namespace {

// What a create or import came to on its worker: the service's answer and
// the copy of the service that made it, which holds the saved record.
struct NewWallet {
    client::WalletResult<client::OpenedWallet> result;
    // Replaces wallet_ only when result holds a wallet. After a failure it is dropped, and wallet_
    // keeps the record it had.
    client::WalletService service;
};

// A failed save says what failed (the service names the file and the
// system's reason) and that nothing changed.
QString save_failure(const client::WalletError& error) {
    // The sentence continues directly after the service's message, which therefore should not end
    // in a full stop of its own.
    return QString::fromStdString(error.message +
                                  ". Nothing was changed: the wallet that was open stays open.");
}

}  // namespace

// Shared ending of create and import. The new address is shown at once in both cases; log_first
// only decides whether the log lines come before the refreshes or after the last of them.
void VRAXApp::show_new_wallet(const client::OpenedWallet& opened, const QString& log_line,
                              bool log_first) {
    const QString address = QString::fromStdString(opened.address);
    _update_wallet_display(address);
    // Everything is captured by value because the lambda may run after the refreshes, when the
    // reply that opened refers to is long gone.
    auto log_it = [this, line = log_line + address, backup = opened.backup] {
        log(line);
        if (backup) {
            log(QString::fromUtf8("✅ The previous wallet was kept as ") +
                QString::fromStdString(backup->string()));
        }
    };
    if (log_first) {
        log_it();
        after_wallet_opened();
    } else {
        after_wallet_opened(log_it);
    }
}

// Checks the passphrase here, then lets a worker create the wallet on its own copy of the service.
// wallet_ is replaced only in the reply and only on success, so the worker never changes the
// object that the window is using.
void VRAXApp::create_wallet() {
    if (wallet_busy_) {
        return;
    }
    auto typed = prompter().get_text("Create Wallet", "Enter passphrase (min 12 chars):", true);
    // Copies of the closure share this one secret instead of duplicating it in memory; it is wiped
    // when the last of them goes.
    auto passphrase = std::make_shared<const crypto::SecureString>(take_secret(typed));
    // There is no quiet return for an empty secret here: a prompt that gave no text goes through
    // the same length check as a short passphrase.
    if (!client::passphrase_long_enough(view(*passphrase))) {
        prompter().message(MessageKind::Error, "Error",
                           QString::fromUtf8(client::PASSPHRASE_TOO_SHORT.data(),
                                             client::PASSPHRASE_TOO_SHORT.size()));
        return;
    }
    set_wallet_busy(true);
    // The service hands the key to the miner only once the file holds it, so
    // a failed save leaves key, address and miner as they were.
    in_background(
        [service = wallet_, miner = miner_, passphrase]() mutable {
            // The service must finish before it is moved into the reply in the next step, since
            // the moved object has to carry the record just saved.
            auto created = service.create(*miner, view(*passphrase));
            return NewWallet{std::move(created), std::move(service)};
        },
        [this](NewWallet made) {
            set_wallet_busy(false);
            if (!made.result) {
                // Only a failed save gets the added assurance that the open wallet stays; other
                // failures show the service's message as it is.
                const client::WalletError& e = made.result.error();
                prompter().message(MessageKind::Error, "Error",
                                   e.kind == client::WalletFailure::SaveFailed
                                       ? save_failure(e)
                                       : QString::fromStdString(e.message));
                return;
            }
            // Adopted before the display and the refreshes, so that whatever the user starts next
            // works with the new record.
            wallet_ = std::move(made.service);
            show_new_wallet(made.result.value(), "Wallet created: ", true);
        });
}

// Opens the saved wallet through a copy of the service. Unlike create and import, only the result
// comes back from the worker: wallet_ stays as it is, and the reply needs just the address.
void VRAXApp::load_wallet() {
    if (wallet_busy_) {
        return;
    }
    // Tested before the prompt, so nobody types a passphrase for a wallet that is not there.
    if (!wallet_.file_exists()) {
        prompter().message(
            MessageKind::Information, "Info",
            QString::fromUtf8(client::NO_WALLET_FILE.data(), client::NO_WALLET_FILE.size()));
        return;
    }
    auto typed = prompter().get_text("Load Wallet", "Enter passphrase:", true);
    auto passphrase = std::make_shared<const crypto::SecureString>(take_secret(typed));
    // No text means the user changed their mind, so this ends without a message. The minimum
    // length is not tested here; a passphrase that does not fit is reported by the service.
    if (passphrase->empty()) {
        return;
    }
    set_wallet_busy(true);
    in_background([service = wallet_, miner = miner_,
                   passphrase]() mutable { return service.load(*miner, view(*passphrase)); },
                  [this](client::WalletResult<client::OpenedWallet> loaded) {
                      set_wallet_busy(false);
                      if (!loaded) {
                          prompter().message(MessageKind::Error, "Error",
                                             QString::fromStdString(loaded.error().message));
                          return;
                      }
                      const QString address = QString::fromStdString(loaded.value().address);
                      _update_wallet_display(address);
                      after_wallet_opened([this, address] { log("Wallet loaded: " + address); });
                  });
}

// Asks for the key and then for a new passphrase, and hands both to a worker in the same way as
// create_wallet. The key's format is not checked here; a key that the service refuses comes back
// as an error in the reply.
void VRAXApp::import_private_key() {
    if (wallet_busy_) {
        return;
    }
    auto typed_key = prompter().get_text("Import Private Key", "Enter private key (hex):", true);
    auto key = std::make_shared<const crypto::SecureString>(take_secret(typed_key));
    // Leaves before the second prompt, since a passphrase without a key has no use.
    if (key->empty()) {
        return;
    }
    auto typed_pass = prompter().get_text(
        "Set Passphrase", "Set a new passphrase for this wallet (min 12 chars):", true);
    auto passphrase = std::make_shared<const crypto::SecureString>(take_secret(typed_pass));
    if (!client::passphrase_long_enough(view(*passphrase))) {
        prompter().message(MessageKind::Error, "Error",
                           QString::fromUtf8(client::PASSPHRASE_TOO_SHORT.data(),
                                             client::PASSPHRASE_TOO_SHORT.size()));
        return;
    }
    set_wallet_busy(true);
    in_background(
        [service = wallet_, miner = miner_, key, passphrase]() mutable {
            auto imported = service.import_key(*miner, view(*key), view(*passphrase));
            return NewWallet{std::move(imported), std::move(service)};
        },
        [this](NewWallet made) {
            set_wallet_busy(false);
            if (!made.result) {
                const client::WalletError& e = made.result.error();
                prompter().message(MessageKind::Error, "Error",
                                   e.kind == client::WalletFailure::SaveFailed
                                       ? save_failure(e)
                                       : QString::fromStdString(e.message));
                return;
            }
            wallet_ = std::move(made.service);
            // With false the log line waits until the refreshes are done, whereas create_wallet
            // writes it first.
            show_new_wallet(made.result.value(), "Wallet imported from private key: ", false);
        });
}

// Asks for the passphrase again although the wallet is open, and shows the key that the service
// decrypts with it. The miner's key serves only to tell whether a wallet is loaded.
void VRAXApp::export_private_key() {
    if (wallet_busy_) {
        return;
    }
    if (!miner_->sk()) {
        prompter().message(MessageKind::Warning, "Warning", "No wallet loaded.");
        return;
    }
    auto typed = prompter().get_text("Export Private Key",
                                     "Enter your passphrase to decrypt private key:", true);
    auto passphrase = std::make_shared<const crypto::SecureString>(take_secret(typed));
    if (passphrase->empty()) {
        return;
    }
    set_wallet_busy(true);
    // The result travels inside a shared_ptr, so passing the reply from the worker to the window
    // copies a pointer and not the private key.
    in_background(
        [service = wallet_, passphrase] {
            return std::make_shared<client::WalletResult<crypto::SecureString>>(
                service.export_key(view(*passphrase)));
        },
        [this](std::shared_ptr<client::WalletResult<crypto::SecureString>> exported) {
            set_wallet_busy(false);
            if (!*exported) {
                prompter().message(MessageKind::Error, "Error",
                                   QString::fromStdString(exported->error().message));
                return;
            }
            // The key goes by reference and is held by exported until this call returns;
            // show_private_key must not keep the reference for later.
            show_private_key(exported->value());
        });
}

void VRAXApp::show_private_key(const crypto::SecureString& key) {
    QWidget* window = popup("Private Key", 500, 200);
    window->setObjectName("private_key_popup");
    auto* layout = new QVBoxLayout(window);
    auto* warning =
        new QLabel(QString::fromUtf8("⚠️ NEVER share this private key with anyone!"), window);
    set_text_color(warning, QColor("red"));
    layout->addWidget(warning);
    auto* label = new QLabel("Private Key (hex):", window);
    layout->addWidget(label);
    // The box belongs to the pop-up, so deleting the pop-up runs the destructor that clears the
    // text.
    auto* box = new SecretTextBox(window);
    box->setObjectName("private_key_box");
    box->setAccessibleName(label->text());
    box->setMinimumHeight(80);
    QString hex = QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
    box->setPlainText(hex);
    // The box holds its own text by now, so this working copy can be overwritten without changing
    // what is shown.
    hex.fill(QChar(0));
    box->setReadOnly(true);
    // Has to follow setReadOnly, which sets the interaction flags itself and would undo the
    // keyboard selection.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(box, 1);
    auto* copy = new QPushButton("Copy to Clipboard", window);
    copy->setObjectName("copy_key_btn");
    // The text is read from the box at the click, so the closure holds no further copy of the key.
    // Box and button share one parent window, so the pointer is valid whenever the button can be
    // pressed.
    connect(copy, &QPushButton::clicked, this,
            [this, box] { _copy_to_clipboard(box->toPlainText()); });
    layout->addWidget(copy, 0, Qt::AlignHCenter);
    show_plain_text(window);
    window->show();
}

void VRAXApp::_copy_to_clipboard(const QString& text) {
    // Marked as a secret for clipboard managers, and taken off again after a
    // while unless something else was copied since.
    prompter().set_secret_clipboard(text, secret_clipboard_time_);
    prompter().message(MessageKind::Information, "Copied", "Private key copied to clipboard!");
}

void VRAXApp::refresh_balance() {
    refresh_balance_then({});
}

// Goes through the balance job rather than calling the refresh directly, so that a follow-up step
// can be attached. Code that must see the new balance belongs in then, not after this call, which
// returns before the answer is in.
void VRAXApp::refresh_balance_then(std::function<void()> then) {
    schedule(balance_job_, &VRAXApp::start_balance_refresh, std::move(then));
}

// Both paths through this method end in finished for the same job. Keep that in any new early
// return: the chain in after_wallet_opened and the end of a payment hang on it.
void VRAXApp::start_balance_refresh() {
    if (miner_->address().empty()) {
        wallet_balance_->setText("(no wallet)");
        finished(balance_job_, &VRAXApp::start_balance_refresh);
        return;
    }
    set_busy(refresh_balance_btn_, true);
    // The worker gets its own hold on the miner and does not reach through this. An empty optional
    // is its way of saying that the balance could not be had.
    in_background([miner = miner_] { return miner->get_balance(); },
                  [this](std::optional<json::Integer> balance) {
                      wallet_balance_->setText(
                          balance ? QString::fromStdString(balance->to_string() + " VRAX")
                                  : QString("(error)"));
                      set_busy(refresh_balance_btn_, false);
                      // Comes last, so a step that waited for the refresh finds the new balance on
                      // display and the button free again.
                      finished(balance_job_, &VRAXApp::start_balance_refresh);
                  });
}

// Checks the form, the key and the recipient in that order, builds the transaction here and posts
// it from a worker. The checks change nothing, so each refusal leaves the form as typed. Once
// sending_ is set, both outcomes must lead to send_done.
void VRAXApp::send_coins() {
    if (sending_) {
        return;  // one payment at a time
    }
    // Gives either a refusal to show as text or a parsed request, and the rest of the method uses
    // the request, not the raw fields.
    auto checked = client::check_send_input(send_recipient_->text().toStdString(),
                                           send_amount_->text().toStdString());
    if (const auto* refusal = std::get_if<std::string>(&checked)) {
        prompter().message(MessageKind::Error, "Error", QString::fromStdString(*refusal));
        return;
    }
    const client::SendRequest request = std::get<client::SendRequest>(checked);
    const std::optional<crypto::PrivateKey> sk = miner_->sk();
    if (!sk) {
        prompter().message(MessageKind::Error, "Error", "Wallet not loaded or no private key");
        return;
    }
    // Coins paid to a text that is no address can never be spent again.
    if (const auto refusal = client::refuse_non_address(request.recipient)) {
        prompter().message(MessageKind::Error, "Error", QString::fromStdString(*refusal));
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The key is used here and not captured below, so the worker carries only the finished
    // transaction.
    const json::Value tx = client::build_transaction(miner_->address(), request, now, *sk);
    const QString amount = QString::fromStdString(request.amount.to_string());
    const QString recipient = QString::fromStdString(request.recipient);

    QWidget* pending_window = popup("Sending Transaction", 400, 150);
    pending_window->setObjectName("sending_popup");
    auto* pending_layout = new QVBoxLayout(pending_window);
    auto* submitted =
        new QLabel(QString::fromUtf8("📤 Transaction submitted to mempool"), pending_window);
    submitted->setFont(sized_font(14, true));
    pending_layout->addWidget(submitted);
    // Only this label shortens the recipient, to its first 20 characters; the transaction holds it
    // in full.
    auto* sending =
        new QLabel("Sending " + amount + " VRAX to " + recipient.left(20) + "...", pending_window);
    sending->setWordWrap(true);
    sending->setMaximumWidth(350);
    pending_layout->addWidget(sending);
    auto* waiting =
        new QLabel(QString::fromUtf8("⏳ Waiting for confirmation (mining)..."), pending_window);
    set_text_color(waiting, ORANGE);
    pending_layout->addWidget(waiting);
    show_plain_text(pending_window);
    pending_window->show();
    // The user may close the pop-up while the payment is on its way. The QPointer turns null when
    // the window is deleted, so the reply can test it instead of using a dangling pointer.
    QPointer<QWidget> pending(pending_window);

    sending_ = true;
    set_busy(send_btn_, true);
    in_background(
        [url = node_url_, tx, request] { return client::post_transaction(url, tx, request); },
        [this, pending, amount, recipient](client::SendOutcome outcome) {
            if (!outcome.ok) {
                if (pending) {
                    pending->close();
                }
                QString text = QString::fromStdString(outcome.message);
                if (outcome.maybe_delivered) {
                    // An entry made up from this payment goes through the history's own formatter,
                    // so the user is told to look for the line in the form the history uses.
                    client::HistoryEntry entry;
                    entry.direction = "⬅️ Sent";
                    entry.amount = amount.toStdString();
                    entry.detail = "to " + recipient.toStdString();
                    const std::string lines = client::format_history_entry(entry);
                    const auto first_end = lines.find('\n');
                    // Cuts out the second line of the formatted entry. For "A\nB\nC" first_end is
                    // 1 and the next break is at 3, so this takes 3 - 1 - 1 = 1 character from
                    // position 2, "B". Without a second break the length becomes huge and substr
                    // stops at the end of the text.
                    const std::string line = lines.substr(
                        first_end + 1, lines.find('\n', first_end + 1) - first_end - 1);
                    text += QString::fromUtf8(
                                "\n\nThe payment may have reached the node all the "
                                "same. Before you send again, look in the history "
                                "for:\n") +
                            QString::fromStdString(line);
                }
                prompter().message(MessageKind::Error, "Error", text);
                send_done();
                return;
            }
            log(QString::fromStdString(outcome.message));
            // Taken: the form is emptied so that it is not sent twice.
            send_recipient_->clear();
            send_amount_->clear();
            // The waiting pop-up stays and Send stays blocked until the balance refresh has ended;
            // only then does the success window take its place.
            refresh_balance_then([this, pending, amount, recipient] {
                if (pending) {
                    pending->close();
                }
                show_sent(amount, recipient);
                send_done();
                QTimer::singleShot(HISTORY_AFTER_SEND_MS, this, &VRAXApp::refresh_transactions);
            });
        });
}

// Undoes the flag and the busy button that send_coins set. A path that skipped it would block
// further payments until the program is restarted.
void VRAXApp::send_done() {
    sending_ = false;
    set_busy(send_btn_, false);
}

// Shown once the post has succeeded, which is before the payment is in a block, as its last line
// says. The recipient appears in full here so that it can be compared.
void VRAXApp::show_sent(const QString& amount, const QString& recipient) {
    QWidget* sent = popup("Transaction Sent", 420, 200);
    sent->setObjectName("sent_popup");
    auto* sent_layout = new QVBoxLayout(sent);
    auto* broadcast = new QLabel(QString::fromUtf8("✅ Transaction Broadcast!"), sent);
    broadcast->setFont(sized_font(16, true));
    sent_layout->addWidget(broadcast);
    auto* amount_label = new QLabel("Amount: " + amount + " VRAX", sent);
    amount_label->setFont(sized_font(0, true));
    sent_layout->addWidget(amount_label);
    auto* to = new QLabel("To: " + recipient, sent);
    to->setWordWrap(true);
    to->setMaximumWidth(380);
    sent_layout->addWidget(to);
    auto* mined = new QLabel(QString::fromUtf8("⏳ Waiting to be mined into a block..."), sent);
    set_text_color(mined, ORANGE);
    sent_layout->addWidget(mined);
    auto* ok = new QPushButton("OK", sent);
    connect(ok, &QPushButton::clicked, sent, &QWidget::close);
    sent_layout->addWidget(ok, 0, Qt::AlignHCenter);
    show_plain_text(sent);
    sent->show();
}

// Puts a payment link into the Send form and leaves the sending to the user. An invalid link stops
// with a message before the tab or the form changes, and values already typed are replaced only
// after a yes.
void VRAXApp::open_payment_link(const std::string& text) {
    bring_to_front();
    const auto parsed = client::parse_payment_link(text);
    if (const auto* refusal = std::get_if<client::PaymentLinkRefusal>(&parsed)) {
        prompter().message(MessageKind::Error, "Error",
                           QString::fromStdString(std::string(client::INVALID_PAYMENT_LINK) +
                                                  refusal->reason));
        return;
    }
    // Refers into parsed, which has to stay alive and unchanged for the rest of the method.
    const client::PaymentLink& link = std::get<client::PaymentLink>(parsed);
    // Switched before the question below, so the form in question is the current tab when the user
    // answers.
    tab_view_->setCurrentWidget(tab("Wallet"));
    const QString recipient = QString::fromStdString(link.address);
    const QString amount =
        link.amount ? QString::fromStdString(link.amount->to_string()) : QString();
    // What the user typed is never replaced unasked: a web page's link could
    // otherwise redirect a payment being typed.
    const QString typed_recipient = send_recipient_->text().trimmed();
    const QString typed_amount = send_amount_->text().trimmed();
    // An empty field never counts as a conflict, and values are compared as trimmed text. With the
    // link's recipient already typed and no amount, the form is filled without a question. A typed
    // amount of 5 and a link that names none do differ, so the user is asked.
    const bool other_values = (!typed_recipient.isEmpty() && typed_recipient != recipient) ||
                              (!typed_amount.isEmpty() && typed_amount != amount);
    if (other_values &&
        !prompter().confirm(
            "Payment Link",
            "A payment link asks to replace what the Send form holds.\n\nThe form holds:\n"
            "  Recipient: " +
                typed_recipient + "\n  Amount: " + typed_amount +
                "\n\nThe link asks for:\n  Recipient: " + recipient +
                "\n  Amount: " + (link.amount ? amount + " VRAX" : QString("(none)")) +
                "\n\nReplace the form's values with the link's?")) {
        log(QString::fromStdString("🔗 Payment link to " + link.address +
                                   " not used: the Send form keeps its values."));
        return;
    }
    fill_send_form(recipient, amount);
    std::string line = "🔗 Payment link: " + link.address + ", " +
                       (link.amount ? link.amount->to_string() + " VRAX" : "no amount");
    // Shown, never interpreted: escaped so that a link cannot forge log lines.
    if (link.label) {
        line += "; label \"" + client::printable(*link.label) + "\"";
    }
    if (link.message) {
        line += "; message \"" + client::printable(*link.message) + "\"";
    }
    log(QString::fromStdString(line + ". Check it, then press Send."));
}

// Overwrites both fields without asking, so a caller must settle any conflict first, as
// open_payment_link does.
void VRAXApp::fill_send_form(const QString& recipient, const QString& amount) {
    send_recipient_->setText(recipient);
    // A link without an amount must not leave one typed for someone else.
    send_amount_->setText(amount);
}

void VRAXApp::bring_to_front() {
    // Only the minimised bit is removed, so a maximised window comes back maximised.
    root_.setWindowState((root_.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    root_.show();
    root_.raise();
    // raise() only changes the stacking order; this asks for the keyboard focus, which the window
    // system may decline.
    root_.activateWindow();
}

}  // namespace vrax::app
