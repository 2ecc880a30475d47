#include "client/wallet_service.h"

#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "paths/data_dir.h"
#include "client/text_util.h"

#include <openssl/crypto.h>

#include <exception>
#include <system_error>

namespace vrax::client {
namespace fs = std::filesystem;

bool passphrase_long_enough(std::string_view passphrase) {
    return utf8_length(passphrase) >= MIN_PASSPHRASE_CHARS;
}

WalletService::WalletService(fs::path wallet_file) : wallet_file_(std::move(wallet_file)) {
    crypto::WalletLoad load = crypto::load_wallet_file(wallet_file_);
    record_ = std::move(load.record);
    load_warning_ = std::move(load.warning);
}

bool WalletService::file_exists() const {
    std::error_code ec;
    return fs::exists(wallet_file_, ec);
}

WalletResult<std::optional<fs::path>> WalletService::store(const std::string& address,
                                                           const json::Value& encrypted) {
    json::Object record;
    record.append_unique("address", address);
    record.append_unique("encrypted", encrypted);
    // The record in memory follows the key the miner now holds even when the
    // write fails, so that key can still be exported rather than lost.
    record_ = std::move(record);
    try {
        if (wallet_file_.has_parent_path()) {
            paths::ensure_data_dir(wallet_file_.parent_path());
        }
        return crypto::save_wallet_file(wallet_file_, record_);
    } catch (const std::exception& e) {
        return WalletError{WalletFailure::SaveFailed, e.what()};
    }
}

WalletResult<OpenedWallet> WalletService::create(VRAX_Miner& miner, std::string_view passphrase) {
    if (!passphrase_long_enough(passphrase)) {
        return WalletError{WalletFailure::PassphraseTooShort, std::string(PASSPHRASE_TOO_SHORT)};
    }
    auto [address, encrypted] = miner.create_wallet(passphrase);
    auto stored = store(address, encrypted);
    if (!stored) {
        return WalletError{WalletFailure::SaveFailed,
                           "Could not save the wallet: " + stored.error().message};
    }
    return OpenedWallet{address, stored.value()};
}

WalletResult<OpenedWallet> WalletService::load(VRAX_Miner& miner, std::string_view passphrase) {
    if (!file_exists()) {
        return WalletError{WalletFailure::NoWalletFile, std::string(NO_WALLET_FILE)};
    }
    std::optional<std::string> address;
    std::optional<json::Value> encrypted;
    if (const json::Value* a = record_.find("address"); a != nullptr && a->is_string()) {
        address = a->as_string();
    }
    if (const json::Value* e = record_.find("encrypted")) {
        encrypted = *e;
    }
    if (!miner.load_wallet(address, encrypted, passphrase)) {
        return WalletError{WalletFailure::WrongPassphrase, std::string(WRONG_PASSPHRASE)};
    }
    return OpenedWallet{*address, std::nullopt};
}

WalletResult<OpenedWallet> WalletService::import_key(VRAX_Miner& miner,
                                                     std::string_view private_key_hex,
                                                     std::string_view passphrase) {
    if (!passphrase_long_enough(passphrase)) {
        return WalletError{WalletFailure::PassphraseTooShort, std::string(PASSPHRASE_TOO_SHORT)};
    }
    std::pair<std::string, json::Value> wallet;
    try {
        wallet = miner.load_from_private_key(private_key_hex, passphrase);
    } catch (const InvalidPrivateKey& e) {
        return WalletError{WalletFailure::InvalidKey, e.what()};
    }
    auto stored = store(wallet.first, wallet.second);
    if (!stored) {
        return WalletError{
            WalletFailure::SaveFailed,
            "Invalid private key: could not save the wallet: " + stored.error().message};
    }
    return OpenedWallet{wallet.first, stored.value()};
}

WalletResult<crypto::SecureString> WalletService::export_key(std::string_view passphrase) const {
    const json::Value* encrypted = record_.find("encrypted");
    if (encrypted == nullptr) {
        return WalletError{WalletFailure::NoEncryptedKey, std::string(NO_ENCRYPTED_KEY)};
    }
    try {
        crypto::Bytes plain = crypto::decrypt_private_key(*encrypted, passphrase);
        crypto::CleanseGuard wipe(plain);
        const crypto::PrivateKey key = crypto::PrivateKey::from_raw(plain);
        std::string text = key.to_hex();
        crypto::SecureString hex(text.begin(), text.end());
        OPENSSL_cleanse(text.data(), text.size());
        return hex;
    } catch (const std::exception& e) {
        return WalletError{WalletFailure::DecryptionFailed,
                           std::string("Decryption failed: ") + e.what()};
    }
}

}  // namespace vrax::client
