/*
 * Turns each request for the user into a blocking Qt dialog and hands clipboard and browser
 * requests to the desktop. Copying a secret has two halves: the call tags the content with a hint
 * and starts a timer, and when the timer fires each clipboard mode is cleared only if it still has
 * both the hint and the same hash.
 */
#include "app/prompter.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <vector>

namespace vrax::app {

std::optional<QString> QtPrompter::get_text(const QString& title, const QString& prompt,
                                            bool masked) {
    bool ok = false;
    QString text = QInputDialog::getText(
        parent_, title, prompt, masked ? QLineEdit::Password : QLineEdit::Normal, QString(), &ok);
    // OK with an empty field gives the same nullopt as a cancel, so callers have one case to test.
    if (!ok || text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

void QtPrompter::message(MessageKind kind, const QString& title, const QString& text) {
    const QMessageBox::Icon icon = kind == MessageKind::Error     ? QMessageBox::Critical
                                   : kind == MessageKind::Warning ? QMessageBox::Warning
                                                                  : QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtPrompter::confirm(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    parent_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtPrompter::set_clipboard(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

namespace {

// The clipboard takes ownership of the object it is given, so each mode needs a new one; sharing
// one would have it deleted twice.
QMimeData* secret_mime_data(const QString& text) {
    auto* data = new QMimeData();
    data->setText(text);
    data->setData(PASSWORD_MANAGER_HINT, "secret");
    return data;
}

// Whether the clipboard (mode) still holds the secret whose hash is `hash`.
bool still_holds(QClipboard::Mode mode, const QByteArray& hash) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    // Content without the hint was put there by something else; its text is not fetched or hashed.
    if (data == nullptr || !data->hasFormat(PASSWORD_MANAGER_HINT)) {
        return false;
    }
    QByteArray text = data->text().toUtf8();
    const bool same = QCryptographicHash::hash(text, QCryptographicHash::Sha256) == hash;
    text.fill('\0');
    return same;
}

}  // namespace

void QtPrompter::set_secret_clipboard(const QString& text, std::chrono::milliseconds keep) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QByteArray utf8 = text.toUtf8();
    // A hash, not the secret, tells later whether it is still there.
    const QByteArray hash = QCryptographicHash::hash(utf8, QCryptographicHash::Sha256);
    utf8.fill('\0');
    std::vector<QClipboard::Mode> modes{QClipboard::Clipboard};
    if (clipboard->supportsSelection()) {
        modes.push_back(QClipboard::Selection);
    }
    for (const QClipboard::Mode mode : modes) {
        clipboard->setMimeData(secret_mime_data(text), mode);
    }
    // The clipboard is the context object, so the timer dies with it. Modes and hash are captured
    // by value because this call has returned by then. Each mode is judged alone: a new selection
    // does not keep the clipboard from being cleared.
    QTimer::singleShot(keep, clipboard, [modes, hash] {
        for (const QClipboard::Mode mode : modes) {
            if (still_holds(mode, hash)) {
                QGuiApplication::clipboard()->clear(mode);
            }
        }
    });
}

void QtPrompter::open_url(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}

}  // namespace vrax::app
