#include "app/prompter.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

namespace vrax::app {

std::optional<QString> QtPrompter::get_text(const QString& title, const QString& prompt,
                                            bool masked) {
    bool ok = false;
    QString text = QInputDialog::getText(
        parent_, title, prompt, masked ? QLineEdit::Password : QLineEdit::Normal, QString(), &ok);
    if (!ok || text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

void QtPrompter::message(MessageKind kind, const QString& title, const QString& text) {
    switch (kind) {
        case MessageKind::Error:
            QMessageBox::critical(parent_, title, text);
            break;
        case MessageKind::Warning:
            QMessageBox::warning(parent_, title, text);
            break;
        case MessageKind::Information:
            QMessageBox::information(parent_, title, text);
            break;
    }
}

void QtPrompter::set_clipboard(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

void QtPrompter::open_url(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}

}  // namespace vrax::app
