#include "client/wallet_service.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "json/reader.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vrax::client {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "correct horse battery";
const std::string kKeyHex = "0000000000000000000000000000000000000000000000000000000000000001";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string address_of(const std::string& hex) {
    return crypto::address_from_vk(crypto::PrivateKey::from_hex(hex).public_key());
}

std::vector<fs::path> backups_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("wallet_gui.json.bak-")) {
            found.push_back(e.path());
        }
    }
    return found;
}

class WalletServiceTest : public ::testing::Test {
protected:
    vrax::testing::TempDir dir;
    fs::path file = dir / "wallet_gui.json";
    VRAX_Miner miner;
};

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
    const std::string first_text = read_file(file);

    auto second = service.create(miner, kPass);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value().backup);
    EXPECT_EQ(read_file(*second.value().backup), first_text);
    EXPECT_EQ(backups_in(dir.path()).size(), 1u);

    const json::Value stored = json::parse(read_file(file));
    ASSERT_EQ(stored.as_object().size(), 2u);
    EXPECT_EQ(stored.find("address")->as_string(), second.value().address);
    EXPECT_EQ(service.record(), stored);
    EXPECT_EQ(miner.address(), second.value().address);
}

TEST_F(WalletServiceTest, RefusesShortPassphrasesWithoutChangingAnything) {
    WalletService service(file);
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
        VRAX_Miner maker;
        WalletService service(file);
        address = service.create(maker, kPass).value().address;
    }
    WalletService service(file);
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
    EXPECT_EQ(std::string(exported.value().data(), exported.value().size()), kKeyHex);

    auto refused = service.export_key("not the passphrase");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, WalletFailure::DecryptionFailed);
    EXPECT_TRUE(refused.error().message.starts_with("Decryption failed: "));
}

TEST_F(WalletServiceTest, AnInvalidKeyLeavesTheOpenWalletAndTheFileAsTheyWere) {
    WalletService service(file);
    const std::string address = service.create(miner, kPass).value().address;
    const std::string before = read_file(file);
    auto r = service.import_key(miner, kKeyHex.substr(2), kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::InvalidKey);
    EXPECT_TRUE(r.error().message.starts_with("Invalid private key: "));
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(miner.address(), address);
    EXPECT_EQ(service.record().find("address")->as_string(), address);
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
    WalletService service(file);
    EXPECT_FALSE(service.load_warning().empty());
    EXPECT_TRUE(service.record().as_object().empty());
    EXPECT_EQ(read_file(file), "{not json");
    auto r = service.load(miner, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::WrongPassphrase);
    EXPECT_EQ(read_file(file), "{not json");
}

TEST_F(WalletServiceTest, AFailedSaveKeepsTheNewKeyExportable) {
    { std::ofstream(dir / "not-a-folder") << "x"; }
    WalletService service(dir / "not-a-folder" / "wallet_gui.json");
    auto r = service.import_key(miner, kKeyHex, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalletFailure::SaveFailed);
    EXPECT_TRUE(r.error().message.starts_with("Invalid private key: could not save the wallet: "));
    auto exported = service.export_key(kPass);
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(std::string(exported.value().data(), exported.value().size()), kKeyHex);
}

}  // namespace
}  // namespace vrax::client
