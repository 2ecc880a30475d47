// vrax-wallet: the desktop wallet and miner, with the node's ledger and routes
// inside it (the routes wait for the local node to be switched on).
#include "app/desktop.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/peers.h"
#include "paths/installation.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Usage: vrax-wallet [--help | --version]\n"
    "Opens the VRAX desktop wallet and miner: five tabs (Dashboard, Wallet, Mining,\n"
    "Transactions, Settings) over the ledger and wallet file in ~/VRAX. It talks to\n"
    "the public node named by settings.json there (else the one built in) and can\n"
    "run a node of its own on 127.0.0.1:8080, or 8081 when 8080 is taken.\n"
    "The logo and window icon are read from the working folder first, then from the\n"
    "installed files.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the release and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace vrax;
    std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up fails its own request only
    // Log lines are flushed as they are written, also into a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Answered before the data folder or a window is touched, so both work
    // without a display (the manual page is made from them at build time).
    if (argc == 2) {
        const std::string_view arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "vrax-wallet " << paths::version() << "\n";
            return 0;
        }
    }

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
