/*
 * Runs the command line end to end inside the test process: a test hands run_cli an argument list
 * and string streams, then compares exit status, standard output and standard error with the
 * expected text. The fixture gives a test its own data folder and stop flag, and its helpers build
 * on one another, create() calling cli() and cli() calling raw(). Servers started in the process
 * stand in for the node, and their handlers count or keep requests so that a test can prove what
 * was sent or that nothing was. Refusals are often checked by comparing a snapshot of the folder
 * taken before the command with one taken after. Status 0 means success, 1 a refused or failed
 * operation, and 2 wrong usage.
 */
#include "cli/cli.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "client/public_node.h"
#include "client/stub_node.h"
#include "net/hostile_server.h"
#include "paths/installation.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace vrax::cli {
namespace {

namespace fs = std::filesystem;

// Six letters, a space and five letters make 12, the shortest passphrase that create accepts, so
// the tests that use it also cover the lower limit.
const std::string kPass = "twelve chars";  // exactly 12
// The address of the key 1 (the generator point): a valid recipient.
const std::string kYou = "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG";

// What one run left behind. The streams are copied into strings, so a result stays usable after
// the streams of the run are gone.
struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// A node that takes every payment, counting them in `posts`.
client::test::StubNode taking_payments(std::atomic<int>& posts) {
    return client::test::StubNode([&posts](httplib::Server& s) {
        s.Post("/api/transaction", [&posts](const httplib::Request&, httplib::Response& res) {
            ++posts;
            res.set_content("{\"status\":\"ok\"}\n", "application/json");
        });
    });
}

// The address with one character changed, so its checksum fails.
std::string with_bad_checksum(std::string address) {
    // Needs at least 11 characters. In kYou the character at index 10 is 's', which becomes 'x';
    // an 'x' there would become 'y', so the text changes whatever it held. Both letters belong to
    // the Base58 alphabet, which leaves the checksum as the part that fails.
    address[10] = address[10] == 'x' ? 'y' : 'x';
    return address;
}

// Answers prompts from a script, like a person at the terminal.
class ScriptedPrompt : public SecretPrompt {
public:
    explicit ScriptedPrompt(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    bool available() const override { return true; }
    std::optional<crypto::SecureString> read_secret(const std::string& prompt) override {
        // Recorded before the script is checked for a remaining answer, so a question that gets no
        // answer still shows up in prompts.
        prompts.push_back(prompt);
        // A script that has run out answers with nullopt, not with an empty secret, so a question
        // too many can be told from an empty entry.
        if (next_ == answers_.size()) {
            return std::nullopt;
        }
        const std::string& a = answers_[next_++];
        return crypto::SecureString(a.begin(), a.end());
    }
    std::vector<std::string> prompts;

private:
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
};

// GoogleTest builds a new fixture object for each test, so neither a wallet nor a stop request
// carries over from one test to the next. Within a test the folder persists between runs, which is
// how create() prepares the commands that follow it.
class CliTest : public ::testing::Test {
protected:
    // Puts the data folder, --passphrase-stdin and, if given, --node in front of args. Secrets are
    // therefore read from input, one per line. Without a node the command falls back on the
    // settings file or the built-in host, so tests that expect an answer from a server pass its
    // URL.
    CliRun cli(std::vector<std::string> args, const std::string& input = "",
               std::optional<std::string> node = std::nullopt) {
        std::vector<std::string> full = {"--data-dir", dir_.string(), "--passphrase-stdin"};
        if (node) {
            full.push_back("--node");
            full.push_back(*node);
        }
        full.insert(full.end(), args.begin(), args.end());
        return raw(full, input);
    }
    // Adds no options of its own, so a caller that works with files must name the data folder
    // itself. It passes no prompt, which makes the run look like one without a terminal.
    CliRun raw(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        // The streams are handed over by reference and read back afterwards. stop_ belongs to the
        // fixture, so another thread can request a stop while this call is still running.
        const int status = run_cli(args, {in, out, err}, nullptr, stop_);
        return {status, out.str(), err.str()};
    }
    fs::path wallet() const { return dir_ / "wallet_gui.json"; }
    // Every file of the data folder with its content.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by file name, so two snapshots are equal when the same names hold the same text,
        // regardless of the order in which the directory lists them. An added backup or temporary
        // file shows up as a difference just as a changed wallet does.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir_)) {
            files[e.path().filename().string()] = json::read_file(e.path());
        }
        return files;
    }
    // Makes a wallet protected by kPass and returns its address, which later checks compare with.
    std::string create() {
        CliRun r = cli({"create"}, kPass + "\n");
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        // Cuts the newline that ends the printed address. Should nothing have been printed, size()
        // - 1 wraps round to the largest value and substr yields an empty string, so a failed run
        // does not throw here.
        return r.out.substr(0, r.out.size() - 1);
    }

    // Must stay above dir_, which is initialised from it: members are built in the order of their
    // declaration.
    vrax::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    StopFlag stop_;
};

// The help of a command is asked for without a data folder, wallet or node, so it has to be
// answered before any of these is needed.
TEST_F(CliTest, HelpForTheProgramAndEveryCommand) {
    CliRun r = raw({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: vrax-cli")) << r.out;
    for (const char* c :
         {"create", "import", "export", "address", "balance", "send", "history", "mine", "node"}) {
        CliRun h = raw({c, "--help"});
        EXPECT_EQ(h.status, 0) << c;
        EXPECT_NE(h.out.find(std::string("vrax-cli [OPTIONS] ") + c), std::string::npos) << c;
    }
}

TEST_F(CliTest, VersionPrintsTheProgramAndItsRelease) {
    // The option counts alone and after a command. In the second case it wins over balance, which
    // would otherwise need an address and a node.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"balance", "--version"}}) {
        CliRun r = raw(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "vrax-cli " + std::string(paths::version()) + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// Checks the order of precedence: --node comes before the host in settings.json, and that comes
// before the built-in host. The settings give a host alone, to which the scheme http and port 8080
// are added, whereas a --node URL is printed as given.
TEST_F(CliTest, NodePrintsTheNodeTheCommandsWouldUse) {
    struct Case {
        const char* label;
        std::optional<std::string> settings;  // settings.json, if any
        std::optional<std::string> node;      // --node, if given
        std::string expected;
    };
    const std::string built_in =
        "http://" + std::string(client::default_public_node_host()) + ":8080\n";
    // The third file holds a lone "{", which is not valid JSON. The command then uses the built-in
    // host and still ends with status 0, so a damaged settings file does not stop it.
    const Case cases[] = {
        {"no settings file", std::nullopt, std::nullopt, built_in},
        {"a host in the settings", R"({"public_node_host": "seed.example.org"})", std::nullopt,
         "http://seed.example.org:8080\n"},
        {"an unusable settings file", "{", std::nullopt, built_in},
        {"--node first", R"({"public_node_host": "seed.example.org"})", "http://127.0.0.1:9",
         "http://127.0.0.1:9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so the file of the case before has to go first; otherwise a
        // case without settings would read the old ones. Removing a file that is not there is no
        // error.
        fs::remove(dir_ / "settings.json");
        if (c.settings) {
            // The stream is a temporary that is destroyed at the end of this statement, which
            // flushes and closes the file before the command reads it.
            std::ofstream(dir_ / "settings.json") << *c.settings;
        }
        CliRun r = cli({"node"}, "", c.node);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
    EXPECT_EQ(cli({"node", "extra"}).status, 2);
}

TEST_F(CliTest, UsageErrorsAreOneLineAndStatusTwo) {
    // The cases cover an option without a command, an unknown command or option, an option that
    // lacks its value, a value that is not accepted, and an operand too many. The last one shows
    // that --blocks is tied to mine: send refuses it although the option exists.
    const std::vector<std::vector<std::string>> cases = {
        {"--passphrase-stdin"},
        {"frobnicate"},
        {"--verbose", "address"},
        {"--node"},
        {"--node", "ftp://x", "balance", "1A"},
        {"address", "extra"},
        {"mine", "--blocks", "0"},
        {"mine", "--blocks", "two"},
        {"mine", "--fast"},
        {"mine", "extra"},
        {"address", "-x"},
        {"address", "-"},
        {"send", "--blocks", "1", "1A", "5"},
    };
    for (const auto& args : cases) {
        // Goes through raw() so that the arguments are exactly those listed. With cli() the first
        // case would hold --passphrase-stdin twice.
        CliRun r = raw(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        // One newline means one line of text: the error does not bring the whole usage with it,
        // unlike a run without arguments.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliTest, NoArgumentsPrintTheUsage) {
    CliRun r = raw({});
    // The usage goes to standard error with status 2 here, whereas --help prints it on standard
    // output with status 0. A script that reads standard output gets nothing from a call it left
    // incomplete.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("Usage: vrax-cli")) << r.err;
    EXPECT_NE(r.err.find("send RECIPIENT AMOUNT"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, OptionsMayStandAnywhereAndOperandsAfterTwoDashes) {
    std::atomic<int> posts{0};
    std::string recipient;
    // The handler writes recipient on a server thread while the test reads it on its own. The
    // counter needs no lock because it is atomic.
    std::mutex recipient_mutex;  // guards recipient
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request& req, httplib::Response& res) {
            ++posts;
            std::lock_guard lock(recipient_mutex);
            recipient = json::parse(req.body).find("recipient")->as_string();
            res.set_content("{\"status\":\"ok\"}\n", "application/json");
        });
    });
    const std::string me = create();
    const std::string dir = dir_.string();
    // Options after the command, between its operands and at the end.
    CliRun address = raw({"address", "--data-dir", dir});
    EXPECT_EQ(address.status, 0) << address.err;
    EXPECT_EQ(address.out, me + "\n");
    // The operands are the recipient and "5", with --node and its value between them. The data
    // folder is given in the "--name=value" form, where the calls above use two separate
    // arguments.
    CliRun sent =
        raw({"send", kYou, "--node", node.url(), "5", "--data-dir=" + dir, "--passphrase-stdin"},
            kPass + "\n");
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(posts.load(), 1);
    {
        std::lock_guard lock(recipient_mutex);
        EXPECT_EQ(recipient, kYou);
    }
    CliRun help = raw({"send", kYou, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: vrax-cli [OPTIONS] send")) << help.out;

    // An option is never taken for an operand, and an operand that begins
    // with "-" needs "--" in front of it.
    const auto before = snapshot();
    // The first and third cases differ by the "--" alone. Without it --passphrase-stdin is read as
    // an option, which leaves "5" as the single operand, so the amount is missing. With it the
    // same text becomes the recipient and fails as an address. Likewise "-5" is an unknown option
    // before "--" and a negative amount after it, which changes the status from 2 to 1.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } refused[] = {
        {{"send", "--passphrase-stdin", "5"}, 1, "Enter recipient and amount"},
        {{"send", kYou, "-5"},
         2,
         "Unknown option '-5' (put operands that begin with '-' after '--') (see 'vrax-cli "
         "--help')"},
        {{"send", "--", "--passphrase-stdin", "5"},
         1,
         "The recipient '--passphrase-stdin' is not an address (Base58Check with version byte "
         "0)"},
        {{"send", "--", kYou, "-5"}, 1, "Amount must be positive"},
        {{"address", "--", "--data-dir"},
         2,
         "Too many arguments for 'address' (see 'vrax-cli "
         "--help')"},
    };
    for (const auto& c : refused) {
        // cli() already passes --passphrase-stdin, so the first case gives it twice, and that is
        // accepted.
        CliRun r = cli(c.args, kPass + "\n", node.url());
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before);
    }
    // The one payment is the accepted one from above; none of the refused calls reached the node.
    EXPECT_EQ(posts.load(), 1);
}

TEST_F(CliTest, SendRefusesARecipientThatIsNotAnAddress) {
    std::atomic<int> posts{0};
    client::test::StubNode node = taking_payments(posts);
    create();
    const auto before = snapshot();
    const std::string changed = with_bad_checksum(kYou);
    // The column shown is the recipient as the error prints it. It differs from the input in one
    // case: U+202E, which reverses the direction of the text after it, is the bytes e2 80 ae in
    // UTF-8, and these appear as visible escapes instead of acting on the terminal.
    const struct {
        std::string recipient;
        std::string shown;
    } cases[] = {
        {"1You", "1You"},
        {changed, changed},
        // Version 5 (a script address elsewhere), with a valid checksum.
        {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy"},
        {kYou + "\u202E", kYou + "\\xe2\\x80\\xae"},
        {"0x1234", "0x1234"},
    };
    for (const auto& c : cases) {
        // Refused before the wallet is opened: no passphrase is read.
        CliRun r = cli({"send", c.recipient, "5"}, "", node.url());
        EXPECT_EQ(r.status, 1) << c.shown;
        EXPECT_EQ(r.err, "The recipient '" + c.shown +
                             "' is not an address (Base58Check with version byte 0)\n");
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(posts.load(), 0);
}

TEST_F(CliTest, TextFromTheWalletFileAndTheNodeReachesTheTerminalEscaped) {
    const std::string me = create();
    auto record = json::parse(json::read_file(wallet()));
    record.as_object().set("address", "1abc\u202Edcba\u2066\x1b[2J");
    json::replace_file_atomically(wallet(), json::to_text(record, json::Style::File));
    // Not an address: refused without being shown.
    CliRun r = cli({"address"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Refused: the wallet file " + wallet().string() +
                         " is not a wallet: its \"address\" is not an address (Base58Check with "
                         "version byte 0)\n");
    // Decrypted, the key's own address differs: the file's text is shown escaped.
    CliRun opened = cli({"send", kYou, "5"}, kPass + "\n");
    EXPECT_EQ(opened.status, 1);
    EXPECT_EQ(opened.err, "Refused: the wallet file " + wallet().string() +
                              " names 1abc\\xe2\\x80\\xaedcba\\xe2\\x81\\xa6\\x1b[2J, but its "
                              "key's address is " +
                              me + ". The file was altered; restore it from a backup.\n");
    // Puts the true address back, because the altered file would be refused before the node is
    // asked and its answer would not be tested.
    record.as_object().set("address", me);
    json::replace_file_atomically(wallet(), json::to_text(record, json::Style::File));

    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            // The body carries a direction override and the terminal sequence that sets a window
            // title, closed by the byte 07. They arrive in an error answer, whose text the command
            // repeats to the user.
            res.set_content("{\"error\":\"evil\u202Elive\x1b]0;x\x07\"}", "application/json");
        });
    });
    CliRun refused = cli({"send", kYou, "5"}, kPass + "\n", node.url());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Transaction failed: {\"error\":\"evil\\xe2\\x80\\xaelive\\x1b]0;x\\x07\"}\n");
}

// address, balance, history and mine never ask for the passphrase: they
// check what they can of the file and say where the address comes from.
TEST_F(CliTest, CommandsThatDoNotDecryptCheckTheFileAndSayWhereTheAddressComesFrom) {
    std::atomic<int> requests{0};
    client::test::StubNode node([&](httplib::Server& s) {
        s.Get(R"(/api/balance/(.*))", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(R"({"balance":4})", "application/json");
        });
        s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(R"([{"index":0,"timestamp":0,"transactions":[]}])", "application/json");
        });
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(R"({"hash":")" + std::string(64, 'a') + "\"}", "application/json");
        });
    });
    const std::string me = create();
    // The line expected on standard error from the commands below. It says that the address was
    // taken from the file without proof that the key in it belongs to that address.
    const std::string note = "Address from the wallet file " + wallet().string() +
                             ", unverified until the passphrase is given\n";
    const struct {
        std::vector<std::string> args;
        std::string out;  // the start of what standard output shows
    } commands[] = {
        {{"address"}, me + "\n"},
        {{"balance"}, "4 VRAX\n"},
        {{"history"}, ""},
        {{"mine", "--blocks", "1"}, "📡 Connected to node: " + node.url() + "\n"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.args[0]);
        // A passphrase is on offer both here and on standard input, so a command that wanted one
        // would get it. That the list of prompts stays empty shows that none was asked for, not
        // that none was available.
        ScriptedPrompt prompt({kPass});
        std::vector<std::string> args = {"--data-dir", dir_.string(), "--node", node.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::istringstream in(kPass + "\n");
        std::ostringstream out;
        std::ostringstream err;
        // Called directly because cli() passes no prompt and adds --passphrase-stdin, either of
        // which would keep a question from being put to the prompt.
        EXPECT_EQ(run_cli(args, {in, out, err}, &prompt, stop_), 0) << err.str();
        // Compares the start only, because the mining output goes on with more lines. history
        // expects an empty start, which any output meets, so for it the status and the note are
        // what count.
        EXPECT_TRUE(out.str().starts_with(c.out)) << out.str();
        // Equality also shows that the note is printed once and that nothing else goes to standard
        // error.
        EXPECT_EQ(err.str(), note);
        EXPECT_TRUE(prompt.prompts.empty());
    }
    // One request each from balance, history and mine. address prints what the file holds and asks
    // the node nothing.
    EXPECT_EQ(requests.load(), 3);

    // A file whose address is no address: each of them refuses, naming the
    // file, and asks the node nothing.
    auto record = json::parse(json::read_file(wallet()));
    record.as_object().set("address", "1Friend");
    json::replace_file_atomically(wallet(), json::to_text(record, json::Style::File));
    for (const auto& c : commands) {
        SCOPED_TRACE(c.args[0]);
        CliRun r = cli(c.args, "", node.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refused: the wallet file " + wallet().string() +
                             " is not a wallet: its \"address\" is not an address (Base58Check "
                             "with version byte 0)\n");
    }
    // The count is unchanged, so the refusal comes before the first request even for the commands
    // that need the node.
    EXPECT_EQ(requests.load(), 3);
}

TEST_F(CliTest, MiningForAnAddressThatIsNotOneIsRefused) {
    std::atomic<int> requests{0};
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(R"({"hash":")" + std::string(64, 'a') + "\"}", "application/json");
        });
    });
    // The first address is malformed, the second has the right length and alphabet but a failing
    // checksum. The handler would hand out a block for either, so the count of 0 proves that the
    // check happens in the command.
    for (const std::string& address : {std::string("1Miner"), with_bad_checksum(kYou)}) {
        CliRun r = cli({"mine", "--blocks", "1", "--address", address}, "", node.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The mining address '" + address +
                             "' is not an address (Base58Check with version byte 0)\n");
    }
    EXPECT_EQ(requests.load(), 0);
}

// The program protects its secrets (cli_main.cpp: core dumps off) for the
// commands that read one, before they read it, and only for those.
TEST_F(CliTest, CommandsThatReadSecretsAskForProtectionFirst) {
    std::atomic<int> posts{0};
    client::test::StubNode node = taking_payments(posts);
    // The last three cases name no secret to read: help for send, an unknown command, and
    // --version in front of create. They show that the decision depends on what will run and not
    // on a command's name appearing among the arguments.
    const struct {
        std::vector<std::string> args;
        bool protects;
    } cases[] = {
        {{"create"}, true},
        {{"import"}, true},
        {{"export"}, true},
        {{"send", kYou, "5"}, true},
        {{"address"}, false},
        {{"balance", kYou}, false},
        {{"history"}, false},
        {{"node"}, false},
        {{"send", "--help"}, false},
        {{"frobnicate"}, false},
        {{"--version", "create"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        int protected_calls = 0;
        // Starts as true so that a command that does not call the hook passes this check; whether
        // it should have called it is the matter of the counter.
        bool protected_before_reading = true;
        std::string input = kPass + "\n";
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        std::vector<std::string> args = {"--data-dir", dir_.string(), "--passphrase-stdin",
                                         "--node", node.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The status is left unchecked on purpose of the case list: import, for one, finds a
        // passphrase where it expects a key and cannot succeed. What matters is that the hook ran
        // first.
        run_cli(args, {in, out, err}, nullptr, stop_, [&] {
            ++protected_calls;
            // Position 0 means that not one byte of the input has been taken when the hook runs. A
            // hook called after the passphrase line was read would see a later position.
            protected_before_reading = in.tellg() == 0;
        });
        EXPECT_EQ(protected_calls, c.protects ? 1 : 0) << err.str();
        EXPECT_TRUE(protected_before_reading);
    }
}

TEST_F(CliTest, APassphraseLineIsBoundedToFourKibibytes) {
    // The limit is 4096 bytes without the line end. One "\r" before the newline belongs to the
    // line end and is dropped, so 4096 bytes plus "\r\n" fit. With "\r\r\n" one "\r" remains,
    // which makes 4097 bytes and is refused. The last case is a mebibyte without any newline,
    // which has to be refused without reading it to the end.
    const struct {
        std::string input;
        bool accepted;
    } cases[] = {
        {std::string(MAX_SECRET_LINE, 'p') + "\n", true},
        {std::string(MAX_SECRET_LINE, 'p') + "\r\n", true},
        {std::string(MAX_SECRET_LINE + 1, 'p') + "\n", false},
        {std::string(MAX_SECRET_LINE, 'p') + "\r\r\n", false},
        {std::string(1 << 20, 'p'), false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        if (c.accepted) {
            auto line = read_secret_line(in);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(line->size(), MAX_SECRET_LINE);
        } else {
            EXPECT_THROW(read_secret_line(in), SecretLineTooLong) << c.input.size();
            // The rest of an overlong line is left unread.
            EXPECT_LE(static_cast<std::size_t>(in.tellg()), MAX_SECRET_LINE + 2);
        }
    }
    // The same limit seen through a command: the refusal becomes one line with status 1, and no
    // wallet is written. The call after it, with exactly 4096 bytes, shows that the longest
    // permitted line still makes a wallet.
    CliRun r = cli({"create"}, std::string(5000, 'p') + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The line read is longer than 4096 bytes\n");
    EXPECT_FALSE(fs::exists(wallet()));
    EXPECT_EQ(cli({"create"}, std::string(MAX_SECRET_LINE, 'p') + "\n").status, 0);
}

TEST_F(CliTest, CreateStoresTheWalletAndPrintsItsAddress) {
    CliRun r = cli({"create"}, kPass + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string address = r.out.substr(0, r.out.size() - 1);
    // Base58Check writes a leading zero byte as '1', so an address with version byte 0 begins with
    // it.
    EXPECT_EQ(address[0], '1');
    const std::string text = json::read_file(wallet());
    // Fixes the order of the keys and the spacing of the stored text, not just its meaning as
    // JSON. A change to how the file is written fails here even if it still parses.
    EXPECT_TRUE(text.starts_with("{\"address\": \"" + address + "\", \"encrypted\": {"));
    EXPECT_EQ(cli({"address"}).out, address + "\n");
    // The same rules as the desktop: the key opens with the passphrase.
    const auto record = json::parse(text);
    // Decrypts the stored record directly, without the command line, so a mistake that create and
    // the other commands share would not hide here.
    EXPECT_NO_THROW(crypto::decrypt_private_key(*record.find("encrypted"), kPass));
}

TEST_F(CliTest, CreateKeepsABackupOfTheWalletItReplaces) {
    const std::string first = create();
    const std::string before = json::read_file(wallet());
    CliRun r = cli({"create"}, kPass + "\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("previous wallet was kept"), std::string::npos) << r.err;
    bool found = false;
    for (const auto& [name, content] : snapshot()) {
        // Looks for the old text under a name other than the wallet's. The name of the backup
        // itself is left open, so it can change without breaking this test.
        found = found || (name != "wallet_gui.json" && content == before);
    }
    EXPECT_TRUE(found);
}

TEST_F(CliTest, BadPassphrasesAreRefusedAndWriteNothing) {
    // "eleven char" has 11 characters, one below the minimum. Input that ends at once and an empty
    // line give the same message, so create does not tell a missing passphrase from one that is
    // too short.
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {"eleven char\n", "Passphrase must be at least 12 characters"},
        {"", "Passphrase must be at least 12 characters"},
        {"\n", "Passphrase must be at least 12 characters"},
    };
    for (const auto& c : cases) {
        CliRun r = cli({"create"}, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_FALSE(fs::exists(wallet()));
    }
    // Without --passphrase-stdin and without a terminal nothing is asked.
    CliRun r = raw({"--data-dir", dir_.string(), "create"}, kPass + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--passphrase-stdin"), std::string::npos);
    EXPECT_FALSE(fs::exists(wallet()));
    // Twelve characters counted as characters, not bytes.
    EXPECT_EQ(cli({"create"}, "ééééééééééé\n").status, 1);
    EXPECT_EQ(cli({"create"}, "éééééééééééé\n").status, 0);
}

TEST_F(CliTest, OnATerminalANewPassphraseIsAskedTwice) {
    const std::vector<std::string> args = {"--data-dir", dir_.string(), "create"};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ScriptedPrompt mismatch({kPass, kPass + "!"});
    // The error stream is checked straight after this run, because the later runs write to the
    // same stream.
    EXPECT_EQ(run_cli(args, {in, out, err}, &mismatch, stop_), 1);
    EXPECT_EQ(err.str(), "Passphrases do not match\n");
    // Two prompts mean that a mismatch ends the command; it does not ask again.
    EXPECT_EQ(mismatch.prompts.size(), 2u);
    EXPECT_FALSE(fs::exists(wallet()));
    ScriptedPrompt same({kPass, kPass});
    EXPECT_EQ(run_cli(args, {in, out, err}, &same, stop_), 0);
    EXPECT_EQ(same.prompts.size(), 2u);
    EXPECT_TRUE(fs::exists(wallet()));
    // Importing asks for the key first, then the new passphrase twice.
    const auto [sk, vk] = crypto::generate_keypair();
    ScriptedPrompt import({sk.to_hex(), kPass, kPass});
    // A separate stream, because out already holds the address printed by the create run above.
    std::ostringstream import_out;
    EXPECT_EQ(
        run_cli({"--data-dir", dir_.string(), "import"}, {in, import_out, err}, &import, stop_), 0);
    EXPECT_EQ(import_out.str(), crypto::address_from_vk(vk) + "\n");
    EXPECT_EQ(import.prompts.at(0), "Private key (hex): ");
}

TEST_F(CliTest, ImportDerivesTheAddressAndRefusesBadKeys) {
    const auto [sk, vk] = crypto::generate_keypair();
    const std::string hex = sk.to_hex();
    CliRun r = cli({"import"}, hex + "\n" + kPass + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, crypto::address_from_vk(vk) + "\n");
    // Taken after a good import, so the cases below also show that a refused import leaves the
    // existing wallet as it is and makes no backup of it.
    const auto before = snapshot();
    // Sixty-two hex digits are 31 bytes, one short of a key. Sixty-four zeros have the right
    // length but stand for the number 0, which is not a valid private key. The last case has a
    // good key, so it gets as far as the passphrase and fails there.
    const struct {
        std::string input;
        const char* prefix;
    } cases[] = {
        {std::string(62, 'a') + "\n" + kPass + "\n", "Invalid private key: "},
        {std::string(64, '0') + "\n" + kPass + "\n", "Invalid private key: "},
        {"\n" + kPass + "\n", "No private key given"},
        {hex + "\nshort\n", "Passphrase must be at least 12 characters"},
    };
    for (const auto& c : cases) {
        CliRun bad = cli({"import"}, c.input);
        EXPECT_EQ(bad.status, 1);
        // Compares the start because the reason after "Invalid private key: " differs from case to
        // case. The count of newlines below still holds the message to one line.
        EXPECT_TRUE(bad.err.starts_with(c.prefix)) << bad.err;
        EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(CliTest, ExportPrintsTheKeyAloneAndWarnsOnStderr) {
    // The passphrase would be acceptable, so the error is about the missing wallet alone.
    EXPECT_EQ(cli({"export"}, kPass + "\n").err, "No wallet loaded.\n");
    const auto [sk, vk] = crypto::generate_keypair();
    ASSERT_EQ(cli({"import"}, sk.to_hex() + "\n" + kPass + "\n").status, 0);
    CliRun r = cli({"export"}, kPass + "\n");
    EXPECT_EQ(r.status, 0);
    // The key and its newline are the whole of standard output, so it can be piped onward; the
    // warning goes to standard error and does not mix with it.
    EXPECT_EQ(r.out, sk.to_hex() + "\n");
    EXPECT_EQ(r.err, "⚠️ NEVER share this private key with anyone!\n");
    CliRun wrong = cli({"export"}, kPass + "x\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("Decryption failed: ")) << wrong.err;
    // Nothing on standard output after a wrong passphrase, so a script cannot take an error text
    // for a key.
    EXPECT_EQ(wrong.out, "");
}

TEST_F(CliTest, AddressWithoutAWalletIsAnError) {
    CliRun r = cli({"address"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No wallet loaded.\n");
    // A wallet file that cannot be parsed is an error too, and reading it must not repair, replace
    // or remove it, which the last check confirms.
    json::replace_file_atomically(wallet(), "not json");
    CliRun broken = cli({"address"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(json::read_file(wallet()), "not json");
}

TEST_F(CliTest, BalanceAsksTheNode) {
    client::test::StubNode node([](httplib::Server& s) {
        // The group in the pattern catches the address from the path, so the answer depends on who
        // is asked about, and the same server covers both the found and the missing account.
        s.Get(R"(/api/balance/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            if (req.matches[1] == "1Gone") {
                res.status = 404;
                return;
            }
            res.set_content(R"({"address":")" + std::string(req.matches[1]) + R"(","balance":-3})",
                            "application/json");
        });
    });
    // "1Other" is not a valid address, yet it goes to the node as given: balance leaves the
    // judgement of a named address to the node. The negative balance is printed unchanged.
    CliRun other = cli({"balance", "1Other"}, "", node.url());
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "-3 VRAX\n");
    CliRun gone = cli({"balance", "1Gone"}, "", node.url());
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Could not get the balance: the node at " + node.url() + " answered 404\n");
    // Without an operand the address comes from the wallet, so the same call fails before create()
    // and succeeds after it.
    EXPECT_EQ(cli({"balance"}, "", node.url()).err, "No wallet loaded.\n");
    create();
    EXPECT_EQ(cli({"balance"}, "", node.url()).out, "-3 VRAX\n");
}

TEST_F(CliTest, NetworkErrorsNameTheNodeAndTheCause) {
    using vrax::test::HostileServer;
    // Nothing answers at this URL, so the connection itself is refused. The cases after it do
    // connect and then get an unusable answer, and the messages keep the two kinds apart.
    const std::string down = client::test::unreachable_url();
    EXPECT_EQ(cli({"balance", "1A"}, "", down).err,
              "Could not get the balance: cannot connect to " + down + ": connection refused\n");
    // Refused because it is compressed at all, as the message says, and not because of the size it
    // would unpack to.
    HostileServer bomb(HostileServer::Mode::GzipBomb, 64 * 1024 * 1024);
    EXPECT_EQ(cli({"balance", "1A"}, "", bomb.url()).err,
              "Could not get the balance: bad answer from " + bomb.url() +
                  ": compressed answer (gzip), which was not asked for\n");
    // The server has 64 MiB to send and the limit is 1048576 bytes, or 1 MiB. The message names
    // the limit and not the size of the answer.
    HostileServer big(HostileServer::Mode::OversizedStreamed, 64 * 1024 * 1024);
    EXPECT_EQ(cli({"balance", "1A"}, "", big.url()).err,
              "Could not get the balance: bad answer from " + big.url() +
                  ": answer larger than 1048576 bytes\n");
    // A server that keeps sending a little at a time could hold a limit on silence off
    // indefinitely. The error speaks of 5 s for the answer, so the total time has to be limited
    // too.
    HostileServer trickler(HostileServer::Mode::Trickle, 0, std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli({"balance", "1A"}, "", trickler.url()).err,
              "Could not get the balance: no answer from " + trickler.url() + " within 5 s\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // hang guard
}

TEST_F(CliTest, SendWhoseAnswerIsLostSaysThePaymentMayHaveArrived) {
    create();
    // The server takes the connection and answers with more than the limit allows, so the payment
    // may have been delivered although its result is unknown. The warning helps the user not to
    // pay twice.
    vrax::test::HostileServer garbled(vrax::test::HostileServer::Mode::OversizedStreamed,
                                      8 * 1024 * 1024);
    CliRun lost = cli({"send", kYou, "5"}, kPass + "\n", garbled.url());
    EXPECT_EQ(lost.status, 1);
    EXPECT_TRUE(lost.err.starts_with("Network error: bad answer from " + garbled.url()))
        << lost.err;
    EXPECT_NE(lost.err.find("The payment may have reached the node"), std::string::npos)
        << lost.err;
    const std::string down_url = client::test::unreachable_url();
    CliRun down = cli({"send", kYou, "5"}, kPass + "\n", down_url);
    // A refused connection means the payment was not sent. Exact equality shows that the warning
    // about a payment that may have arrived is absent here.
    EXPECT_EQ(down.err, "Network error: cannot connect to " + down_url + ": connection refused\n");
}

TEST_F(CliTest, MineShowsAnUnreachableNodeAndTheNodesRefusalsOnceEach) {
    client::test::StubNode refusing([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content("{\"error\":\"Block #3 already exists!\"}\n", "application/json");
        });
    });
    const std::string down = client::test::unreachable_url();
    const struct {
        std::string url;
        std::string line;
    } cases[] = {
        {down, "❌ No block: cannot connect to " + down + ": connection refused\n"},
        {refusing.url(),
         "❌ No block: the node answered 400: {\"error\":\"Block #3 already exists!\"}\n"},
    };
    for (const auto& c : cases) {
        // Each case has a flag of its own, so the stop requested for the first run cannot end the
        // second.
        StopFlag stop;
        std::thread interrupter([&stop] {
            // Long enough for several failed passes, half a second apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(1800));
            // Tries for about ten seconds at most, 1000 times 10 ms, and stops at the first
            // request that is accepted. The limit keeps the thread from waiting for ever if the
            // command does not arm the flag.
            for (int i = 0; i < 1000 && !stop.request_if_armed(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::ostringstream out;
        std::ostringstream err;
        std::istringstream in;
        const int status =
            run_cli({"--data-dir", dir_.string(), "--node", c.url, "mine", "--address", kYou},
                    CliStreams{in, out, err}, nullptr, stop);
        // Joined before the checks: the thread uses stop, which ends with this pass of the loop,
        // and an ASSERT that returned with the thread still joinable would end the whole test
        // program.
        interrupter.join();
        EXPECT_EQ(status, 0) << err.str();
        const std::string text = out.str();
        const auto at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(c.line, at + 1), std::string::npos) << text;  // once, not per pass
        // Shown after the first failed pass, before its statistics line.
        EXPECT_LT(at, text.find("Blocks Mined: 0")) << text;
        // Searching again from just past the first statistics line finds a second one, which
        // proves that mining went on after the first failure. Without this the check that the
        // error appears once would also pass after a single pass.
        EXPECT_NE(text.find("Blocks Mined: 0", text.find("Blocks Mined: 0") + 1), std::string::npos)
            << "several passes: " << text;
    }
}

TEST_F(CliTest, SendRefusesBadInputWithTheWalletTabsTextsAndChangesNothing) {
    std::atomic<int> posts{0};
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request&, httplib::Response& res) {
            ++posts;
            res.set_content("{\"status\":\"ok\",\"txid\":\"unknown\"}\n", "application/json");
        });
    });
    // Without a wallet the key-less checks still come first.
    EXPECT_EQ(cli({"send", "", "5"}, kPass + "\n", node.url()).err, "Enter recipient and amount\n");
    EXPECT_EQ(cli({"send", kYou, "5"}, kPass + "\n", node.url()).err,
              "Wallet not loaded or no private key\n");
    create();
    const auto before = snapshot();
    // Two spaces count as an empty recipient, so the text is trimmed before the check. "2.5" is
    // refused as no number because amounts are whole. The last two cases have good operands and
    // fail at the passphrase: a wrong one and a missing one get different messages.
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char* message;
    } cases[] = {
        {{"send", "", "5"}, kPass + "\n", "Enter recipient and amount"},
        {{"send", "  ", "5"}, kPass + "\n", "Enter recipient and amount"},
        {{"send", kYou}, kPass + "\n", "Enter recipient and amount"},
        {{"send", kYou, "2.5"}, kPass + "\n", "Amount must be a number"},
        {{"send", kYou, "abc"}, kPass + "\n", "Amount must be a number"},
        {{"send", kYou, "0"}, kPass + "\n", "Amount must be positive"},
        {{"send", "--", kYou, "-3"}, kPass + "\n", "Amount must be positive"},
        {{"send", kYou, "5"}, "wrong passphrase\n", "Wrong passphrase or corrupted wallet"},
        {{"send", kYou, "5"}, "", "No passphrase given"},
    };
    for (const auto& c : cases) {
        CliRun r = cli(c.args, c.input, node.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(posts.load(), 0);
}

TEST_F(CliTest, SendPostsASignedPaymentAndReportsTheNodesAnswer) {
    std::string body;
    std::mutex body_mutex;  // guards body
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(body_mutex);
            body = req.body;
            res.set_content("{\"status\":\"ok\",\"txid\":\"unknown\"}\n", "application/json");
        });
        // A second answer from the same server under a path prefix. It works because the command
        // appends /api/transaction to the node URL, so a URL ending in /refuse leads here.
        s.Post("/refuse/api/transaction", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content("{\"error\":\"Transaction rejected\"}\n", "application/json");
        });
    });
    const std::string me = create();
    // The spaces around the recipient are trimmed and "007" becomes 7. The output shows the number
    // and the first 20 characters of the address, while the request has to carry the full address.
    CliRun r = cli({"send", " " + kYou + " ", "007"}, kPass + "\n", node.url());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Sent 7 VRAX to 1KGYN13Exrsyx7CnsEGM...\n");
    {
        std::lock_guard lock(body_mutex);
        const auto tx = json::parse(body);
        EXPECT_EQ(tx.find("sender")->as_string(), me);
        EXPECT_EQ(tx.find("recipient")->as_string(), kYou);
        EXPECT_EQ(tx.find("amount")->as_integer(), json::Integer(7));
        // The signed text is the sender, recipient, amount and timestamp joined without
        // separators. The amount enters as "7" and not as the "007" that was typed, so the
        // signature has to be made after the number is normalised.
        const std::string message =
            me + kYou + "7" + tx.find("timestamp")->as_integer().to_string();
        // Verified against the sender's address, which ties the signature to the wallet's key and
        // to the fields the node received.
        EXPECT_TRUE(crypto::verify_signature(me, message, tx.find("signature")->as_string()));
    }
    CliRun refused = cli({"send", kYou, "5"}, kPass + "\n", node.url() + "/refuse");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Transaction failed: {\"error\":\"Transaction rejected\"}\n");
    CliRun down = cli({"send", kYou, "5"}, kPass + "\n", client::test::unreachable_url());
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("Network error: ")) << down.err;
}

TEST_F(CliTest, SendTakesRecipientAndAmountFromAPaymentLink) {
    std::vector<std::string> bodies;
    std::mutex bodies_mutex;  // guards bodies
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(bodies_mutex);
            bodies.push_back(req.body);
            res.set_content("{\"status\":\"ok\",\"txid\":\"unknown\"}\n", "application/json");
        });
    });
    create();
    // The scheme may be in capitals. An amount may be given both in the link and as an operand if
    // the two are the same number: 007 and 7 agree. In the last case %C3%A9 becomes "é", %0A
    // becomes a newline that is shown as \x0a so that the message stays on one line, and the
    // unknown parameter x is passed over.
    const struct {
        std::vector<std::string> args;
        const char* amount;  // what the payment carries
        const char* err;     // what stderr shows
    } cases[] = {
        {{"send", "vrax:" + kYou + "?amount=7"}, "7", ""},
        {{"send", "VRAX:" + kYou + "?amount=007", "7"}, "7", ""},
        {{"send", "vrax:" + kYou, "3"}, "3", ""},
        {{"send", "vrax:" + kYou + "?amount=2&label=Caf%C3%A9&message=line%0Abreak&x=1"}, "2",
         "Label: Café\nMessage: line\\x0abreak\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        CliRun r = cli(c.args, kPass + "\n", node.url());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("✅ Sent ") + c.amount + " VRAX to 1KGYN13Exrsyx7CnsEGM...\n");
        EXPECT_EQ(r.err, c.err);
        std::lock_guard lock(bodies_mutex);
        // Each case adds a body to the same list, so the latest one belongs to this case. The
        // ASSERT above has ended the test already if the payment was not accepted.
        const auto tx = json::parse(bodies.back());
        EXPECT_EQ(tx.find("recipient")->as_string(), kYou);
        EXPECT_EQ(tx.find("amount")->as_integer().to_string(), c.amount);
    }
}

TEST_F(CliTest, SendRefusesABadPaymentLinkWithOneLineAndStatusTwo) {
    std::atomic<int> posts{0};
    client::test::StubNode node = taking_payments(posts);
    create();
    const auto before = snapshot();
    const std::string changed = with_bad_checksum(kYou);
    // A parameter with the prefix "req-" must be understood, so an unknown one refuses the link,
    // whereas other unknown parameters are ignored. The last two cases show that the operand is
    // compared with the link's amount before it is judged as a number: "five" is said to disagree,
    // not to be no number.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"send", "bitcoin:" + kYou, "5"},
         "Invalid payment link: it does not begin with \"vrax:\"\n"},
        {{"send", "vrax:" + changed + "?amount=5"},
         "Invalid payment link: '" + changed +
             "' is not an address (Base58Check with version byte 0)\n"},
        {{"send", "vrax:" + kYou + "?amount=0"},
         "Invalid payment link: the amount \"0\" is not a positive whole number\n"},
        {{"send", "vrax:" + kYou + "?amount=5&req-expires=1"},
         "Invalid payment link: it requires \"req-expires\", which this wallet does not know\n"},
        {{"send", "vrax:" + kYou + "?amount=5", "6"},
         "The amount 6 does not agree with the link's amount 5\n"},
        {{"send", "vrax:" + kYou + "?amount=5", "five"},
         "The amount five does not agree with the link's amount 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        CliRun r = cli(c.args, kPass + "\n", node.url());
        // A bad link counts as wrong usage with status 2, while a bad plain address given to send
        // ends with status 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before);
    }
    // A link without an amount and none given: the Send form's own words.
    CliRun r = cli({"send", "vrax:" + kYou}, kPass + "\n", node.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Enter recipient and amount\n");
    EXPECT_EQ(posts.load(), 0);
}

TEST_F(CliTest, HistoryWritesTheChainEntriesOfTheStoredAddress) {
    const std::string me = create();
    client::test::StubNode node([&](httplib::Server& s) {
        // Block 0 has no transactions and so leaves no trace in the output. Block 1 pays 50 to the
        // wallet's address, which makes it an entry of that address.
        s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"index":0,"timestamp":0,"transactions":[]},)"
                            R"({"index":1,"timestamp":1700000000,"transactions":[)"
                            R"({"sender":"coinbase","recipient":")" +
                                me + R"(","amount":50}]}])",
                            "application/json");
        });
        s.Get("/bad/api/chain",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    });
    CliRun r = cli({"history"}, "", node.url());
    EXPECT_EQ(r.status, 0) << r.err;
    // The timestamp 1700000000 is 22:13:20 on 14 November 2023 in UTC, so the expected text holds
    // only if times are printed in UTC and not in the local zone.
    EXPECT_EQ(r.out, "[Block 1] 2023-11-14 22:13:20\n  ⛏️ Coinbase 50 VRAX → " + me + "\n\n");
    CliRun bad = cli({"history"}, "", node.url() + "/bad");
    EXPECT_EQ(bad.status, 1);
    // The note about the address comes before the error because the address is taken from the
    // wallet before the node is asked.
    EXPECT_EQ(bad.err, "Address from the wallet file " + wallet().string() +
                           ", unverified until the passphrase is given\nFailed to fetch chain.\n");
}

TEST_F(CliTest, MineStopsAfterTheAskedNumberOfBlocks) {
    std::atomic<int> requests{0};
    client::test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            const int n = ++requests;
            // Sixty-three letters and one digit make the 64 characters of a hash, with the digit
            // telling the blocks apart. That length holds for the two blocks of this test.
            res.set_content(R"({"hash":")" + std::string(63, 'a') + std::to_string(n) + "\"}",
                            "application/json");
        });
    });
    CliRun r = cli({"mine", "--blocks", "2", "--address", kYou}, "", node.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(requests.load(), 2);  // no block beyond the target
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    const std::vector<std::string> expected = {
        "📡 Connected to node: " + node.url(),
        "⛏️ Mining started for address 1KGYN13Exrsyx7CnsEGM...",
        "⛏️ Block mined!",
        "Blocks Mined: 1  Hash Rate: ",
        "⛏️ Block mined!",
        "Blocks Mined: 2  Hash Rate: ",
        "⏹ Mining stopped",
    };
    // Stops the test on a different number of lines, so that the loop and the access to got[5]
    // below stay within both lists.
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Compares beginnings because the hash rate that follows depends on the speed of the
        // machine.
        EXPECT_TRUE(got[i].starts_with(expected[i])) << got[i];
    }
    // Index 5 is the statistics line after the second block. The hash is cut to its first 40
    // characters, which are all 'a', so the digit at the end is not shown.
    EXPECT_NE(got[5].find("Last Block Hash: " + std::string(40, 'a') + "..."), std::string::npos);
}

TEST_F(CliTest, MineEndsCleanlyWhenInterrupted) {
    const std::string me = create();
    // Started before the command because cli() does not return until mining ends. raw() passes the
    // same stop_ to run_cli, so the request made here reaches the run below.
    std::thread interrupter([this] {
        // Like Ctrl-C: asks only once the command has armed the flag.
        for (int i = 0; i < 1000 && !stop_.request_if_armed(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // No --blocks and a node that cannot be reached: no block will ever be mined, so the stop
    // request is what ends the run.
    CliRun r = cli({"mine"}, "", client::test::unreachable_url());
    interrupter.join();
    // Being interrupted is a normal end for mine, so the status is 0 and the closing line is still
    // printed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("⛏️ Mining started for address " + me.substr(0, 20) + "..."),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("⏹ Mining stopped\n")) << r.out;
}

}  // namespace
}  // namespace vrax::cli
