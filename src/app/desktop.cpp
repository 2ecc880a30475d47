/*
 * Takes the desktop program from start-up to process end. The constructor makes the QApplication
 * that every box and window needs; claim_data_folder then either takes the folder's lock or offers
 * the link to the window already there. run comes last, builds the window and never returns.
 * Between these two, handoff_ carries the listening socket: it is set only when the lock was taken
 * and listening succeeded.
 */
#include "app/desktop.h"

#include "app/appearance.h"
#include "app/prompter.h"
#include "app/vrax_app.h"
#include "app/window_handoff.h"
#include "paths/installation.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vrax::app {

node::NodeConfig node_config(const std::filesystem::path& pages_dir) {
    node::NodeConfig config;
    // The working folder's pages first, then the installed ones.
    const std::vector<std::filesystem::path> folders = paths::shared_file_folders(pages_dir);
    // Both front() and begin() + 1 need a non-empty list. With two folders, the first becomes
    // pages_dir and the second the sole entry of more_pages_dirs.
    config.pages_dir = folders.front();
    config.more_pages_dirs.assign(folders.begin() + 1, folders.end());
    config.log = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        // Text and newline go out in one call, so that another thread's output does not land
        // between them.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    return config;
}

FolderClaim claim_data_folder(const std::filesystem::path& dir, const QString& socket_name,
                              const std::optional<std::string>& link, Prompter& prompter,
                              std::ostream& err, std::chrono::milliseconds handoff_limit) {
    std::string error;
    FolderClaim claim;
    claim.lock = paths::DataDirLock::try_acquire(dir, &error);
    if (claim.lock) {
        return claim;
    }
    if (hand_over_to_window(socket_name, link, handoff_limit)) {
        claim.exit_status = 0;
        return claim;
    }
    // The text still comes from the failed lock attempt, since the handoff is not given the
    // string.
    err << "vrax-wallet: " << error << std::endl;
    prompter.message(MessageKind::Error, "Error", QString::fromStdString(error));
    claim.exit_status = 1;
    return claim;
}

// Members are built in declaration order, so the QApplication exists before the prompter and is
// destroyed after it.
Desktop::Desktop(int& argc, char** argv)
    : qt_(std::make_unique<QApplication>(argc, argv)),
      prompter_(std::make_unique<QtPrompter>(nullptr)) {
    // Boxes shown before the window exists look like the window's.
    apply_dark_appearance(*qt_);
}

// Defined here because the header only forward-declares the types that its unique_ptr members
// delete.
Desktop::~Desktop() = default;

std::vector<std::string> Desktop::arguments() const {
    std::vector<std::string> args;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) {
        args.push_back(all[i].toStdString());
    }
    return args;
}

void Desktop::show_error(const std::string& text) {
    prompter_->message(MessageKind::Error, "Error", QString::fromStdString(text));
}

FolderClaim Desktop::claim_data_folder(const std::filesystem::path& dir,
                                       const std::optional<std::string>& link) {
    // One name serves both for reaching an existing window and for listening, so a later program
    // on the same folder finds this one.
    const QString name = window_socket_name(dir);
    FolderClaim claim =
        app::claim_data_folder(dir, name, link, *prompter_, std::cerr, HANDOFF_TIME_LIMIT);
    if (claim.lock) {
        handoff_ = std::make_unique<WindowHandoffServer>();
        QString error;
        if (!handoff_->listen(name, &error)) {
            // The window works alone; a second program then says the folder is in use.
            std::cerr << "vrax-wallet: links from other programs cannot reach this window ("
                      << error.toStdString() << ")" << std::endl;
            handoff_.reset();
        }
    }
    return claim;
}

void Desktop::run(ledger::Blockchain& bc, node::NodeApp& routes,
                  const std::optional<std::string>& link) {
    AppOptions options;
    options.ledger = &bc;
    options.routes = &routes;
    VRAXApp window(options);
    if (handoff_) {
        // Capturing the local window by reference holds because this function never returns, so
        // the handler cannot outlive it.
        handoff_->set_handler([&window](const std::optional<std::string>& handed) {
            if (handed) {
                window.open_payment_link(*handed);
            } else {
                window.bring_to_front();
            }
        });
    }
    if (link) {
        // Once the window is on screen, so that a refusal's box sits on it.
        QTimer::singleShot(0, &window, [&window, link] { window.open_payment_link(*link); });
    }
    const int code = window.run();
    // Destroying the window would wait for the local node's requests in
    // progress, a proof-of-work search among them.
    std::fflush(stdout);
    std::fflush(stderr);
    // quick_exit runs no destructors and need not flush stdio, hence the flushes just before it.
    std::quick_exit(code);
}

}  // namespace vrax::app
