#include "app/desktop.h"

#include "app/vrax_app.h"
#include "paths/installation.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace vrax::app {

node::NodeConfig node_config(const std::filesystem::path& pages_dir) {
    node::NodeConfig config;
    // The working folder's pages first, then the installed ones.
    const std::vector<std::filesystem::path> folders = paths::shared_file_folders(pages_dir);
    config.pages_dir = folders.front();
    config.more_pages_dirs.assign(folders.begin() + 1, folders.end());
    config.log = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    return config;
}

void run_desktop(int& argc, char** argv, ledger::Blockchain& bc, node::NodeApp& routes) {
    QApplication qt(argc, argv);
    AppOptions options;
    options.ledger = &bc;
    options.routes = &routes;
    VRAXApp window(options);
    const int code = window.run();
    // Destroying the window would wait for the local node's requests in
    // progress, a proof-of-work search among them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(code);
}

}  // namespace vrax::app
