// vrax-wallet: the desktop wallet and miner, with the node's ledger and routes
// inside it (the routes wait for the local node to be switched on).
#include "app/desktop.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/peers.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    using namespace vrax;
    std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up fails its own request only
    // Log lines are flushed as they are written, also into a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // 1-2. The data folder and the process-wide ledger `bc`.
    const std::filesystem::path data_dir = paths::DATA_DIR();
    std::unique_ptr<ledger::Blockchain> bc;
    try {
        paths::ensure_data_dir(data_dir);
        bc = std::make_unique<ledger::Blockchain>(data_dir);
    } catch (const std::exception& e) {
        std::cerr << "vrax-wallet: cannot use the data folder " << data_dir.string() << ": "
                  << e.what() << "\n";
        return 1;
    }

    // 3. The node's routes over `bc`, with an empty peer list; nothing listens.
    node::Peers peers;
    node::NodeApp routes(*bc, peers, app::node_config(std::filesystem::current_path()));

    // 4-5. The window, then the event loop until it is closed; the process
    // ends there.
    app::run_desktop(argc, argv, *bc, routes);
}
