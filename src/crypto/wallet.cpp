/*
 * Encrypts private keys under a passphrase, decrypts them again, and loads and saves the JSON file
 * that holds them. A key record has three Base64 members, salt, nonce and ct, where ct is the
 * AES-256-GCM ciphertext followed by its tag; the encrypting and decrypting sides must agree on
 * that layout and on the key derivation. Loading and saving work on the record as JSON and never
 * need the passphrase. They differ on failure: loading returns an empty record with a warning,
 * while saving throws, and it copies an existing file aside before replacing it.
 */
#include "crypto/wallet.h"

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/secure.h"
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

namespace vrax::crypto {

namespace {

// Applies to new records only; decryption takes the salt at whatever length the record has.
constexpr std::size_t kSaltSize = 32;
// GCM's default nonce length, which is why encryption does not set a length and decryption, which
// accepts others, does.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kAesKeySize = 32;

// Wrong passphrase, altered salt, nonce or ct: one message, since they cannot
// be told apart.
constexpr const char* kAuthFailed = "wrong passphrase or damaged key record";

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The AES-256 key from the passphrase's bytes, exactly as given.
template <class Error>
void derive_key(std::string_view passphrase, const std::uint8_t* salt, std::size_t salt_size,
                std::array<std::uint8_t, kAesKeySize>& key) {
    // libcrypto takes these lengths as int, so a larger size would be mangled by the casts below.
    // The caller picks the exception type: std::runtime_error when encrypting, DecryptError when
    // decrypting.
    if (passphrase.size() > INT_MAX || salt_size > INT_MAX) {
        throw Error("passphrase or salt too long");
    }
    // An empty view may have no storage; libcrypto wants a real pointer.
    static constexpr char kEmpty[1] = {};
    static constexpr std::uint8_t kNoSalt[1] = {};
    // The iteration count is not stored in the key record, so changing PBKDF2_ITERATIONS or the
    // digest would make existing records fail to decrypt.
    if (PKCS5_PBKDF2_HMAC(passphrase.empty() ? kEmpty : passphrase.data(),
                          static_cast<int>(passphrase.size()), salt_size == 0 ? kNoSalt : salt,
                          static_cast<int>(salt_size), PBKDF2_ITERATIONS, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw Error("key derivation failed");
    }
}

CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::runtime_error("cannot allocate a cipher context");
    }
    return ctx;
}

// The decoded bytes of a text member of the key record.
SecureBytes decode_member(const json::Object& record, std::string_view name) {
    const json::Value* v = record.find(name);
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (v == nullptr) {
        throw DecryptError("the key record has no member " + quoted);
    }
    const std::string* text = v->if_string();
    if (text == nullptr) {
        throw DecryptError("the member " + quoted + " is not text");
    }
    auto bytes = base64_decode(*text);
    if (!bytes) {
        throw DecryptError("the member " + quoted + " is not valid Base64");
    }
    return std::move(*bytes);
}

// UTC time to the second, 15 characters long. Two backups within one second get the same stamp,
// which back_up resolves with a numbered suffix.
std::string backup_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &utc);
    return buf;
}

// Writes content to a new file at path, owner-only. Gives false with errno set
// when the file exists already; throws on other failures, leaving no file.
bool write_new_private_file(const std::filesystem::path& path, std::string_view content) {
    // O_EXCL makes creation and the test for an existing name a single step, so an existing file
    // is never opened or truncated, even if another process creates it at the same moment.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw std::runtime_error("cannot create wallet backup " + path.string() + ": " +
                                 std::strerror(errno));
    }
    // The error comes in as an argument because close and unlink may overwrite errno before the
    // message is built. It always throws, so callers do not continue past it.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write wallet backup " + path.string() + ": " +
                                 std::strerror(error));
    };
    // The umask may have narrowed 0600 (never widened); make it exact.
    if (::fchmod(fd, 0600) != 0) {
        fail(errno);
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked. If 600 of 1000 are taken, the next call starts at
    // offset 600 with 400 left. An interrupted call is simply repeated.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Forces the content to disk before the backup is reported as made, since the caller goes on
    // to replace the original.
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    // Does not go through fail, which would close the descriptor a second time; by then another
    // thread might own that number.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write wallet backup " + path.string() + ": " +
                                 std::strerror(error));
    }
    return true;
}

// Copies the current wallet file beside itself under a name no other file has.
std::filesystem::path back_up(const std::filesystem::path& wallet_file) {
    std::string content = json::read_file(wallet_file);
    // The guard gets this address and length, so content must not be resized or moved from
    // afterwards. Declared after the string, it is destroyed before it. The same holds for the
    // other guards here.
    CleanseGuard wipe(content.data(), content.size());
    const std::string base = wallet_file.filename().string() + ".bak-" + backup_stamp();
    // The first try has no suffix, then come "-2", "-3" and so on up to "-1000". Only a taken name
    // leads to another try; other failures throw out of the loop.
    for (int n = 1; n <= 1000; ++n) {
        std::filesystem::path candidate = wallet_file;
        // Replaces the last path component only, so the backup lands in the wallet's own
        // directory.
        candidate.replace_filename(n == 1 ? base : base + "-" + std::to_string(n));
        if (write_new_private_file(candidate, content)) {
            return candidate;
        }
    }
    throw std::runtime_error("cannot find a free name for a backup of " + wallet_file.string());
}

}  // namespace

json::Value encrypt_private_key(const Bytes& key_bytes, std::string_view passphrase) {
    return encrypt_private_key(key_bytes.data(), key_bytes.size(), passphrase);
}

json::Value encrypt_private_key(const std::uint8_t* key_bytes, std::size_t size,
                                std::string_view passphrase) {
    // Leaves room for the tag, so that size + kTagSize still fits an int. Decryption refuses a ct
    // above INT_MAX, so this bound also keeps the output readable.
    if (size > INT_MAX - kTagSize) {
        throw std::invalid_argument("key too long");
    }
    std::array<std::uint8_t, kSaltSize> salt;
    std::array<std::uint8_t, kNonceSize> nonce;
    // Both are drawn afresh on each call. A GCM nonce must not repeat under one key, and a new
    // salt also gives a new key for the same passphrase, so encrypting the same bytes twice gives
    // different records.
    secure_random(salt.data(), salt.size());
    secure_random(nonce.data(), nonce.size());

    std::array<std::uint8_t, kAesKeySize> key;
    CleanseGuard wipe_key(key);
    derive_key<std::runtime_error>(passphrase, salt.data(), salt.size(), key);

    const CipherCtx ctx = new_cipher_ctx();
    // A 32-byte private key gives 48 bytes: 32 of ciphertext, then the 16-byte tag.
    Bytes ct(size + kTagSize);
    int len = 0;
    // The steps run in order and stop at the first failure. For an empty input the update is
    // skipped and len stays 0, which still equals size. GCM adds no padding, so the final step
    // must yield 0 bytes, and the tag can be fetched only after it.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        (size > 0 &&
         EVP_EncryptUpdate(ctx.get(), ct.data(), &len, key_bytes, static_cast<int>(size)) != 1) ||
        static_cast<std::size_t>(len) != size ||
        EVP_EncryptFinal_ex(ctx.get(), ct.data() + len, &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            ct.data() + size) != 1) {
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    // Salt and nonce are stored in the clear; decryption needs both and neither is secret.
    return json::Object{{"salt", base64_encode(salt.data(), salt.size())},
                        {"nonce", base64_encode(nonce.data(), nonce.size())},
                        {"ct", base64_encode(ct.data(), ct.size())}};
}

namespace {

SecureBytes decrypt_secret(const json::Value& enc, std::string_view passphrase) {
    const json::Object* record = enc.if_object();
    if (record == nullptr) {
        throw DecryptError("the key record is not a JSON object");
    }
    const SecureBytes salt = decode_member(*record, "salt");
    const SecureBytes nonce = decode_member(*record, "nonce");
    const SecureBytes ct = decode_member(*record, "ct");
    // A nonce of another length may still be genuine (GCM takes any length
    // from 1 byte), but none is empty and libcrypto caps its length.
    if (ct.size() < kTagSize || ct.size() > INT_MAX || nonce.empty() || nonce.size() > INT_MAX) {
        throw DecryptError(kAuthFailed);
    }

    std::array<std::uint8_t, kAesKeySize> key;
    CleanseGuard wipe_key(key);
    derive_key<DecryptError>(passphrase, salt.data(), salt.size(), key);

    // Cannot wrap, since a ct shorter than the tag was refused above. A 48-byte ct splits into 32
    // bytes of body and the tag at offset 32; one of exactly 16 bytes has an empty body.
    const std::size_t body = ct.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    std::memcpy(tag.data(), ct.data() + body, tag.size());
    SecureBytes plain(body);
    const CipherCtx ctx = new_cipher_ctx();
    int len = 0;
    // The cipher is set first, then the nonce length, then key and nonce, because the length must
    // be known before the nonce is read. The tag is compared in the final step, so the bytes
    // already in plain are unverified until that succeeds and must not be used earlier.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        (body > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct.data(),
                                       static_cast<int>(body)) != 1) ||
        static_cast<std::size_t>(len) != body ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
        throw DecryptError(kAuthFailed);
    }
    return plain;
}

}  // namespace

// The result is an ordinary copy that outlives the SecureBytes it is made from, so its handling
// passes to the caller.
Bytes decrypt_private_key(const json::Value& enc, std::string_view passphrase) {
    const SecureBytes plain = decrypt_secret(enc, passphrase);
    return Bytes(plain.begin(), plain.end());
}

PrivateKey decrypt_wallet_key(const json::Value& enc, std::string_view passphrase) {
    const SecureBytes plain = decrypt_secret(enc, passphrase);
    try {
        // Reaching this line means the tag matched, so a KeyError here says that the passphrase
        // was right but the content is no key. It is rethrown as DecryptError, giving callers one
        // type for both cases.
        return PrivateKey::from_raw(plain.data(), plain.size());
    } catch (const KeyError& e) {
        throw DecryptError(std::string("the decrypted bytes are no private key: ") + e.what());
    }
}

// Checks form only and returns the first problem found, worded to follow an introduction by the
// caller. A record that passes can still fail to decrypt, for example when its ct decodes to fewer
// than 16 bytes.
std::optional<std::string> wallet_record_problem(const json::Value& record) {
    const json::Object* object = record.if_object();
    if (object == nullptr) {
        return "it is not a JSON object";
    }
    const json::Value* address = object->find("address");
    if (address == nullptr) {
        return "it has no \"address\"";
    }
    // The type test comes first so that as_string is reached only for text.
    if (!address->is_string() || !is_address(address->as_string())) {
        return "its \"address\" is not an address (Base58Check with version byte 0)";
    }
    const json::Value* encrypted = object->find("encrypted");
    if (encrypted == nullptr) {
        return "it has no \"encrypted\" key";
    }
    const json::Object* key = encrypted->if_object();
    if (key == nullptr) {
        return "its \"encrypted\" key is not a JSON object";
    }
    for (const char* name : {"salt", "nonce", "ct"}) {
        const json::Value* member = key->find(name);
        const std::string where = std::string("its encrypted key's \"") + name + "\"";
        if (member == nullptr) {
            return where + " is missing";
        }
        if (!member->is_string() || !base64_decode(member->as_string())) {
            return where + " is not Base64 text";
        }
    }
    return std::nullopt;
}

WalletLoad load_wallet_file(const std::filesystem::path& wallet_file) {
    // The starting value is an empty object without a warning, which is what a missing file
    // returns. A caller can thus tell having no wallet yet from having one that could not be
    // loaded.
    WalletLoad out{json::Object{}, {}};
    const std::string untouched = "; it was left untouched and no wallet is loaded";
    try {
        std::error_code ec;
        const auto status = std::filesystem::status(wallet_file, ec);
        // Tested before ec, because an implementation may set ec for a missing file as well, and
        // that case is not an error here.
        if (status.type() == std::filesystem::file_type::not_found) {
            return out;
        }
        if (ec) {
            out.warning =
                "cannot read wallet file " + wallet_file.string() + ": " + ec.message() + untouched;
            return out;
        }
        std::string text;
        try {
            text = json::read_file(wallet_file);
        } catch (const std::exception& e) {
            out.warning = e.what() + untouched;
            return out;
        }
        CleanseGuard wipe(text.data(), text.size());
        std::string error;
        auto value = json::try_parse(text, &error);
        if (!value) {
            out.warning = "wallet file " + wallet_file.string() + " is not valid JSON (" + error +
                          ")" + untouched;
        } else if (!value->is_object()) {
            out.warning =
                "wallet file " + wallet_file.string() + " does not hold a JSON object" + untouched;
        } else {
            out.record = std::move(*value);
        }
    } catch (const std::exception& e) {
        // Resets the record so that a warning always comes with an empty one, even if the
        // exception struck late.
        out.record = json::Object{};
        out.warning = "cannot load wallet file " + wallet_file.string() + ": " + e.what();
    }
    return out;
}

std::optional<std::filesystem::path> save_wallet_file(const std::filesystem::path& wallet_file,
                                                      const json::Value& record) {
    // Refused before the disk is touched, so that neither a backup nor a new file results.
    if (!record.is_object()) {
        throw std::runtime_error("refusing to write wallet file " + wallet_file.string() +
                                 ": the wallet record is not a JSON object");
    }
    // Rendered before the backup is made, so a failure here leaves no stray copy behind.
    std::string text = json::to_text(record, json::Style::File);
    CleanseGuard wipe(text.data(), text.size());

    std::optional<std::filesystem::path> backup;
    std::error_code ec;
    const auto status = std::filesystem::status(wallet_file, ec);
    if (status.type() != std::filesystem::file_type::not_found) {
        if (ec) {
            throw std::runtime_error("cannot inspect wallet file " + wallet_file.string() + ": " +
                                     ec.message());
        }
        // A directory, device or other special file cannot be copied and replaced as a wallet, so
        // it stops the save.
        if (status.type() != std::filesystem::file_type::regular) {
            throw std::runtime_error("cannot replace wallet file " + wallet_file.string() +
                                     ": it is not a regular file");
        }
        // No replacement without a copy of the wallet it held.
        backup = back_up(wallet_file);
    }
    // Reached only if no file existed or its copy is complete. If the replacement throws, the
    // backup stays. Each save over an existing file adds another backup, and nothing here removes
    // older ones.
    json::replace_file_atomically(wallet_file, text, std::filesystem::perms(0600));
    return backup;
}

}  // namespace vrax::crypto
