// Private-key encryption under a passphrase, and the one-wallet file.
//
// Thread-safe: no shared state, though one wallet file must not be saved from
// two threads at once. Passphrases are only read; the bytes that
// decrypt_private_key returns are secret, and the caller wipes them.
#pragma once

#include "crypto/keys.h"
#include "json/value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrax::crypto {

// Every failure of decrypt_private_key: wrong passphrase and damaged record
// cannot be told apart.
class DecryptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int PBKDF2_ITERATIONS = 600000;
inline constexpr std::string_view WALLET_FILE_NAME = "wallet_gui.json";

// {"salt", "nonce", "ct"} Base64 texts: PBKDF2-HMAC-SHA256 (600000 rounds) of
// the passphrase's bytes keys AES-256-GCM; ct carries the 16-byte tag.
json::Value encrypt_private_key(const Bytes& key_bytes, std::string_view passphrase);
json::Value encrypt_private_key(const std::uint8_t* key_bytes, std::size_t size,
                                std::string_view passphrase);

// The bytes encrypted in enc. Throws DecryptError on every failure (wrong
// passphrase, a member missing, not text, undecodable or altered).
Bytes decrypt_private_key(const json::Value& enc, std::string_view passphrase);

// The private key encrypted in enc; the plaintext stays in secret storage
// (crypto/secure.h) until it is wiped. Throws DecryptError on every failure of
// decrypt_private_key and for a plaintext that is no private key.
PrivateKey decrypt_wallet_key(const json::Value& enc, std::string_view passphrase);

// What can be checked of a wallet record without its passphrase. nullopt when
// its form is sound: "address" is an address (Base58Check, version byte 0)
// and "encrypted" an object whose "salt", "nonce" and "ct" are Base64 texts.
// Else why not, as "its \"address\" is not an address ...", without quoting
// the record. Only decryption shows whether the key belongs to the address.
std::optional<std::string> wallet_record_problem(const json::Value& record);

// What load_wallet_file found.
struct WalletLoad {
    json::Value record;   // the wallet record; the empty object when absent or unusable
    std::string warning;  // empty, or why an existing file was not used (left untouched)
};

// Reads the wallet file. A missing file gives the empty record and no warning;
// a file that cannot be read or is not a JSON object is left as it is and gives
// the empty record with a warning. Never throws.
WalletLoad load_wallet_file(const std::filesystem::path& wallet_file);

// Writes the record on one line (", " and ": "), owner-only (0600), replacing
// the file atomically. When a file already exists it is first copied to a
// timestamped backup beside it ("wallet_gui.json.bak-YYYYmmdd-HHMMSS" in UTC,
// with "-2", "-3", ... when that name is taken; owner-only too), so no
// key is lost by a replacement. Throws std::runtime_error naming the path.
// Returns the backup path, if one was made.
std::optional<std::filesystem::path> save_wallet_file(const std::filesystem::path& wallet_file,
                                                      const json::Value& record);

}  // namespace vrax::crypto
