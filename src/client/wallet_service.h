// The one-wallet record and its file: create, open, import, export and save,
// on top of the key encryption (crypto/wallet.h) and the miner client's key
// slot. Shared by the desktop program and the command-line wallet so both
// apply the same passphrase rule and keep a backup when a wallet is replaced.
//
// Errors are values: every operation gives either its result or a
// WalletError whose message is the text to show the user. Nothing logs or
// keeps a passphrase; exported key text is wiped when freed.
// Thread-safety: not synchronised; one WalletService is used by one thread.
#pragma once

#include "crypto/secure.h"
#include "json/value.h"
#include "client/vrax_miner.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vrax::client {

// A new passphrase needs this many characters (code points, not bytes).
inline constexpr std::size_t MIN_PASSPHRASE_CHARS = 12;

inline constexpr std::string_view PASSPHRASE_TOO_SHORT =
    "Passphrase must be at least 12 characters";
inline constexpr std::string_view NO_WALLET_FILE = "No wallet file found. Create a wallet first.";
inline constexpr std::string_view WRONG_PASSPHRASE = "Wrong passphrase or corrupted wallet";
inline constexpr std::string_view NO_ENCRYPTED_KEY = "No encrypted key found.";

// True when the passphrase has at least MIN_PASSPHRASE_CHARS characters.
bool passphrase_long_enough(std::string_view passphrase);

enum class WalletFailure {
    PassphraseTooShort,  // create, import
    NoWalletFile,        // load: nothing on disk
    WrongPassphrase,     // load: refused passphrase or damaged record
    InvalidKey,          // import: the key text is no private key
    SaveFailed,          // create, import: the file could not be written
    NoEncryptedKey,      // export: the record has no "encrypted" member
    DecryptionFailed,    // export: wrong passphrase, damaged record, no valid key
    AddressMismatch,     // load, export: the key's address is not the record's
    MalformedRecord,     // unverified_address: the record's form is not a wallet's
};

struct WalletError {
    WalletFailure kind;
    std::string message;  // the user's text, e.g. "Invalid private key: {reason}"
};

// A value or the reason there is none.
template <class T>
class WalletResult {
public:
    WalletResult(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
    WalletResult(WalletError error) : v_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // REQUIRE ok() (resp. !ok()).
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const WalletError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, WalletError> v_;
};

// A wallet now held by the miner client.
struct OpenedWallet {
    std::string address;
    // Where the replaced wallet file was kept (create and import only).
    std::optional<std::filesystem::path> backup;
};

class WalletService {
public:
    // Reads the wallet file once. A missing file gives the empty record; an
    // unreadable one is left untouched and gives the empty record and
    // load_warning(). Never throws.
    explicit WalletService(std::filesystem::path wallet_file);

    const std::filesystem::path& wallet_file() const { return wallet_file_; }
    // The record in memory (`wallet_data`): {"address", "encrypted"} or {}.
    const json::Value& record() const { return record_; }
    // Why an existing file was not read at construction; empty when it was.
    const std::string& load_warning() const { return load_warning_; }
    // Whether the wallet file exists on disk now.
    bool file_exists() const;

    // A new key pair under the passphrase, stored as the wallet (the old file
    // kept as a backup) and then held by miner. Only a saved key is held:
    // when saving fails (a full disk, a read-only folder) miner, record() and
    // the file stay as they were, and the error is SaveFailed: "Could not
    // save the wallet file {path}: " and the save's own reason.
    WalletResult<OpenedWallet> create(VRAX_Miner& miner, std::string_view passphrase);

    // Opens the stored record with the passphrase into miner, once the
    // address derived from the decrypted key is the record's "address".
    // NoWalletFile when nothing is on disk; AddressMismatch, naming the file
    // and both addresses, when the record's address is not its key's;
    // WrongPassphrase on every other failure. miner keeps what it held then.
    WalletResult<OpenedWallet> load(VRAX_Miner& miner, std::string_view passphrase);

    // Imports a private key (hex) under a new passphrase, stores it as the
    // wallet and then holds it in miner. PassphraseTooShort or InvalidKey
    // ("Invalid private key: {reason}") change nothing; SaveFailed is as for
    // create, and its message never begins with "Invalid private key".
    WalletResult<OpenedWallet> import_key(VRAX_Miner& miner, std::string_view private_key_hex,
                                          std::string_view passphrase);

    // The stored key as 64 lowercase hex digits, decrypted with the
    // passphrase. DecryptionFailed ("Decryption failed: {reason}"), or
    // AddressMismatch as for load.
    WalletResult<crypto::SecureString> export_key(std::string_view passphrase) const;

    // The record's "address" without decrypting anything: what a command
    // that never asks for the passphrase uses. It has been checked for form
    // only (an address, and an encrypted key of Base64 texts; see
    // crypto::wallet_record_problem), not against the key. NoWalletFile when
    // the record is empty (load_warning() then says why, if a file was
    // there); MalformedRecord naming the file and the fault otherwise.
    WalletResult<std::string> unverified_address() const;

    // "Address from the wallet file {path}, unverified until the passphrase
    // is given": where unverified_address() comes from, for the user.
    std::string unverified_address_note() const;

private:
    // Writes {address, encrypted} to the file, then makes it record(); the
    // backup path on success, the system's reason on failure (record()
    // unchanged).
    WalletResult<std::optional<std::filesystem::path>> store(const std::string& address,
                                                             const json::Value& encrypted);
    // The key of record() opened with the passphrase, once its address is
    // the record's; `failure` is the kind of a wrong passphrase.
    WalletResult<crypto::PrivateKey> open_key(std::string_view passphrase,
                                              WalletFailure failure) const;

    std::filesystem::path wallet_file_;
    json::Value record_;
    std::string load_warning_;
};

}  // namespace vrax::client
