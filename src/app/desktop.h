// The desktop program's window loop, behind a header free of Qt so that the
// entry point stays outside the GUI toolkit.
#pragma once

#include "node/node_app.h"

#include <filesystem>

namespace vrax::app {

// The settings of the node routes inside the desktop program: pages read from
// pages_dir, the node's log lines on standard output.
node::NodeConfig node_config(const std::filesystem::path& pages_dir);

// Makes the QApplication and the VRAXApp window over the ledger `bc` and the
// node's routes (which the local node serves), shows the window and runs the
// event loop until it is closed. Then the process ends at once with the
// loop's exit code: background threads (a serving local node, a proof-of-work
// search, a mining request) end with it, as every file was written whole when
// it changed. The calling thread becomes the GUI thread.
[[noreturn]] void run_desktop(int& argc, char** argv, ledger::Blockchain& bc,
                              node::NodeApp& routes);

}  // namespace vrax::app
