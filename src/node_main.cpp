// vrax-node: a headless VRAX node serving one ledger over HTTP.
#include "crypto/sha256x/sha256x.h"
#include "ledger/blockchain.h"
#include "node/chain_sync.h"
#include "node/node_app.h"
#include "node/node_options.h"
#include "node/peers.h"
#include "node/server.h"
#include "paths/data_dir_lock.h"
#include "paths/installation.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

void log_line(std::string_view line) {
    std::string out = "vrax-node: ";
    out += line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// Waits up to `ms` for SIGINT or SIGTERM; true when one came.
bool wait_for_signal(const sigset_t& set, long ms) {
    timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    return sigtimedwait(&set, nullptr, &timeout) > 0;
}

// The process's hash path: the one --hash-path names, refused with a reason
// when this CPU cannot run it correctly; else the fastest usable one.
std::optional<std::string> choose_hash_path(std::optional<vrax::crypto::sha256x::Path> forced,
                                            std::string* why) {
    namespace sha256x = vrax::crypto::sha256x;
    if (forced) {
        const std::string name(sha256x::path_name(*forced));
        if (!sha256x::set_default_path(*forced)) {
            *why = "--hash-path " + name + ": " +
                   (sha256x::cpu_supports(*forced) ? "it disagrees with OpenSSL on this CPU"
                                                   : "this CPU lacks its instructions");
            return std::nullopt;
        }
        return "proof-of-work hashing: " + name + " (--hash-path)";
    }
    const sha256x::Path fastest = sha256x::fastest_path();
    sha256x::set_default_path(fastest);
    std::string usable;
    for (sha256x::Path p : sha256x::usable_paths()) {
        usable += (usable.empty() ? "" : ", ") + std::string(sha256x::path_name(p));
    }
    return "proof-of-work hashing: " + std::string(sha256x::path_name(fastest)) +
           ", the fastest of " + usable;
}

// A node that cannot sync still starts, on the chain it has.
void sync_before_listening(vrax::ledger::Blockchain& bc, const std::string& url) {
    using Outcome = vrax::node::SyncResult::Outcome;
    vrax::node::SyncOptions options;
    options.only_if_more_work = true;
    const vrax::node::SyncResult r = vrax::node::sync_chain_from(bc, url, options);
    for (const std::string& warning : r.warnings) {
        log_line(warning);
    }
    switch (r.outcome) {
        case Outcome::adopted:
            log_line("took " + std::to_string(r.blocks) + " blocks from " + url);
            break;
        case Outcome::kept:
            log_line("kept the local chain: " + r.error);
            break;
        case Outcome::http_error:
            log_line("kept the local chain: " + url + " answered /api/chain with status " +
                     std::to_string(r.status));
            break;
        case Outcome::failed:
            log_line("kept the local chain; the sync failed: " + r.error);
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vrax;

    // Signals are taken by sigtimedwait below; every thread started from here
    // inherits the mask, so none of them is interrupted by one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up is an error on its own socket
    // Line by line even into a pipe or file, so log readers see each line as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    node::NodeOptions options;
    try {
        options = node::parse_node_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const node::UsageError& e) {
        std::cerr << "vrax-node: " << e.what() << "\nTry 'vrax-node --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << node::node_usage();
        return 0;
    }
    if (options.version) {
        std::cout << "vrax-node " << paths::version() << "\n";
        return 0;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(options.pages_dir, ec)) {
        std::cerr << "vrax-node: --pages-dir " << options.pages_dir.string()
                  << " is not a folder\n";
        return 2;
    }
    std::string hash_path_error;
    const std::optional<std::string> hash_path_line =
        choose_hash_path(options.hash_path, &hash_path_error);
    if (!hash_path_line) {
        std::cerr << "vrax-node: " << hash_path_error << "\n";
        return 2;
    }

    const std::filesystem::path data_dir = options.data_dir ? *options.data_dir : paths::DATA_DIR();
    std::unique_ptr<ledger::Blockchain> bc;
    // Held until the process ends: a second node (or a window) on the same
    // folder would write the same chain file, and the last to save would win.
    std::optional<paths::DataDirLock> folder_lock;
    try {
        paths::ensure_data_dir(data_dir);
        std::string lock_error;
        folder_lock = paths::DataDirLock::try_acquire(data_dir, &lock_error);
        if (!folder_lock) {
            std::cerr << "vrax-node: " << lock_error << "\n";
            return 1;
        }
        bc = std::make_unique<ledger::Blockchain>(data_dir, options.mining_threads);
    } catch (const std::exception& e) {
        std::cerr << "vrax-node: cannot use the data folder " << data_dir.string() << ": "
                  << e.what() << "\n";
        return 1;
    }

    log_line(*hash_path_line);  // once the folder is ours: a refused start says only why

    if (options.sync_from) {
        sync_before_listening(*bc, *options.sync_from);
    }

    node::Peers peers;
    node::NodeConfig config;
    config.pages_dir = options.pages_dir;
    if (!options.pages_dir_given) {
        const auto folders = paths::shared_file_folders(options.pages_dir);
        config.more_pages_dirs.assign(folders.begin() + 1, folders.end());
    }
    config.log = log_line;
    config.catch_up.interval = std::chrono::seconds(options.sync_interval);
    node::NodeApp app(*bc, peers, config);
    for (const std::string& url : options.peers) {
        app.add_peer(url);
    }

    node::ServerConfig server_config;
    server_config.head_timeout = std::chrono::seconds(options.head_timeout);
    server_config.body_timeout = std::chrono::seconds(options.body_timeout);
    server_config.idle_timeout = std::chrono::seconds(options.idle_timeout);
    server_config.max_connections = options.max_connections;
    server_config.allowed_hosts = options.allowed_hosts;
    // Each connection is a file; the rest is the ledger's, the peers' and a margin.
    const std::size_t wanted_files = options.max_connections + 256;
    if (const std::size_t files = node::raise_open_file_limit(wanted_files); files < wanted_files) {
        log_line("the open-file limit (" + std::to_string(files) + ") holds fewer than " +
                 std::to_string(options.max_connections) +
                 " connections; beyond it the connection idle for longest is closed");
    }
    node::NodeServer server(app, server_config);
    int port = 0;
    try {
        port = server.start(options.host, options.port);
    } catch (const std::exception& e) {
        std::cerr << "vrax-node: " << e.what() << "\n";
        return 1;
    }
    std::cout << "listening on " << node::listen_url(options.host, port) << std::endl;
    app.start_catch_up();

    // What the server closed or refused, summed up once a minute when it changed.
    auto counts_of = [](const node::ServerStats& s) {
        return "closed " + std::to_string(s.closed_idle) + " idle, " +
               std::to_string(s.closed_head_deadline) + " past the head deadline, " +
               std::to_string(s.closed_body_deadline) + " past the body deadline, " +
               std::to_string(s.closed_write_deadline) + " not reading their answer, " +
               std::to_string(s.closed_evicted) + " idle for longest beyond the cap; refused " +
               std::to_string(s.refused_connections) + " connection(s), " + std::to_string(s.busy) +
               " request(s) while busy, " + std::to_string(s.forbidden_host) + " for their Host, " +
               std::to_string(s.bad_requests) + " unreadable";
    };
    std::string last_counts = counts_of(server.stats());
    auto next_summary = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server.is_serving()) {
        if (wait_for_signal(stop_signals, 200)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= next_summary) {
            next_summary += std::chrono::minutes(1);
            const node::ServerStats stats = server.stats();
            std::string counts = counts_of(stats);
            if (counts != last_counts) {
                log_line("server: " + std::to_string(stats.open) + " connection(s) open; " +
                         counts);
                last_counts = std::move(counts);
            }
        }
    }
    log_line("stopping after the requests in progress (signal again to end at once)");
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        app.stop_network();
        server.stop();
        stopped = true;
    });
    while (!stopped) {
        if (wait_for_signal(stop_signals, 100)) {
            log_line("ending at once");
            std::_Exit(130);
        }
    }
    stopper.join();
    return 0;
}
