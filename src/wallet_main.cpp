// vrax-wallet: the desktop wallet and miner, with the node's ledger and routes
// inside it (the routes wait for the local node to be switched on).
#include "app/desktop.h"
#include "crypto/secure.h"
#include "ledger/blockchain.h"
#include "node/node_app.h"
#include "node/peers.h"
#include "paths/data_dir.h"
#include "paths/installation.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Usage: vrax-wallet [LINK]\n"
    "  or:  vrax-wallet --help | --version\n"
    "Opens the VRAX desktop wallet and miner: five tabs (Dashboard, Wallet, Mining,\n"
    "Transactions, Settings) over the ledger and wallet file in ~/VRAX. It talks to\n"
    "the public node named by settings.json there (else the one built in) and can\n"
    "run a node of its own on 127.0.0.1:8080, or 8081 when 8080 is taken.\n"
    "The logo and window icon are read from the working folder first, then from the\n"
    "installed files.\n"
    "\n"
    "LINK is a payment link, vrax:ADDRESS[?amount=N][&label=TEXT][&message=TEXT]\n"
    "(the scheme in any letter case, label and message percent-encoded). It fills\n"
    "Recipient and Amount on the Wallet tab; nothing is sent until you press Send.\n"
    "A link that cannot be used (another scheme, no valid address, an amount that\n"
    "is not a positive whole number, a parameter beginning with \"req-\") is refused\n"
    "with a message box, and nothing is filled.\n"
    "\n"
    "One window runs per data folder. Started again on the same folder, vrax-wallet\n"
    "hands its LINK to the running window, which comes to the front, and ends with\n"
    "status 0. When another program (such as vrax-node) holds the folder, it says\n"
    "so on standard error and in a message box and ends with status 1.\n"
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

    // The window holds a decrypted key once a wallet is opened: no core file
    // may carry it away, and its bytes stay out of swap where the system
    // allows. Before any thread exists, so every buffer of a secret is made
    // after it.
    crypto::protect_process_secrets();

    app::Desktop desktop(argc, argv);
    std::optional<std::string> link;
    for (const std::string& arg : desktop.arguments()) {
        if (arg.starts_with("-") || link) {
            std::cerr << "vrax-wallet: "
                      << (link ? "more than one LINK" : "unknown option '" + arg + "'")
                      << " (see 'vrax-wallet --help')\n";
            return 2;
        }
        link = arg;
    }

    // 1. The data folder, then this window's claim on it: one window (or
    // node) per folder, so two never write the same files.
    const std::filesystem::path data_dir = paths::DATA_DIR();
    // On standard error and in a message box; the exit status to end with.
    auto refuse_folder = [&](const std::exception& e) {
        const std::string message =
            "cannot use the data folder " + data_dir.string() + ": " + e.what();
        std::cerr << "vrax-wallet: " << message << "\n";
        desktop.show_error(message);
        return 1;
    };
    try {
        paths::ensure_data_dir(data_dir);
    } catch (const std::exception& e) {
        return refuse_folder(e);
    }
    app::FolderClaim claim = desktop.claim_data_folder(data_dir, link);
    if (!claim.lock) {
        return claim.exit_status;
    }

    // 2. The process-wide ledger `bc`.
    std::unique_ptr<ledger::Blockchain> bc;
    try {
        bc = std::make_unique<ledger::Blockchain>(data_dir);
    } catch (const std::exception& e) {
        return refuse_folder(e);
    }

    // 3. The node's routes over `bc`, with an empty peer list; nothing listens.
    node::Peers peers;
    node::NodeApp routes(*bc, peers, app::node_config(std::filesystem::current_path()));

    // 4-5. The window, then the event loop until it is closed; the process
    // ends there, and the folder's lock with it.
    desktop.run(*bc, routes, link);
}
