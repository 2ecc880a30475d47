/*
 * Drives WalletService through creating, importing, loading and exporting a wallet, with a real
 * file in a temporary folder. A successful create or import has to leave three things in
 * agreement: the address and key in the VRAX_Miner passed in, the record the service keeps in
 * memory, and wallet_gui.json on disk. The failure tests check that a refused call leaves this
 * state as it was and reports the expected WalletFailure kind. Several tests rewrite the file or
 * build a second service on the same path, because a new service takes its record from the file.
 */
#include "client/wallet_service.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace vrax::client {
namespace {

namespace fs = std::filesystem;

// 21 characters, so it clears the twelve-character minimum and the tests that use it are not
// stopped by the length rule.
const std::string kPass = "correct horse battery";
// The private key 1, written as the full 64 hex digits. A later test cuts two digits off to get a
// key that is refused.
const std::string kKeyHex = "0000000000000000000000000000000000000000000000000000000000000001";

// Binary mode keeps the bytes exact, so comparing two reads shows whether a file changed at all. A
// missing file reads as empty text and raises no error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Works out the expected address straight from the key with the crypto functions, so a result from
// the service is compared with something the service did not produce.
std::string address_of(const std::string& hex) {
    return crypto::address_from_vk(crypto::PrivateKey::from_hex(hex).public_key());
}

// Directory iteration has no fixed order, so callers rely on the number of backups and not on
// their positions.
std::vector<fs::path> backups_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("wallet_gui.json.bak-")) {
            found.push_back(e.path());
        }
    }
    return found;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, no
// wallet file and a miner without an address or key.
class WalletServiceTest : public ::testing::Test {
protected:
    vrax::testing::TempDir dir;
    // Members are initialised in the order of declaration, so dir has to stay above file, whose
    // path is built from it.
    fs::path file = dir / "wallet_gui.json";
    VRAX_Miner miner;
};

// The rows sit on both sides of the limit, at 11 and 12. The row of eleven two-byte letters is the
// one that tells the rules apart: counting bytes would give 22 and accept it.
TEST(PassphraseRule, CountsCharactersNotBytes) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"", false},
        {std::string(11, 'a'), false},
        {std::string(12, 'a'), true},
        {"ééééééééééé", false},  // 11 characters, 22 bytes
        {"éééééééééééé", true},  // 12 characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passphrase_long_enough(c.text), c.accepted) << c.text;
    }
}

TEST_F(WalletServiceTest, CreateHoldsAndStoresTheNewWalletAndBacksUpTheOldOne) {
    WalletService service(file);
    auto first = service.create(miner, kPass);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_FALSE(first.value().backup);
    EXPECT_EQ(miner.address(), first.value().address);
    // Has to be read before the second create, which replaces the file. The backup is then
    // compared with this text byte for byte.
    const std::string first_text = read_file(file);

    auto second = service.create(miner, kPass);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value().backup);
    EXPECT_EQ(read_file(*second.value().backup), first_text);
    EXPECT_EQ(backups_in(dir.path()).size(), 1u);

    const json::Value stored = json::parse(read_file(file));
    // Exactly two members, "address" and "encrypted", so nothing else, such as a plain key, can
    // slip into the file unnoticed.
    ASSERT_EQ(stored.as_object().size(), 2u);
    EXPECT_EQ(stored.find("address")->as_string(), second.value().address);
    EXPECT_EQ(service.record(), stored);
    EXPECT_EQ(miner.address(), second.value().address);
}

TEST_F(WalletServiceTest, RefusesShortPassphrasesWithoutChangingAnything) {
    WalletService service(file);
    // Both calls run while the list is being built, before the first pass of the loop, so the
    // checks after the loop cover create and import_key together. The passphrase has 11
    // characters, one too few.
    for (const WalletResult<OpenedWallet>& r :
         {service.create(miner, "elevenchars"),
          service.import_key(miner, kKeyHex, "elevenchars")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, WalletFailure::PassphraseTooShort);
        EXPECT_EQ(r.error().message, "Passphrase must be at least 12 characters");
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(miner.address().empty());
    EXPECT_TRUE(service.record().as_object().empty());
}

TEST_F(WalletServiceTest, LoadOpensTheStoredRecordOnlyWithItsPassphrase) {
    std::string address;
    {
        // A separate miner and service in an inner scope make the wallet, so the load below can
        // get the key only from the file.
        VRAX_Miner maker;
        WalletService service(file);
        address = service.create(maker, kPass).value().address;
    }
    WalletService service(file);
    // The extra letter makes the passphrase longer, not shorter, so the refusal cannot come from
    // the length rule.
    auto wrong = service.load(miner, kPass + "x");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind, WalletFailure::WrongPassphrase);
    EXPECT_EQ(wrong.error().message, "Wrong passphrase or corrupted wallet");
    EXPECT_TRUE(miner.address().empty());
    EXPECT_FALSE(miner.sk());

    auto right = service.load(miner, kPass);
    ASSERT_TRUE(right.ok());
    EXPECT_EQ(right.value().address, address);
    EXPECT_EQ(miner.address(), address);
    EXPECT_TRUE(miner.sk());
}

TEST_F(WalletServiceTest, LoadWithoutAFileSaysSo) {
    // Building a service on a path with no file is allowed. The absence is reported only when load
    // is called, under its own failure kind.
    WalletService service(file);
    auto r = service.load(miner, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::NoWalletFile);
    EXPECT_EQ(r.error().message, "No wallet file found. Create a wallet first.");
}

TEST_F(WalletServiceTest, ImportDerivesTheAddressAndExportGivesTheKeyBack) {
    WalletService service(file);
    auto imported = service.import_key(miner, kKeyHex, kPass);
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported.value().address, address_of(kKeyHex));
    EXPECT_EQ(miner.address(), address_of(kKeyHex));

    auto exported = service.export_key(kPass);
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    // The string is built from data() and size(), so the comparison covers the length too and does
    // not depend on a terminating zero.
    EXPECT_EQ(std::string(exported.value().data(), exported.value().size()), kKeyHex);

    auto refused = service.export_key("not the passphrase");
    ASSERT_FALSE(refused.ok());
    // For a wrong passphrase export_key reports DecryptionFailed, while load reports
    // WrongPassphrase. Callers that branch on the kind have to know both.
    EXPECT_EQ(refused.error().kind, WalletFailure::DecryptionFailed);
    EXPECT_TRUE(refused.error().message.starts_with("Decryption failed: "));
}

TEST_F(WalletServiceTest, AnInvalidKeyLeavesTheOpenWalletAndTheFileAsTheyWere) {
    WalletService service(file);
    const std::string address = service.create(miner, kPass).value().address;
    const std::string before = read_file(file);
    // Leaves 62 digits. The number would still be 1, so it is the length alone that makes the key
    // invalid.
    auto r = service.import_key(miner, kKeyHex.substr(2), kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::InvalidKey);
    EXPECT_TRUE(r.error().message.starts_with("Invalid private key: "));
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(miner.address(), address);
    EXPECT_EQ(service.record().find("address")->as_string(), address);
    // No backup either: the key has to be checked before the old file is copied aside.
    EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST_F(WalletServiceTest, ExportWithoutAnEncryptedKeySaysSo) {
    WalletService service(file);
    auto r = service.export_key(kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::NoEncryptedKey);
    EXPECT_EQ(r.error().message, "No encrypted key found.");
}

TEST_F(WalletServiceTest, AnUnreadableFileIsLeftUntouchedAndReported) {
    { std::ofstream(file) << "{not json"; }
    // The stream above is a temporary in its own block, so the text is flushed and closed before
    // the service reads it. Construction does not fail on bad JSON; it leaves an empty record and
    // a warning.
    WalletService service(file);
    EXPECT_FALSE(service.load_warning().empty());
    EXPECT_TRUE(service.record().as_object().empty());
    EXPECT_EQ(read_file(file), "{not json");
    auto r = service.load(miner, kPass);
    ASSERT_FALSE(r.ok());
    // The file exists, so this is not NoWalletFile: load treats content it cannot parse like a
    // wallet it cannot open.
    EXPECT_EQ(r.error().kind, WalletFailure::WrongPassphrase);
    EXPECT_EQ(read_file(file), "{not json");
}

// How a save can fail, each applied around one call: a full disk (a file
// size limit, which binds root too), a read-only folder (not for root, whom
// permissions do not stop), and a file where the folder should be.
struct SaveFault {
    const char* what;
    // The change reaches beyond the one call, to the whole process or the folder, so every apply
    // must be followed by its undo.
    std::function<void()> apply;
    std::function<void()> undo;
};

// Builds the list for this run: two faults for an ordinary user, one for root.
std::vector<SaveFault> save_faults(const fs::path& dir) {
    std::vector<SaveFault> faults;
    faults.push_back({"disk full",
                      [] {
                          ::signal(SIGXFSZ, SIG_IGN);
                          // With SIGXFSZ ignored, a write past the limit fails with an error that
                          // the save can report. Its default action would end the test process.
                          rlimit limit{};
                          ::getrlimit(RLIMIT_FSIZE, &limit);
                          // Only the soft limit drops. Lowering the hard limit too could not be
                          // reversed without privilege. A wallet record is longer than 16 bytes,
                          // so saving it must hit the limit.
                          limit.rlim_cur = 16;
                          ::setrlimit(RLIMIT_FSIZE, &limit);
                      },
                      [] {
                          rlimit limit{};
                          ::getrlimit(RLIMIT_FSIZE, &limit);
                          limit.rlim_cur = limit.rlim_max;
                          ::setrlimit(RLIMIT_FSIZE, &limit);
                          ::signal(SIGXFSZ, SIG_DFL);
                      }});
    if (::geteuid() != 0) {
        // Mode 0500 still lets the folder be listed and entered but no entry be created or renamed
        // in it; 0700 gives that back. The lambdas copy dir because they outlive this function's
        // parameter.
        faults.push_back({"read-only folder", [dir] { fs::permissions(dir, fs::perms(0500)); },
                          [dir] { fs::permissions(dir, fs::perms(0700)); }});
    }
    return faults;
}

TEST_F(WalletServiceTest, AFailedSaveKeepsTheHeldKeyTheRecordAndTheFile) {
    const std::string other_hex =
        "0000000000000000000000000000000000000000000000000000000000000002";
    for (const SaveFault& fault : save_faults(dir.path())) {
        SCOPED_TRACE(fault.what);
        // Each fault starts from an empty folder, so neither an old wallet nor a backup carries
        // over from the previous round.
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        // A local miner is used here so that the fixture's one stays empty for the last part of
        // the test.
        VRAX_Miner held;
        WalletService service(file);
        ASSERT_TRUE(service.import_key(held, kKeyHex, kPass).ok());
        const std::string address = held.address();
        const std::string before = read_file(file);
        const json::Value record = service.record();

        // Attempt 0 fails in create and attempt 1 in import_key, both against the same held
        // wallet, so the second also shows that the first left the service usable.
        for (int attempt = 0; attempt < 2; ++attempt) {
            fault.apply();
            auto r = attempt == 0 ? service.create(held, kPass)
                                  : service.import_key(held, other_hex, kPass);
            // Undone before any check: a failing ASSERT returns from the test at once and would
            // leave the limit or the folder mode in force.
            fault.undo();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, WalletFailure::SaveFailed);
            // The save's own reason, which names the file or folder it failed on.
            EXPECT_TRUE(r.error().message.starts_with("Could not save the wallet file "))
                << r.error().message;
            EXPECT_NE(r.error().message.find(dir.path().string()), std::string::npos)
                << r.error().message;
            EXPECT_EQ(held.address(), address);
            // The import offered key 2, so a key swapped in before the save had succeeded would
            // show here.
            EXPECT_EQ(held.sk()->to_hex(), kKeyHex);
            EXPECT_EQ(service.record(), record);
            EXPECT_EQ(read_file(file), before);
        }
    }
    // A file where the wallet's folder should be: nothing was held before.
    { std::ofstream(dir / "not-a-folder") << "x"; }
    WalletService service(dir / "not-a-folder" / "wallet_gui.json");
    auto r = service.import_key(miner, kKeyHex, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::SaveFailed);
    EXPECT_TRUE(r.error().message.starts_with("Could not save the wallet file ")) << r.error().message;
    EXPECT_TRUE(miner.address().empty());
    EXPECT_FALSE(miner.sk());
    EXPECT_TRUE(service.record().as_object().empty());
    // With nothing held before, the failed import must not leave its encrypted key in the record,
    // or this export would find one.
    EXPECT_EQ(service.export_key(kPass).error().kind, WalletFailure::NoEncryptedKey);
}

// A record whose "address" was edited to another address (or to anything):
// decrypting derives the key's own address, and a mismatch opens nothing.
TEST_F(WalletServiceTest, AnAddressThatIsNotTheKeysIsRefusedNamingTheFile) {
    const std::string mine = address_of(kKeyHex);
    const std::string theirs =
        address_of("0000000000000000000000000000000000000000000000000000000000000003");
    {
        VRAX_Miner maker;
        WalletService service(file);
        ASSERT_TRUE(service.import_key(maker, kKeyHex, kPass).ok());
    }
    // Starts from a record the service really wrote and changes only "address", so the encrypted
    // key still opens with kPass and the address is the only thing wrong.
    json::Value record = json::parse(read_file(file));
    // Three edits: a well-formed address of another key, text holding an escape character that a
    // terminal would act on, and a number.
    for (const json::Value& edited :
         {json::Value(theirs), json::Value("1abc\x1b[2J"), json::Value(7)}) {
        SCOPED_TRACE(json::to_text(edited, json::Style::File));
        record.as_object().set("address", edited);
        { std::ofstream(file, std::ios::trunc) << json::to_text(record, json::Style::File); }
        WalletService service(file);
        VRAX_Miner opener;
        // A recognisable earlier address, so the check below catches a load that clears the
        // address as well as one that replaces it.
        opener.set_address("1Before");
        auto loaded = service.load(opener, kPass);
        if (!edited.is_string()) {
            // Not even text: refused before anything is decrypted.
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().kind, WalletFailure::WrongPassphrase);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().kind, WalletFailure::AddressMismatch);
            const std::string& m = loaded.error().message;
            EXPECT_NE(m.find(file.string()), std::string::npos) << m;
            EXPECT_NE(m.find(mine), std::string::npos) << m;
            // The message may describe the edited address but must not pass its raw escape
            // character on to a terminal or log.
            EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
        }
        EXPECT_EQ(opener.address(), "1Before");
        EXPECT_FALSE(opener.sk());
        auto exported = service.export_key(kPass);
        ASSERT_FALSE(exported.ok());
        // Expected for all three edits. For the number, load says WrongPassphrase but export_key
        // says AddressMismatch.
        EXPECT_EQ(exported.error().kind, WalletFailure::AddressMismatch);
        EXPECT_NE(exported.error().message.find(file.string()), std::string::npos);
    }
    // A wrong passphrase still says only that.
    WalletService service(file);
    // The file still holds the last edit, the number 7, so this shows that the passphrase failure
    // is reported ahead of the bad address.
    EXPECT_EQ(service.export_key("not the passphrase").error().kind,
              WalletFailure::DecryptionFailed);
}

// unverified_address takes no passphrase, so it can judge only the shape of the record, not
// whether the address belongs to the encrypted key.
TEST_F(WalletServiceTest, TheUnverifiedAddressIsCheckedForFormOnly) {
    {
        WalletService none(file);
        auto r = none.unverified_address();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, WalletFailure::NoWalletFile);
    }
    {
        VRAX_Miner maker;
        WalletService service(file);
        ASSERT_TRUE(service.import_key(maker, kKeyHex, kPass).ok());
    }
    const json::Value good = json::parse(read_file(file));
    WalletService reader(file);
    ASSERT_TRUE(reader.unverified_address().ok());
    EXPECT_EQ(reader.unverified_address().value(), address_of(kKeyHex));
    EXPECT_NE(reader.unverified_address_note().find(file.string()), std::string::npos);
    EXPECT_NE(reader.unverified_address_note().find("unverified"), std::string::npos);

    // Changes a copy of the good record, so each case has exactly one defect and the cases do not
    // affect each other.
    const auto edit = [&](const std::function<void(json::Object&)>& change) {
        json::Value v = good;
        change(v.as_object());
        return v;
    };
    // problem is a fragment the message must contain, which ties each refusal to its own defect.
    // The salt "abcde" is refused because five Base64 digits leave one over, too few bits for a
    // byte.
    const struct {
        const char* what;
        json::Value record;
        const char* problem;
    } cases[] = {
        {"a typo for an address", edit([](json::Object& o) { o.set("address", "1Friend"); }),
         "is not an address"},
        {"an address cut short",
         edit([&](json::Object& o) { o.set("address", address_of(kKeyHex).substr(0, 33)); }),
         "is not an address"},
        {"no address", edit([](json::Object& o) { o.erase("address"); }), "has no \"address\""},
        {"no key", edit([](json::Object& o) { o.erase("encrypted"); }), "has no \"encrypted\""},
        {"a key that is text", edit([](json::Object& o) { o.set("encrypted", "x"); }),
         "not a JSON object"},
        {"a salt that is not Base64",
         edit([](json::Object& o) { o.find("encrypted")->as_object().set("salt", "abcde"); }),
         "\"salt\" is not Base64"},
        {"no ct", edit([](json::Object& o) { o.find("encrypted")->as_object().erase("ct"); }),
         "\"ct\" is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(file, std::ios::trunc) << json::to_text(c.record, json::Style::File); }
        // Built after the file is rewritten, so that it reads this case's record.
        WalletService service(file);
        auto r = service.unverified_address();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, WalletFailure::MalformedRecord);
        EXPECT_NE(r.error().message.find(file.string()), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(c.problem), std::string::npos) << r.error().message;
    }
}

}  // namespace
}  // namespace vrax::client
