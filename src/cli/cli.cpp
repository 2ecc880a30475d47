/*
 * Turns the command line into one command's run and its exit status. Options are read into a
 * Context that the command handlers share, the first operand selects a row of a fixed table, and
 * that row's handler receives the remaining operands. Handlers write their result to the output
 * stream and return 0; a refusal is thrown as CliError, which run_cli prints on the error stream
 * and turns into the status. Mining is the one command here with a second thread: the miner's
 * callbacks put events in a queue, and the calling thread prints them until the target or a
 * StopFlag request ends the loop.
 */
#include "cli/cli.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "json/writer.h"
#include "client/history.h"
#include "client/http_client.h"
#include "client/payment.h"
#include "client/payment_link.h"
#include "client/public_node.h"
#include "client/stats_format.h"
#include "client/text_util.h"
#include "client/vrax_miner.h"
#include "client/wallet_service.h"
#include "paths/data_dir.h"
#include "paths/installation.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace vrax::cli {

// The command line is a thin front of the client library.
using namespace vrax::client;

namespace {

namespace fs = std::filesystem;

// The first "--" is swallowed by run; a later one is an operand like any other, because by then
// option reading is off.
const std::string OPERANDS_FOLLOW = "--";

const char* const PROGRAM_HELP =
    "Usage: vrax-cli [--node URL] [--data-dir DIR] [--passphrase-stdin] COMMAND [ARGS]\n"
    "\n"
    "Command-line wallet and miner for VRAX.\n"
    "\n"
    "Options (anywhere on the line; every argument after \"--\" is an operand):\n"
    "  --node URL          node to talk to (default: the public node)\n"
    "  --data-dir DIR      folder of the wallet file (default: ~/VRAX)\n"
    "  --passphrase-stdin  read passphrases and keys from standard input, one\n"
    "                      line each, instead of asking on the terminal\n"
    "  --help              show this help\n"
    "  --version           show the release\n"
    "\n"
    "Commands:\n"
    "  create                       make a new wallet; prints its address\n"
    "  import                       store a private key (hex) as the wallet\n"
    "  export                       print the wallet's private key (hex)\n"
    "  address                      print the wallet's address\n"
    "  balance [ADDRESS]            print the balance of ADDRESS or the wallet\n"
    "  send RECIPIENT AMOUNT        pay AMOUNT whole VRAX to RECIPIENT\n"
    "  send LINK [AMOUNT]           pay what a vrax: payment link asks for\n"
    "  history                      list the wallet's transactions in the chain\n"
    "  mine [--blocks N] [--address ADDRESS]\n"
    "                               mine until N blocks are mined or Ctrl-C\n"
    "  node                         print the URL of the node the commands use\n"
    "\n"
    "Run 'vrax-cli COMMAND --help' for one command.\n";

// One command's help. run matches name against the first operand and prints text whole; a command
// without an entry here gets PROGRAM_HELP instead.
struct CommandHelp {
    const char* name;
    const char* text;
};

constexpr CommandHelp COMMAND_HELP[] = {
    {"create",
     "Usage: vrax-cli [OPTIONS] create\n"
     "Makes a new key pair, encrypts its key under a new passphrase (at least 12\n"
     "characters; asked twice on a terminal, once from standard input) and stores\n"
     "it as the wallet, keeping a backup of a wallet it replaces. Prints the address.\n"},
    {"import",
     "Usage: vrax-cli [OPTIONS] import\n"
     "Asks for a private key (64 hex digits), then a new passphrase (at least 12\n"
     "characters; twice on a terminal, once from standard input), and stores the\n"
     "key as the wallet, keeping a backup of a wallet it replaces. Prints the address.\n"},
    {"export",
     "Usage: vrax-cli [OPTIONS] export\n"
     "Asks for the passphrase and prints the wallet's private key as 64 hex digits.\n"
     "Never share it: whoever holds it owns the wallet's coins.\n"},
    {"address",
     "Usage: vrax-cli [OPTIONS] address\n"
     "Prints the wallet's address as the wallet file names it. No passphrase is\n"
     "asked, so nothing has checked it against the key (a line on standard error\n"
     "says so; balance, history and mine read it the same way); export and send\n"
     "decrypt the key and refuse a file whose address is not the key's.\n"},
    {"balance",
     "Usage: vrax-cli [OPTIONS] balance [ADDRESS]\n"
     "Prints \"{balance} VRAX\" for ADDRESS, by default the wallet's address.\n"},
    {"send",
     "Usage: vrax-cli [OPTIONS] send RECIPIENT AMOUNT\n"
     "       vrax-cli [OPTIONS] send LINK [AMOUNT]\n"
     "Asks for the passphrase, signs a payment of AMOUNT (a whole number above 0)\n"
     "to RECIPIENT and submits it to the node; the next mined block carries it.\n"
     "RECIPIENT is an address (Base58Check, version byte 0). A payment link\n"
     "vrax:ADDRESS[?amount=N][&label=TEXT][&message=TEXT] names the recipient and\n"
     "may name the amount; an AMOUNT given as well must agree with it. Its label\n"
     "and message are printed on standard error, and a link with a parameter\n"
     "beginning with \"req-\" is refused (status 2), as is any other bad link.\n"},
    {"history",
     "Usage: vrax-cli [OPTIONS] history\n"
     "Lists the wallet's transactions in the node's chain, newest block first.\n"},
    {"mine",
     "Usage: vrax-cli [OPTIONS] mine [--blocks N] [--address ADDRESS]\n"
     "Asks the node again and again to mine a block paying ADDRESS (by default the\n"
     "wallet's address), printing the miner's lines and a statistics line after\n"
     "every attempt, until N blocks are mined or Ctrl-C. ADDRESS must be an address\n"
     "(Base58Check, version byte 0).\n"},
    {"node",
     "Usage: vrax-cli [OPTIONS] node\n"
     "Prints the URL of the node the other commands talk to: the --node URL if\n"
     "given, else the public node (settings.json in the data folder, or the host\n"
     "built in). Contacts nobody.\n"},
};

// A refusal with its one-line message.
class CliError : public std::runtime_error {
public:
    // The status becomes the exit status of the process's command: 1 for a command that failed, 2
    // for a line that could not be understood. The message may hold raw text, since run_cli passes
    // it through printable.
    explicit CliError(const std::string& message, int status = 1)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

CliError usage_error(const std::string& message) {
    return CliError(message + " (see 'vrax-cli --help')", 2);
}

// What the options said, plus the values worked out from them on first use. node and data_dir
// double as caches: an option fills them while the line is read, otherwise node_url and
// data_folder do so when a handler first needs them.
struct Context {
    CliStreams io;
    // May be null, which ask treats like a prompt without a terminal.
    SecretPrompt* prompt = nullptr;
    StopFlag& stop;
    std::optional<std::string> node{};
    std::optional<fs::path> data_dir{};
    bool passphrase_stdin = false;
    bool version = false;
    // The options of `mine`, wherever they stood on the line.
    std::optional<std::int64_t> mine_blocks{};
    std::optional<std::string> mine_address{};
    std::vector<std::string> mine_options{};  // as written, to refuse them elsewhere

    // The default folder is looked up at the first call and kept, so help, version and usage
    // errors are answered without looking for a data folder.
    fs::path data_folder() {
        if (!data_dir) {
            data_dir = paths::DATA_DIR();
        }
        return *data_dir;
    }
    fs::path wallet_file() { return data_folder() / crypto::WALLET_FILE_NAME; }

    // A --node URL returns at once, without reading the settings of the data folder. Otherwise the
    // setting is loaded once and kept in node, so its warning is printed at most once per run
    // however often a handler asks.
    std::string node_url() {
        if (node) {
            return *node;
        }
        const PublicNodeSetting setting = load_public_node_setting(data_folder());
        if (!setting.warning.empty()) {
            io.err << "⚠️ " << printable(setting.warning) << "\n";
        }
        node = setting.url;
        return *node;
    }

    // Reads one secret from standard input or the terminal. No line at all and an empty line are
    // both refused with the text in missing, so callers get a secret of at least one byte. The
    // prompt text is not shown when reading from standard input.
    crypto::SecureString ask(const std::string& prompt_text, const std::string& missing) {
        std::optional<crypto::SecureString> line;
        try {
            if (passphrase_stdin) {
                line = read_secret_line(io.in);
            } else {
                if (prompt == nullptr || !prompt->available()) {
                    throw CliError(
                        "No terminal to ask on; use --passphrase-stdin to read from "
                        "standard input");
                }
                line = prompt->read_secret(prompt_text);
            }
        } catch (const SecretLineTooLong& e) {
            // Rethrown as CliError so that run_cli prints the message as it stands; as a plain
            // exception it would get the "Error: " prefix.
            throw CliError(e.what());
        }
        if (!line || line->empty()) {
            throw CliError(missing);
        }
        // line is an optional, so returning *line without the move would copy the secret and leave
        // a second one behind for a while.
        return std::move(*line);
    }

    // A new passphrase: twice on a terminal, once from standard input.
    crypto::SecureString ask_new_passphrase() {
        // An empty answer gets the same refusal as a short one, because the "too short" text is
        // passed as the missing message.
        crypto::SecureString pass =
            ask("New passphrase (min 12 chars): ", std::string(PASSPHRASE_TOO_SHORT));
        if (!passphrase_long_enough(std::string_view(pass.data(), pass.size()))) {
            throw CliError(std::string(PASSPHRASE_TOO_SHORT));
        }
        // Input from a pipe has no second line to compare with: asking again there would consume a
        // line the caller did not supply and fail.
        if (!passphrase_stdin) {
            crypto::SecureString again = ask("Repeat the passphrase: ", "Passphrases do not match");
            if (again != pass) {
                throw CliError("Passphrases do not match");
            }
        }
        return pass;
    }
};

// Borrows the bytes without copying the secret into an ordinary string. The SecureString must
// outlive the view, which is why callers keep it in a named local.
std::string_view view(const crypto::SecureString& s) {
    return {s.data(), s.size()};
}

// The stored address, checked for form only, or the refusal `no_wallet` (or
// the file's problem). Says on stderr where the address comes from: nothing
// has checked it against the key, which takes the passphrase.
std::string stored_address(Context& ctx, const std::string& no_wallet) {
    WalletService wallet(ctx.wallet_file());
    auto address = wallet.unverified_address();
    if (!address) {
        // A missing file can come with a load warning that says more than no_wallet does; the
        // warning then takes its place. Other failures report their own message.
        if (address.error().kind == WalletFailure::NoWalletFile) {
            throw CliError(wallet.load_warning().empty() ? no_wallet
                                                         : printable(wallet.load_warning()));
        }
        throw CliError(address.error().message);
    }
    // Goes to the error stream, so a script that captures the output of address gets the address
    // alone.
    ctx.io.err << printable(wallet.unverified_address_note()) << std::endl;
    return address.value();
}

// Reports where a replaced wallet was kept.
// What create and import print: the new address, after where the replaced
// wallet was kept; or the refusal.
int report_new_wallet(Context& ctx, const WalletResult<OpenedWallet>& result) {
    // Throws on failure, so a return means that the wallet was stored. The backup's path goes to
    // the error stream and the address to the output stream, which keeps the output to one line.
    if (!result) {
        throw CliError(result.error().message);
    }
    const OpenedWallet& opened = result.value();
    if (opened.backup) {
        ctx.io.err << "The previous wallet was kept as " << printable(opened.backup->string())
                   << "\n";
    }
    ctx.io.out << opened.address << std::endl;
    return 0;
}

// Checks the upper bound only. Too few operands are each handler's own matter: balance falls back
// to the wallet's address, and send passes empty strings on to check_send_input.
void expect_args(const std::vector<std::string>& args, std::size_t max, const char* command) {
    if (args.size() > max) {
        throw usage_error(std::string("Too many arguments for '") + command + "'");
    }
}

int cmd_create(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "create");
    // Asked before the WalletService is made, so a refused passphrase ends the command before the
    // wallet file is opened.
    crypto::SecureString pass = ctx.ask_new_passphrase();
    VRAX_Miner miner;
    WalletService wallet(ctx.wallet_file());
    return report_new_wallet(ctx, wallet.create(miner, view(pass)));
}

int cmd_import(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "import");
    // The order of the two questions is also the order of the lines on standard input: with
    // --passphrase-stdin, line one is the key and line two the passphrase.
    crypto::SecureString key = ctx.ask("Private key (hex): ", "No private key given");
    crypto::SecureString pass = ctx.ask_new_passphrase();
    VRAX_Miner miner;
    WalletService wallet(ctx.wallet_file());
    return report_new_wallet(ctx, wallet.import_key(miner, view(key), view(pass)));
}

int cmd_export(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "export");
    WalletService wallet(ctx.wallet_file());
    // Checked before the passphrase is asked, so nobody types one for a wallet that is not there.
    // An empty record together with a load warning means the file had a problem, and the warning
    // says which.
    if (wallet.record().as_object().empty()) {
        throw CliError(wallet.load_warning().empty() ? "No wallet loaded."
                                                     : printable(wallet.load_warning()));
    }
    crypto::SecureString pass =
        ctx.ask("Passphrase to decrypt the private key: ", "No passphrase given");
    auto exported = wallet.export_key(view(pass));
    if (!exported) {
        throw CliError(exported.error().message);
    }
    const crypto::SecureString& hex = exported.value();
    ctx.io.err << "⚠️ NEVER share this private key with anyone!" << std::endl;
    // Written straight from the SecureString's bytes, without an ordinary string in between that
    // would hold a copy of the key.
    ctx.io.out.write(hex.data(), static_cast<std::streamsize>(hex.size()));
    ctx.io.out << std::endl;
    return 0;
}

int cmd_address(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "address");
    ctx.io.out << printable(stored_address(ctx, "No wallet loaded.")) << std::endl;
    return 0;
}

int cmd_node(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "node");
    ctx.io.out << printable(ctx.node_url()) << std::endl;
    return 0;
}

int cmd_balance(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 1, "balance");
    std::string address;
    if (args.empty()) {
        address = stored_address(ctx, "No wallet loaded.");
    } else {
        // An address given by hand is trimmed and must not be empty; its form is not checked here,
        // unlike the recipient of send and the --address of mine.
        address = std::string(trim(args[0]));
        if (address.empty()) {
            throw CliError("The address is empty");
        }
    }
    VRAX_Miner miner;
    const std::string url = ctx.node_url();
    miner.set_node(url);
    miner.set_address(address);
    std::string reason;
    auto balance = miner.get_balance(&reason);
    if (!balance) {
        throw CliError("Could not get the balance: " + printable(reason));
    }
    ctx.io.out << balance->to_string() << " VRAX" << std::endl;
    return 0;
}

// Settles recipient and amount first, then the wallet, then the passphrase, and contacts the node
// last. Everything that can be refused from the line alone is refused before a secret is asked,
// and nothing is posted unless the key was decrypted.
int cmd_send(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 2, "send");
    std::string recipient_arg = !args.empty() ? args[0] : std::string();
    std::string amount_arg = args.size() > 1 ? args[1] : std::string();
    // An address never holds ":", so a recipient that does is a payment link.
    if (recipient_arg.find(':') != std::string::npos) {
        auto parsed = parse_payment_link(recipient_arg);
        if (const auto* refusal = std::get_if<PaymentLinkRefusal>(&parsed)) {
            throw CliError(std::string(INVALID_PAYMENT_LINK) + refusal->reason, 2);
        }
        const PaymentLink& link = std::get<PaymentLink>(parsed);
        // With amount=5 in the link, an AMOUNT of 5 or none gives 5, while 7 or text that is no
        // amount is refused with status 2. A link without an amount leaves the operand as it was,
        // possibly empty, for check_send_input to judge. An empty AMOUNT argument counts as not
        // given.
        if (link.amount) {
            if (!amount_arg.empty()) {
                const auto given = parse_amount(trim(amount_arg));
                if (!given || *given != *link.amount) {
                    throw CliError("The amount " + printable(amount_arg) +
                                       " does not agree with the link's amount " +
                                       link.amount->to_string(),
                                   2);
                }
            }
            amount_arg = link.amount->to_string();
        }
        // From here on a link and a plain recipient take the same path, so the address in a link
        // passes the same checks as a typed one.
        recipient_arg = link.address;
        // Shown, never interpreted.
        if (link.label) {
            ctx.io.err << "Label: " << printable(*link.label) << "\n";
        }
        if (link.message) {
            ctx.io.err << "Message: " << printable(*link.message) << "\n";
        }
    }
    auto checked = check_send_input(recipient_arg, amount_arg);
    if (auto* message = std::get_if<std::string>(&checked)) {
        throw CliError(*message);
    }
    const SendRequest request = std::get<SendRequest>(checked);
    // check_send_input alone is not relied on for the address: coins sent to a mistyped recipient
    // could not be called back, so this second check comes before anything is signed.
    if (const auto refusal = refuse_non_address(request.recipient)) {
        throw CliError("The recipient " + *refusal);
    }
    WalletService wallet(ctx.wallet_file());
    if (wallet.record().as_object().empty()) {
        throw CliError(wallet.load_warning().empty() ? "Wallet not loaded or no private key"
                                                     : printable(wallet.load_warning()));
    }
    crypto::SecureString pass = ctx.ask("Passphrase: ", "No passphrase given");
    VRAX_Miner miner;
    if (auto opened = wallet.load(miner, view(pass)); !opened) {
        throw CliError(opened.error().message);
    }
    // The key has been decrypted by now and the passphrase has no further use. It is overwritten
    // here, not at the end of the function, so it does not stay in memory while the request to the
    // node is waited for.
    OPENSSL_cleanse(pass.data(), pass.size());
    // Depends on the successful load above: the key is dereferenced below without another check,
    // so this must not move ahead of it.
    const std::optional<crypto::PrivateKey> sk = miner.sk();
    // Whole seconds since the Unix epoch, taken from the wall clock; a steady clock would give a
    // number with no meaning outside this machine.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json::Value tx = build_transaction(miner.address(), request, now, *sk);
    const SendOutcome outcome = post_transaction(ctx.node_url(), tx, request);
    if (!outcome.ok) {
        std::string message = outcome.message;
        // Takes line ends off the tail before printable sees them, so "refused\r\n" becomes
        // "refused" and does not end in escaped characters.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        message = printable(message);
        if (outcome.maybe_delivered) {
            // Paying again blindly could pay twice: the node may have taken it.
            message +=
                "\nThe payment may have reached the node. Before paying again, check with "
                "'vrax-cli history' (once a block is mined) or the node's /api/mempool whether "
                "it is there.";
        }
        throw CliError(message);
    }
    ctx.io.out << printable(outcome.message) << std::endl;
    return 0;
}

int cmd_history(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "history");
    const std::string address = stored_address(ctx, "No wallet loaded.");
    const HistoryText history = fetch_history(ctx.node_url(), address);
    if (!history.ok) {
        throw CliError(printable(history.text));
    }
    // Entries end with a blank line; keep the tabs and line ends, escape the rest.
    std::string text;
    std::size_t start = 0;
    // Splits on "\n" and puts each one back. For "a\nb\n" the starts are 0, 2 and 4; 4 equals the
    // size, where find gives npos and the last piece is empty, so the text comes out with its two
    // line ends and no extra one. The <= lets that last round happen, and substr accepts a start
    // equal to the size.
    while (start <= history.text.size()) {
        const auto end = history.text.find('\n', start);
        const auto line =
            std::string_view(history.text)
                .substr(start, end == std::string::npos ? std::string::npos : end - start);
        text += printable(line);
        if (end == std::string::npos) {
            break;
        }
        text += '\n';
        start = end + 1;
    }
    ctx.io.out << text;
    // Ends the output with a line end whatever the text was; an empty history text prints one
    // blank line.
    if (text.empty() || text.back() != '\n') {
        ctx.io.out << '\n';
    }
    ctx.io.out.flush();
    return 0;
}

// What the mining thread hands to the command's own thread.
struct MineEvent {
    // Says which other field counts: line for Log, stats for Stats, neither for BlockMined.
    enum class Kind { Log, BlockMined, Stats } kind;
    std::string line;
    MiningStats stats;
};

// Carries events from the mining thread to the thread that prints, in the order they were pushed.
// It has no size limit; cmd_mine empties it on each round of its loop.
class MineQueue {
public:
    void push(MineEvent e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        // Called after the lock is released, so the woken thread does not run straight into a
        // mutex that is still held.
        cv_.notify_all();
    }
    // Waits at most d for events and takes them all.
    std::deque<MineEvent> take(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so events pushed earlier are returned at once,
        // and a spurious wake-up goes back to waiting. On timeout the exchange returns an empty
        // queue.
        cv_.wait_for(lock, d, [this] { return !events_.empty(); });
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;  // guards events_
    std::condition_variable cv_;
    std::deque<MineEvent> events_;
};

// The whole text must be the number. "10x" stops at the x and is refused, "" and "+5" do not
// parse, a value too large for 64 bits sets ec, and "0" and "-3" parse but fail the test for at
// least 1.
std::int64_t parse_block_count(const std::string& text) {
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end || n < 1) {
        throw usage_error("--blocks needs a whole number of at least 1, not '" + printable(text) +
                          "'");
    }
    return n;
}

// The value of the option `name` standing at args[i], written "--name=value"
// or as the next argument (i then moves on to it).
std::string option_value(const std::vector<std::string>& args, std::size_t& i,
                         const std::string& name) {
    // With name "--blocks", the argument "--blocks=5" matches on its first 9 characters and yields
    // "5"; "--blocks=" yields an empty value, which is left to the caller to judge. In the other
    // form the next argument is taken whatever it looks like, so in "--node --help" the word
    // --help is the URL.
    const std::string& a = args[i];
    if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) {
        return a.substr(name.size() + 1);
    }
    if (i + 1 >= args.size()) {
        throw usage_error(name + " needs a value");
    }
    return args[++i];
}

// Its options come through ctx, not args, because read_option has already taken them off the line.
// Without --blocks, target is empty and only a stop request ends the loop.
int cmd_mine(Context& ctx, const std::vector<std::string>& args) {
    expect_args(args, 0, "mine");
    const std::optional<std::int64_t> target = ctx.mine_blocks;
    std::optional<std::string> address = ctx.mine_address;
    if (address && address->empty()) {
        throw CliError("The address is empty");
    }
    // Rewards paid to a typo can never be spent.
    if (address) {
        if (const auto refusal = refuse_non_address(*address)) {
            throw CliError("The mining address " + *refusal);
        }
    }
    if (!address) {
        address = stored_address(ctx, "No wallet loaded.");
    }
    const std::string url = ctx.node_url();

    // Declared before miner, so it is destroyed after it: the miner's callbacks hold a reference
    // to this queue.
    MineQueue queue;
    VRAX_Miner miner;
    miner.set_node(url);
    miner.set_address(*address);
    miner.set_log_callback([&queue](const std::string& line) {
        queue.push({MineEvent::Kind::Log, line, {}});
    });
    // Every failed pass reports its reason; one line per change of reason, so
    // an unreachable node shows at once without a line every half second.
    std::string last_failure;  // touched by the mining thread only
    // Reasons A, A, B, A give three lines: a repeat is dropped, but a reason that comes back after
    // another one is reported again.
    miner.set_failure_callback([&queue, &last_failure](const std::string& reason) {
        if (reason != last_failure) {
            last_failure = reason;
            queue.push({MineEvent::Kind::Log, "❌ No block: " + reason, {}});
        }
    });
    // Called from this thread's loops only, so the output stream is not written by two threads at
    // once. Text that came through the miner is escaped before it reaches the terminal.
    auto print = [&ctx](const MineEvent& e) {
        switch (e.kind) {
            case MineEvent::Kind::Log:
                ctx.io.out << printable(e.line) << std::endl;
                break;
            case MineEvent::Kind::BlockMined:
                ctx.io.out << "⛏️ Block mined!" << std::endl;
                break;
            case MineEvent::Kind::Stats:
                ctx.io.out << printable(format_stats_line(e.stats)) << std::endl;
                break;
        }
    };

    ctx.io.out << "📡 Connected to node: " << printable(url) << std::endl;
    // Armed before mining starts and disarmed after it stops, so request_if_armed can succeed
    // during the whole of that time. A request made while start_mining is still running is kept in
    // the flag and ends the loop at its first test.
    ctx.stop.set_armed(true);
    std::int64_t counted = 0;  // touched by the mining thread only
    // Runs on the mining thread. The lambda counts in its own copy of counted, which is why it is
    // mutable; the variable outside stays 0. With a target of 2 the first block makes the count 1
    // and the second makes it 2, which asks the miner to stop from within the callback. Without a
    // target nothing is counted.
    miner.start_mining(
        [&queue, &miner, target, counted](const std::string& event,
                                          const std::optional<MiningStats>& data) mutable {
            if (event == EVENT_BLOCK_MINED) {
                // Stop before the next request, so no block beyond the target is mined.
                if (target && ++counted >= *target) {
                    miner.request_stop();
                }
                queue.push({MineEvent::Kind::BlockMined, {}, {}});
            } else if (event == EVENT_STATS && data) {
                queue.push({MineEvent::Kind::Stats, {}, *data});
            }
        });
    bool done = false;
    while (!done && !ctx.stop.requested()) {
        // The 100 ms bound is what lets a stop request be noticed while no events arrive.
        for (const MineEvent& e : queue.take(std::chrono::milliseconds(100))) {
            print(e);
            // The end is taken from the statistics, not from BlockMined, so the last block's
            // statistics line is printed before mining is reported as stopped. The rest of the
            // batch is still printed, because done is tested by the outer loop only.
            if (e.kind == MineEvent::Kind::Stats && target && e.stats.blocks >= *target) {
                done = true;
            }
        }
    }
    miner.stop_mining();
    ctx.stop.set_armed(false);
    // Collects what was pushed between the last take and the stop; without it those lines would be
    // lost. The wait is zero because nothing new is expected.
    for (const MineEvent& e : queue.take(std::chrono::milliseconds(0))) {
        print(e);
    }
    ctx.io.out << "⏹ Mining stopped" << std::endl;
    return 0;
}

using Handler = int (*)(Context&, const std::vector<std::string>&);

// A row of the command table: the word on the line, the function it runs, and whether
// protect_secrets must be called first.
struct Command {
    const char* name;
    Handler handler;
    bool reads_secrets;  // asks for a passphrase or a key, and may hold a decrypted key
};

// A new command needs a row here and one in COMMAND_HELP. The last column matters: a handler that
// asks for secrets but is marked false would run without the protect_secrets call.
constexpr Command COMMANDS[] = {
    {"create", cmd_create, true},    {"import", cmd_import, true},    {"export", cmd_export, true},
    {"address", cmd_address, false}, {"balance", cmd_balance, false}, {"send", cmd_send, true},
    {"history", cmd_history, false}, {"mine", cmd_mine, false},       {"node", cmd_node, false},
};

// Reads the option at args[i] into ctx (moving i past its value). Options may
// stand anywhere, so an operand that begins with "-" must follow "--".
void read_option(const std::vector<std::string>& args, std::size_t& i, Context& ctx, bool& help) {
    // Called by run for arguments that begin with "-" other than "--". When an option is repeated
    // the later value replaces the earlier one.
    const std::string& a = args[i];
    auto value = [&](const std::string& name) { return option_value(args, i, name); };
    if (a == "--help" || a == "-h") {
        help = true;
    } else if (a == "--version") {
        ctx.version = true;
    } else if (a == "--node" || a.starts_with("--node=")) {
        std::string url = value("--node");
        std::string error;
        // The parse only checks the URL; the text is kept as it was written, and that is what the
        // node command prints.
        if (!parse_base_url(url, &error)) {
            throw usage_error("Invalid node URL '" + printable(url) + "': " + error);
        }
        ctx.node = url;
    } else if (a == "--data-dir" || a.starts_with("--data-dir=")) {
        std::string dir = value("--data-dir");
        // An empty path joined with the wallet's file name would be a bare file name, so the
        // wallet would be looked for in the current folder.
        if (dir.empty()) {
            throw usage_error("--data-dir needs a folder");
        }
        ctx.data_dir = fs::path(dir);
    } else if (a == "--passphrase-stdin") {
        ctx.passphrase_stdin = true;
    } else if (a == "--blocks" || a.starts_with("--blocks=")) {
        // Noted apart from the value so that run can refuse it for other commands: "balance
        // --address X" fails with "Unknown option '--address' for 'balance'" and does not silently
        // show the wallet's own balance.
        ctx.mine_options.push_back("--blocks");
        ctx.mine_blocks = parse_block_count(value("--blocks"));
    } else if (a == "--address" || a.starts_with("--address=")) {
        ctx.mine_options.push_back("--address");
        ctx.mine_address = std::string(trim(value("--address")));
    } else {
        // The hint about "--" is given for something like "-5", which may be meant as an operand,
        // but not for "--foo" or a lone "-".
        throw usage_error("Unknown option '" + printable(a) + "'" +
                          (a == "-" || a[1] == '-' ? std::string()
                                                   : " (put operands that begin with '-' "
                                                     "after '--')"));
    }
}

// Reads the whole line before acting on it. The answers then come in a fixed order: help, version,
// the first refused option, a missing command, an unknown command, a mine option given to another
// command, and last the command itself.
int run(const std::vector<std::string>& args, Context& ctx,
        const std::function<void()>& protect_secrets) {
    if (args.empty()) {
        ctx.io.err << PROGRAM_HELP;
        return 2;
    }
    std::vector<std::string> operands;  // the command's name first
    bool help = false;
    // The first refusal waits until the whole line is read: --help anywhere
    // still shows the help.
    std::optional<CliError> refused;
    bool only_operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument is an operand; testing for it first also keeps a[0] meaningful in the
        // test that follows.
        if (only_operands || a.empty() || a[0] != '-') {
            operands.push_back(a);
        } else if (a == OPERANDS_FOLLOW) {
            only_operands = true;
        } else {
            // A refusal does not end the loop. If the value was read before it was refused, i has
            // already moved past it, so in "--blocks x" the x is not mistaken for a command.
            try {
                read_option(args, i, ctx, help);
            } catch (const CliError& e) {
                if (!refused) {
                    refused = e;
                }
            }
        }
    }
    const Command* command = nullptr;
    if (!operands.empty()) {
        // Names in the table are distinct, so at most one row matches and going on to the end
        // changes nothing.
        for (const Command& c : COMMANDS) {
            command = operands[0] == c.name ? &c : command;
        }
    }
    // Help wins over refused options and unknown commands: "foo --help" prints the general text
    // with status 0.
    if (help) {
        const char* text = PROGRAM_HELP;
        for (const CommandHelp& h : COMMAND_HELP) {
            text = command != nullptr && operands[0] == h.name ? h.text : text;
        }
        ctx.io.out << text;
        return 0;
    }
    if (ctx.version) {
        ctx.io.out << "vrax-cli " << paths::version() << "\n";
        return 0;
    }
    if (refused) {
        throw *refused;
    }
    if (operands.empty()) {
        throw usage_error("No command given");
    }
    if (command == nullptr) {
        throw usage_error("Unknown command '" + printable(operands[0]) + "'");
    }
    if (command->handler != cmd_mine && !ctx.mine_options.empty()) {
        throw usage_error("Unknown option '" + ctx.mine_options.front() + "' for '" +
                          command->name + "'");
    }
    // Handlers count their operands with expect_args, so the command's own name has to go first.
    operands.erase(operands.begin());
    // Must come before the handler, which may read a secret as its first step. An empty function
    // is allowed and skipped.
    if (command->reads_secrets && protect_secrets) {
        protect_secrets();
    }
    return command->handler(ctx, operands);
}

}  // namespace

// True for the first request made while armed, and false for one made unarmed or after another
// request, so the caller can tell whether this call did the stopping. Test and change share one
// lock, so two threads cannot both get true. Because it locks a mutex, it must not be called from
// inside a signal handler.
bool StopFlag::request_if_armed() {
    std::lock_guard lock(mutex_);
    if (!armed_ || requested_) {
        return false;
    }
    requested_ = true;
    return true;
}

// Sets the request whether armed or not. Made before mining begins, it lets cmd_mine skip its loop
// and go straight to stopping.
void StopFlag::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
}

bool StopFlag::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

// Leaves requested_ as it is, so disarming does not forget a request and arming again does not
// start afresh.
void StopFlag::set_armed(bool armed) {
    std::lock_guard lock(mutex_);
    armed_ = armed;
}

// Names the bound but nothing of the line itself, since the message ends up on the error stream.
SecretLineTooLong::SecretLineTooLong()
    : std::runtime_error("The line read is longer than " + std::to_string(MAX_SECRET_LINE) +
                         " bytes") {}

// Reads byte by byte into a SecureString, so no ordinary string holds the secret on the way.
// nullopt means the input had already ended; an empty line gives an empty string. A last line
// without a line end is accepted. When the line is too long, the rest of it stays unread.
std::optional<crypto::SecureString> read_secret_line(std::istream& in) {
    crypto::SecureString line;
    bool any = false;
    char c = 0;
    while (in.get(c)) {
        any = true;
        if (c == '\n') {
            break;
        }
        // One byte more than the bound leaves room for the "\r" of "\r\n".
        if (line.size() > MAX_SECRET_LINE) {
            throw SecretLineTooLong();
        }
        line.push_back(c);
    }
    // MAX_SECRET_LINE bytes followed by "\r\n" reach this point one byte over, ending in "\r", and
    // pass. One ordinary byte too many, followed by "\n" or the end of input, also gets past the
    // loop's test and is caught here.
    if (line.size() > MAX_SECRET_LINE &&
        !(line.size() == MAX_SECRET_LINE + 1 && line.back() == '\r')) {
        throw SecretLineTooLong();
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The one place where exceptions become a message and a status. CliError is caught first because
// it is itself a std::exception; in the other order its status would be lost and each usage error
// would return 1.
int run_cli(const std::vector<std::string>& args, CliStreams io, SecretPrompt* prompt,
            StopFlag& stop, const std::function<void()>& protect_secrets) {
    Context ctx{io, prompt, stop};
    try {
        return run(args, ctx, protect_secrets);
    } catch (const CliError& e) {
        io.err << printable(e.what()) << std::endl;
        return e.status();
    } catch (const std::exception& e) {
        io.err << "Error: " << printable(e.what()) << std::endl;
        return 1;
    }
}

}  // namespace vrax::cli
