// The questions and notices a handler puts to the user: input dialogs, message
// boxes, the clipboard and the web browser. The shell owns one Prompter, so
// tests can answer prompts and read message boxes without a person.
//
// Thread-safety: GUI thread only. Each call waits until the user is done.
#pragma once

#include <QString>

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
    // A modal box with one OK button.
    virtual void message(MessageKind kind, const QString& title, const QString& text) = 0;
    // Replaces the clipboard's content.
    virtual void set_clipboard(const QString& text) = 0;
    // Opens the URL in the desktop's web browser; a failure is not reported.
    virtual void open_url(const QString& url) = 0;
};

// The Qt forms: QInputDialog, QMessageBox, QClipboard, QDesktopServices.
class QtPrompter final : public Prompter {
public:
    // parent: the window the dialogs are centred on; must outlive this.
    explicit QtPrompter(QWidget* parent) : parent_(parent) {}

    std::optional<QString> get_text(const QString& title, const QString& prompt,
                                    bool masked) override;
    void message(MessageKind kind, const QString& title, const QString& text) override;
    void set_clipboard(const QString& text) override;
    void open_url(const QString& url) override;

private:
    QWidget* parent_;
};

}  // namespace vrax::app
