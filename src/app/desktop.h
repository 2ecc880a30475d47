// The desktop program's start, behind a header free of Qt so that the entry
// point stays outside the GUI toolkit: the toolkit, the claim on the data
// folder (one window per folder), the window and its event loop.
//
// Thread-safety: the thread that makes the Desktop becomes the GUI thread
// and makes every call.
#pragma once

#include "node/node_app.h"
#include "paths/data_dir_lock.h"

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QString;

namespace vrax::ledger {
class Blockchain;
}

namespace vrax::app {

class Prompter;
class WindowHandoffServer;

// The settings of the node routes inside the desktop program: pages read from
// pages_dir, the node's log lines on standard output.
node::NodeConfig node_config(const std::filesystem::path& pages_dir);

// What claiming a data folder for a window came to.
struct FolderClaim {
    // Set: the folder is this process's until the lock goes; start the window.
    std::optional<paths::DataDirLock> lock;
    // Without the lock, the status to end with: 0 when the running window on
    // the folder took the link, 1 when the folder is in use otherwise.
    int exit_status = 0;
};

// Takes the lock on `dir` (which must exist) for a new window. When another
// program holds it, hands `link` (or, without one, a request to come to the
// front) to the window on that folder through `socket_name`; when no window
// takes it within `handoff_limit` (the folder held by a vrax-node, or by a
// window still starting), writes "vrax-wallet: {message}" on `err`, shows the
// same message in an error box titled "Error" and gives status 1. Changes
// nothing in the folder but its lock file. REQUIRES: a QApplication.
FolderClaim claim_data_folder(const std::filesystem::path& dir, const QString& socket_name,
                              const std::optional<std::string>& link, Prompter& prompter,
                              std::ostream& err,
                              std::chrono::milliseconds handoff_limit);

class Desktop {
public:
    // Makes the QApplication; Qt's own options (-platform, -style, ...) are
    // taken off the command line.
    Desktop(int& argc, char** argv);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The command line's arguments after the program name and Qt's options.
    std::vector<std::string> arguments() const;

    // An error box titled "Error" (and nothing else), for start-up failures.
    void show_error(const std::string& text);

    // claim_data_folder with the Qt dialogs and standard error. With the lock
    // taken, the window's socket starts listening at once (a socket a crashed
    // window left is replaced), so a second program started while this one
    // loads its ledger hands over its link too; it waits for the window.
    FolderClaim claim_data_folder(const std::filesystem::path& dir,
                                  const std::optional<std::string>& link);

    // Makes the VRAXApp window over the ledger `bc` and the node's routes
    // (which the local node serves), shows it, opens `link` in it (filling the
    // Wallet tab's form, or a box naming why the link is refused) and runs the
    // event loop until it is closed; links handed over by later programs are
    // opened the same way. Then the process ends at once with the loop's exit
    // code: background threads (a serving local node, a proof-of-work search, a
    // mining request) end with it, as every file was written whole when it
    // changed.
    [[noreturn]] void run(ledger::Blockchain& bc, node::NodeApp& routes,
                          const std::optional<std::string>& link);

private:
    std::unique_ptr<QApplication> qt_;
    std::unique_ptr<Prompter> prompter_;
    std::unique_ptr<WindowHandoffServer> handoff_;
};

}  // namespace vrax::app
