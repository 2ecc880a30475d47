// The questions and notices a handler puts to the user: input dialogs, message
// boxes, the clipboard and the web browser. The shell owns one Prompter, so
// tests can answer prompts and read message boxes without a person.
//
// Thread-safety: GUI thread only. Each call waits until the user is done.
#pragma once

#include <QString>

#include <chrono>
#include <optional>

class QWidget;

namespace vrax::app {

enum class MessageKind { Error, Warning, Information };

class Prompter {
public:
    virtual ~Prompter() = default;

    // A modal one-line input dialog; masked hides the typed characters. The
    // typed text, or nullopt when the user cancels, closes it or types nothing.
    virtual std::optional<QString> get_text(const QString& title, const QString& prompt,
                                            bool masked) = 0;
    // A modal box with one OK button. The text is shown as plain text: it
    // may come from outside (a node's answer, a file) and is never read as
    // rich text with links.
    virtual void message(MessageKind kind, const QString& title, const QString& text) = 0;
    // A modal question with Yes and No, its text shown as plain text; true
    // for Yes. No is the default, and closing the box answers No.
    virtual bool confirm(const QString& title, const QString& text) = 0;
    // Replaces the clipboard's content.
    virtual void set_clipboard(const QString& text) = 0;
    // Replaces the clipboard's content (and the X selection's, where there is
    // one) with a secret: marked for clipboard managers
    // (x-kde-passwordManagerHint "secret", so that histories skip it) and
    // cleared after `keep` unless something else was copied since.
    virtual void set_secret_clipboard(const QString& text, std::chrono::milliseconds keep) = 0;
    // Opens the URL in the desktop's web browser; a failure is not reported.
    virtual void open_url(const QString& url) = 0;
};

// The Qt forms: QInputDialog, QMessageBox, QClipboard, QDesktopServices.
// MIME type of the hint that clipboard managers honour for secrets.
inline constexpr const char* PASSWORD_MANAGER_HINT = "x-kde-passwordManagerHint";
class QtPrompter final : public Prompter {
public:
    // parent: the window the dialogs are centred on; must outlive this.
    explicit QtPrompter(QWidget* parent) : parent_(parent) {}

    std::optional<QString> get_text(const QString& title, const QString& prompt,
                                    bool masked) override;
    void message(MessageKind kind, const QString& title, const QString& text) override;
    bool confirm(const QString& title, const QString& text) override;
    void set_clipboard(const QString& text) override;
    void set_secret_clipboard(const QString& text, std::chrono::milliseconds keep) override;
    void open_url(const QString& url) override;

private:
    QWidget* parent_;
};

}  // namespace vrax::app
