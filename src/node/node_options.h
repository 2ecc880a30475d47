// Command-line options of vrax-node.
//
// parse_node_options throws UsageError with a one-line reason for anything it
// cannot take; it touches no file. Thread-safe.
#pragma once

#include "crypto/sha256x/sha256x.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrax::node {

class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct NodeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                                // 0: any free port
    std::optional<std::filesystem::path> data_dir;  // none: the user's data folder
    std::vector<std::string> peers;                 // in the order given
    std::filesystem::path pages_dir = ".";
    bool pages_dir_given = false;  // without it, the installed pages back the working folder
    unsigned mining_threads = 1;
    // How the proof-of-work search hashes; none ("auto"): the fastest path
    // that passes its self-test.
    std::optional<crypto::sha256x::Path> hash_path;
    std::optional<std::string> sync_from;  // base URL of a node whose heavier chain to take
    unsigned sync_interval = 30;           // seconds between looks at the peers' tips; 0: none
    // The server's deadlines (seconds) and its connection cap.
    unsigned head_timeout = 10;
    unsigned body_timeout = 30;
    unsigned idle_timeout = 5;
    unsigned max_connections = 10000;
    // Host names requests may name besides the loopback ones, in the order given.
    std::vector<std::string> allowed_hosts;
    bool help = false;
    bool version = false;
};

inline constexpr unsigned kMaxMiningThreads = 256;
inline constexpr unsigned kMaxSyncInterval = 86400;
inline constexpr unsigned kMaxTimeout = 3600;
inline constexpr unsigned kMaxConnections = 1000000;

// Takes the arguments after the program name. Each option's value follows it
// as the next argument or after "=" ("--port=0").
NodeOptions parse_node_options(const std::vector<std::string>& args);

// The text printed by --help.
std::string node_usage();

// "http://HOST:PORT", with an IPv6 host in brackets.
std::string listen_url(const std::string& host, int port);

}  // namespace vrax::node
