/*
 * Turns the command line into a NodeOptions in one pass from left to right, and holds the help
 * text and the printed form of the listening address. Each argument is first split at a joined
 * '=', then a chain of name tests picks the field to fill; values come through one shared lambda
 * and numbers through parse_number. An argument it cannot take ends the parse with a UsageError,
 * so a caller gets a complete set of options or none. A repeated option replaces its earlier
 * value, except --peer and --allowed-host, which append.
 */
#include "node/node_options.h"

#include "net/url.h"
#include "node/peers.h"

#include <charconv>

namespace vrax::node {

namespace {

// Reads the whole text as a decimal number from min to max, both included. from_chars skips no
// blanks and takes no plus sign, so ' 80' and '+80' are refused; with an unsigned Int a minus sign
// is refused too.
template <typename Int>
Int parse_number(const std::string& option, const std::string& text, Int min, Int max) {
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Without the test of end, '80x' would pass as 80. A number too large for Int leaves value at
    // 0 and sets ec, so ec has to be tested: where min is 0, the range test alone would let that 0
    // through.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    }
    return value;
}

}  // namespace

NodeOptions parse_node_options(const std::vector<std::string>& args) {
    NodeOptions options;
    // i also moves inside the loop: value() steps it onto the argument it consumes, so that the
    // next round does not read a value as an option.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inline_value;
        // Only an argument that starts with two dashes is split, and at its first '=', so a value
        // may contain more of them: '--data-dir=a=b' gives '--data-dir' and 'a=b'. '-h=1' stays
        // whole and ends as an unknown argument.
        if (option.rfind("--", 0) == 0) {
            if (auto eq = option.find('='); eq != std::string::npos) {
                // The value has to be copied out before resize cuts it off. '--host=' leaves an
                // empty value here, which differs from none: value() returns it and does not reach
                // for the next argument.
                inline_value = option.substr(eq + 1);
                option.resize(eq);
            }
        }
        if (option == "--help" || option == "-h" || option == "--version") {
            // An empty inline value counts as well, so '--help=' is refused.
            if (inline_value) {
                throw UsageError(option + " takes no value");
            }
            (option == "--version" ? options.version : options.help) = true;
            // The parse goes on after a flag, so a bad argument further along still throws even
            // when --help came first.
            continue;
        }
        // Call this at most once per option: without an inline value, each call consumes one more
        // argument.
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= args.size()) {
                throw UsageError(option + " needs a value");
            }
            // The next argument is taken whatever it looks like, so '--data-dir -x' names a folder
            // called '-x'.
            return args[++i];
        };
        if (option == "--host") {
            options.host = value();
            if (options.host.empty()) {
                throw UsageError("--host needs a host name or address");
            }
        } else if (option == "--port") {
            options.port = parse_number<int>(option, value(), 0, 65535);
        } else if (option == "--data-dir") {
            std::string dir = value();
            if (dir.empty()) {
                throw UsageError("--data-dir needs a folder");
            }
            options.data_dir = dir;
        } else if (option == "--peer") {
            std::string url = value();
            // Only the length is tested here, against the same limit Peers::add applies. The form
            // of the URL, duplicates and the number of peers pass through unchecked.
            if (url.empty() || url.size() > Peers::kMaxUrlBytes) {
                throw UsageError("--peer needs a URL of 1 to " +
                                 std::to_string(Peers::kMaxUrlBytes) + " bytes");
            }
            options.peers.push_back(std::move(url));
        } else if (option == "--pages-dir") {
            std::string dir = value();
            if (dir.empty()) {
                throw UsageError("--pages-dir needs a folder");
            }
            options.pages_dir = dir;
            // Kept apart from the path because '--pages-dir .' yields the same path as the default
            // and could not be told from it afterwards.
            options.pages_dir_given = true;
        } else if (option == "--mining-threads") {
            options.mining_threads = parse_number<unsigned>(option, value(), 1, kMaxMiningThreads);
        } else if (option == "--sync-interval") {
            // 0 is a valid setting here and turns the timed looks off, whereas the deadlines below
            // start at 1 second.
            options.sync_interval = parse_number<unsigned>(option, value(), 0, kMaxSyncInterval);
        } else if (option == "--head-timeout") {
            options.head_timeout = parse_number<unsigned>(option, value(), 1, kMaxTimeout);
        } else if (option == "--body-timeout") {
            options.body_timeout = parse_number<unsigned>(option, value(), 1, kMaxTimeout);
        } else if (option == "--idle-timeout") {
            options.idle_timeout = parse_number<unsigned>(option, value(), 1, kMaxTimeout);
        } else if (option == "--max-connections") {
            options.max_connections = parse_number<unsigned>(option, value(), 1, kMaxConnections);
        } else if (option == "--allowed-host") {
            std::string name = value();
            // The size test makes sure something stands between the brackets: '[::1]' becomes
            // '::1', while '[]' keeps its brackets and is refused below for containing them.
            if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
                name = name.substr(1, name.size() - 2);  // a bracketed IPv6 address
            }
            if (name.empty() || name.size() > 253 ||
                name.find_first_of(" \t/\\[]@?#") != std::string::npos ||
                (name.find(':') != std::string::npos &&
                 name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)) {
                throw UsageError(
                    "--allowed-host needs a host name or address without a port, not '" + name +
                    "'");
            }
            options.allowed_hosts.push_back(std::move(name));
        } else if (option == "--hash-path") {
            const std::string name = value();
            // The reset matters when the option is repeated: '--hash-path avx2 --hash-path auto'
            // ends with no fixed path.
            if (name == "auto") {
                options.hash_path.reset();
            } else if (auto path = crypto::sha256x::path_from_name(name)) {
                options.hash_path = path;
            } else {
                throw UsageError("--hash-path needs auto, portable, shani, avx2 or avx512, not '" +
                                 name + "'");
            }
        } else if (option == "--sync-from") {
            std::string url = value();
            std::string why;
            // The length is tested first, so an overlong URL is never parsed and why stays empty;
            // the message then stops after the example address. The parse serves only as a check:
            // what gets stored is the text as given.
            if (url.size() > Peers::kMaxUrlBytes || !net::parse_base_url(url, {}, &why)) {
                throw UsageError(
                    "--sync-from needs a node's base URL such as "
                    "http://127.0.0.1:8080" +
                    (why.empty() ? std::string() : ": " + why));
            }
            options.sync_from = std::move(url);
        } else {
            // Quotes args[i] rather than option, so the message shows the argument with its '='
            // part. i still points at it, because no branch that calls value() was entered.
            throw UsageError("unknown argument '" + args[i] + "'");
        }
    }
    return options;
}

// The defaults and limits in this text are literals. A change to a default in NodeOptions, to
// kMaxMiningThreads or to the limits in Peers has to be repeated here by hand.
std::string node_usage() {
    return "Usage: vrax-node [OPTION]...\n"
           "Runs a VRAX node: the JSON API under /api/, the pages /, /wallet and /explorer,\n"
           "the broadcast of mined blocks to the listed peers, the relay of the blocks and\n"
           "payments it accepts, and the catch-up from peers that hold more work.\n"
           "\n"
           "  --host HOST          address to listen on (default 127.0.0.1)\n"
           "  --port PORT          port to listen on, 0 for any free port (default 8080)\n"
           "  --data-dir DIR       folder of chain.json and mempool.json, created if missing\n"
           "                       (default ~/VRAX)\n"
           "  --peer URL           register a peer, as POST /api/peers/add does; may be\n"
           "                       repeated (at most 64 peers, URLs up to 2048 bytes)\n"
           "  --pages-dir DIR      folder of index.html and wallet.html (default: the\n"
           "                       working folder, then the installed pages)\n"
           "  --mining-threads N   threads searching the proof of work, 1 to 256 (default 1)\n"
           "  --hash-path PATH     how the search hashes: auto (default: the fastest path\n"
           "                       this CPU runs that agrees with OpenSSL), portable\n"
           "                       (OpenSSL, one nonce at a time), shani, avx2 or avx512\n"
           "  --sync-from URL      before listening, download the chain of the node at URL\n"
           "                       and take it when it carries more work than the local\n"
           "                       chain and every block checks out; a chain it replaces\n"
           "                       is kept as chain.json.TIME.replaced. Start-up goes on\n"
           "                       either way.\n"
           "  --sync-interval S    seconds between looks at the peers' tips for more work\n"
           "                       (default 30; 0: only at start and when a peer's block\n"
           "                       does not fit)\n"
           "  --allowed-host NAME  a Host name the node answers besides 127.0.0.1,\n"
           "                       localhost and ::1; may be repeated. A node listening\n"
           "                       on a loopback address answers only those names, so\n"
           "                       that a web page cannot reach it through a name that\n"
           "                       resolves to this machine; a node listening elsewhere\n"
           "                       answers every name unless some are given\n"
           "  --head-timeout S     seconds a request head may take from its first byte\n"
           "                       (default 10)\n"
           "  --body-timeout S     seconds a request body may take after its head\n"
           "                       (default 30)\n"
           "  --idle-timeout S     seconds a connection may wait without a request\n"
           "                       (default 5)\n"
           "  --max-connections N  connections held at once; one more closes the one idle\n"
           "                       for longest (default 10000; the open-file limit is\n"
           "                       raised to match where the system allows)\n"
           "  -h, --help           show this text and exit\n"
           "      --version        show the release and exit\n"
           "\n"
           "Once listening it prints 'listening on http://HOST:PORT' on standard output,\n"
           "then catches up from the listed peers. A node takes a branch only when it\n"
           "carries more work (16 to the power of each block's zeros) than the blocks it\n"
           "replaces; payments of blocks taken off wait in the mempool again. Each\n"
           "reorganisation prints one line on standard output; catch-up lines go to\n"
           "standard error. One node per data folder: a second one exits with status 1.\n"
           "Connections closed by a deadline or the cap are counted, never logged one by\n"
           "one: GET /api/server shows the counts, and a line on standard error sums\n"
           "them up every minute in which they changed.\n"
           "SIGINT or SIGTERM stops it after the requests in progress; a second signal\n"
           "ends it at once. Exit status: 0 after a stop, 1 when the data folder or the\n"
           "address cannot be used, 2 for a wrong command line.\n";
}

std::string listen_url(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace vrax::node
