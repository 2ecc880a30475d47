/*
 * Keeps one encrypted wallet record in memory in step with its file and passes opened keys to the
 * miner. The constructor reads the file once, and later operations work on that record. Creating
 * and importing share one path: check the passphrase, encrypt the key, store the record, and only
 * then let the miner hold the key. Loading and exporting share another: decrypt the record's key
 * and accept it only when the address derived from it is the one the record names. Failures come
 * back as WalletError values, and on failure the miner's slot is not touched.
 */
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

// Counting characters means 12 two-byte letters (24 bytes) pass, while 6 of them, although 12
// bytes, do not.
bool passphrase_long_enough(std::string_view passphrase) {
    return utf8_length(passphrase) >= MIN_PASSPHRASE_CHARS;
}

WalletService::WalletService(fs::path wallet_file) : wallet_file_(std::move(wallet_file)) {
    crypto::WalletLoad load = crypto::load_wallet_file(wallet_file_);
    record_ = std::move(load.record);
    load_warning_ = std::move(load.warning);
}

// Asks the disk each time, unlike record(), which stays as read or last saved. With the error_code
// overload, a path that cannot be examined gives false instead of an exception.
bool WalletService::file_exists() const {
    std::error_code ec;
    return fs::exists(wallet_file_, ec);
}

namespace {

// A text from the wallet file inside a message: escaped and bounded.
std::string quoted_from_file(std::string_view text) {
    constexpr std::size_t kChars = 64;
    // Cut first and escaped second, so the cut cannot fall inside a "\xNN". The result can be
    // longer than 64 characters, since each escaped byte becomes four.
    std::string out = printable(utf8_prefix(text, kChars));
    if (utf8_length(text) > kChars) {
        out += "...";
    }
    return out;
}

}  // namespace

// The file is written before record_ is replaced, so a failed save leaves the two in agreement.
// Callers must give up on an error before they call hold_key; otherwise the miner would mine for a
// key that is stored nowhere.
WalletResult<std::optional<fs::path>> WalletService::store(const std::string& address,
                                                           const json::Value& encrypted) {
    json::Object record;
    record.append_unique("address", address);
    record.append_unique("encrypted", encrypted);
    std::optional<fs::path> backup;
    try {
        // A bare file name has no parent path, and then there is no folder to prepare.
        if (wallet_file_.has_parent_path()) {
            paths::ensure_data_dir(wallet_file_.parent_path());
        }
        backup = crypto::save_wallet_file(wallet_file_, record);
    } catch (const std::exception& e) {
        // Nothing is taken over: the record in memory stays the file's.
        return WalletError{WalletFailure::SaveFailed,
                           "Could not save the wallet file " + wallet_file_.string() + ": " +
                               e.what()};
    }
    record_ = std::move(record);
    return backup;
}

// failure selects both the kind and the text of a decryption error: WrongPassphrase gives the
// fixed message without the cause, any other kind gives "Decryption failed: " and the cause. An
// address mismatch keeps its own kind in both cases.
WalletResult<crypto::PrivateKey> WalletService::open_key(std::string_view passphrase,
                                                         WalletFailure failure) const {
    const json::Value* encrypted = record_.find("encrypted");
    const json::Value* address = record_.find("address");
    std::optional<crypto::PrivateKey> key;
    try {
        if (encrypted == nullptr) {
            // Thrown inside the try so that a missing member is reported the same way as a failed
            // decryption.
            throw crypto::DecryptError("the wallet has no encrypted key");
        }
        key = crypto::decrypt_wallet_key(*encrypted, passphrase);
    } catch (const std::exception& e) {
        return WalletError{failure, failure == WalletFailure::WrongPassphrase
                                        ? std::string(WRONG_PASSPHRASE)
                                        : std::string("Decryption failed: ") + e.what()};
    }
    const std::string derived = crypto::address_from_vk(key->public_key());
    // The comparison is exact. Without it, an edited address in the file would be shown and used
    // as the wallet's own although this key cannot spend from it.
    if (address == nullptr || !address->is_string() || address->as_string() != derived) {
        const std::string named = address == nullptr      ? "no address"
                                  : !address->is_string() ? "an address that is not text"
                                                          : quoted_from_file(address->as_string());
        return WalletError{WalletFailure::AddressMismatch,
                           "Refused: the wallet file " + printable(wallet_file_.string()) +
                               " names " + named + ", but its key's address is " + derived +
                               ". The file was altered; restore it from a backup."};
    }
    return std::move(*key);
}

WalletResult<OpenedWallet> WalletService::create(VRAX_Miner& miner, std::string_view passphrase) {
    if (!passphrase_long_enough(passphrase)) {
        return WalletError{WalletFailure::PassphraseTooShort, std::string(PASSPHRASE_TOO_SHORT)};
    }
    const auto [key, pub] = crypto::generate_keypair();
    const std::string address = crypto::address_from_vk(pub);
    const json::Value encrypted =
        crypto::encrypt_private_key(key.raw().data(), key.raw().size(), passphrase);
    auto stored = store(address, encrypted);
    // Returning here drops the new key before anyone has seen its address, so nothing can have
    // been paid to it.
    if (!stored) {
        return stored.error();
    }
    miner.hold_key(key);
    return OpenedWallet{address, stored.value()};
}

// The length rule is not applied: it concerns new passphrases, and a wrong one is refused by the
// decryption. The file must exist now, yet the record opened is the one in memory, so a file
// changed on disk since construction is not read again.
WalletResult<OpenedWallet> WalletService::load(VRAX_Miner& miner, std::string_view passphrase) {
    if (!file_exists()) {
        return WalletError{WalletFailure::NoWalletFile, std::string(NO_WALLET_FILE)};
    }
    const json::Value* address = record_.find("address");
    // A record without an address cannot be opened: an empty address means
    // "no wallet" to every caller.
    if (address == nullptr || !address->is_string() || address->as_string().empty() ||
        record_.find("encrypted") == nullptr) {
        return WalletError{WalletFailure::WrongPassphrase, std::string(WRONG_PASSPHRASE)};
    }
    auto key = open_key(passphrase, WalletFailure::WrongPassphrase);
    if (!key) {
        return key.error();
    }
    miner.hold_key(key.value());
    // address points into record_, which nothing on this path modifies, and open_key has already
    // found it equal to the key's own address.
    return OpenedWallet{address->as_string(), std::nullopt};
}

WalletResult<OpenedWallet> WalletService::import_key(VRAX_Miner& miner,
                                                     std::string_view private_key_hex,
                                                     std::string_view passphrase) {
    if (!passphrase_long_enough(passphrase)) {
        return WalletError{WalletFailure::PassphraseTooShort, std::string(PASSPHRASE_TOO_SHORT)};
    }
    // Declared outside the try because the store and the miner need them after it.
    std::optional<crypto::PrivateKey> key;
    std::string address;
    json::Value encrypted;
    try {
        key = crypto::PrivateKey::from_hex(private_key_hex);
        address = crypto::address_from_vk(key->public_key());
        encrypted = crypto::encrypt_private_key(key->raw().data(), key->raw().size(), passphrase);
    } catch (const std::exception& e) {
        // The exception object is built only for its text, which puts "Invalid private key: "
        // before the reason, as load_from_private_key does; it is not thrown.
        return WalletError{WalletFailure::InvalidKey, InvalidPrivateKey(e.what()).what()};
    }
    auto stored = store(address, encrypted);
    if (!stored) {
        return stored.error();
    }
    miner.hold_key(*key);
    return OpenedWallet{address, stored.value()};
}

WalletResult<crypto::SecureString> WalletService::export_key(std::string_view passphrase) const {
    // Tested before open_key so that a record without a key gets its own message and not a
    // decryption error.
    if (record_.find("encrypted") == nullptr) {
        return WalletError{WalletFailure::NoEncryptedKey, std::string(NO_ENCRYPTED_KEY)};
    }
    auto key = open_key(passphrase, WalletFailure::DecryptionFailed);
    if (!key) {
        return key.error();
    }
    std::string text = key.value().to_hex();
    crypto::SecureString hex(text.begin(), text.end());
    // The plain string is a second copy of the key text. OPENSSL_cleanse is used because a
    // compiler may drop an ordinary memset on a buffer that is about to be freed.
    OPENSSL_cleanse(text.data(), text.size());
    return hex;
}

WalletResult<std::string> WalletService::unverified_address() const {
    const json::Object* object = record_.if_object();
    if (object == nullptr || object->empty()) {
        return WalletError{WalletFailure::NoWalletFile,
                           load_warning_.empty() ? std::string(NO_WALLET_FILE) : load_warning_};
    }
    if (auto problem = crypto::wallet_record_problem(record_)) {
        return WalletError{WalletFailure::MalformedRecord, "Refused: the wallet file " +
                                                               printable(wallet_file_.string()) +
                                                               " is not a wallet: " + *problem};
    }
    // find() is dereferenced without a null test, which relies on wallet_record_problem having
    // refused a record without a usable address. Keep that check first.
    return record_.find("address")->as_string();
}

std::string WalletService::unverified_address_note() const {
    return "Address from the wallet file " + printable(wallet_file_.string()) +
           ", unverified until the passphrase is given";
}

}  // namespace vrax::client
