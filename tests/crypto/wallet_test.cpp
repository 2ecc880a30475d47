/*
 * Checks the encryption of a private key under a passphrase, the form of a wallet record and the
 * wallet file on disk. The first tests run encrypt_private_key and decrypt_private_key against
 * each other, against damaged records and against fixed records. One further test needs no
 * passphrase and compares the problem text reported for each malformed record. The file tests then
 * save, load and replace records in a temporary folder, looking at the text, the mode bits and the
 * backups. The last two join both halves: a key is encrypted, saved, loaded and opened again.
 */
#include "crypto/wallet.h"

#include "crypto/encoding.h"
#include "json/file.h"
#include "json/writer.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vrax::crypto {
namespace {

namespace fs = std::filesystem;

// Two hex digits make one byte, the first in the high half: "54" gives 5 << 4 | 4 = 0x54. The loop
// reads hex[i + 1], so the text needs an even length; its 64 digits give 32 bytes.
const Bytes kKey = [] {
    Bytes b;
    const std::string hex = "545b7677a2d75354864a640683571c83448b88da7c3140561ec9cc4c5b3c4925";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        b.push_back(
            static_cast<std::uint8_t>(hex_digit_value(hex[i]) << 4 | hex_digit_value(hex[i + 1])));
    }
    return b;
}();
// Must stay the address of kKey's public key: the tests derive it from the key and compare, and
// the record form test uses it as its well-formed address.
constexpr const char* kKeyAddress = "17c5CcabywihrqWGDEQ4him1D2wmZBpF81";
constexpr const char* kPassphrase = "correct horse battery staple";

// The texts go in unchecked, so tests can also build records that have the right form but could
// never be decrypted. The members keep this order.
json::Value record_of(const char* salt, const char* nonce, const char* ct) {
    return json::Object{{"salt", salt}, {"nonce", nonce}, {"ct", ct}};
}

// The result of find is dereferenced without a check, so the member must exist and hold text. What
// comes back is a reference, not a copy, so enc must outlive its use.
const std::string& member(const json::Value& enc, std::string_view name) {
    return enc.find(name)->as_string();
}

// Only for members known to hold valid Base64, since the decoder's result is dereferenced
// unchecked.
Bytes decoded(const json::Value& enc, std::string_view name) {
    const auto b = base64_decode(member(enc, name));
    return Bytes(b->begin(), b->end());
}

// Changes a copy, because the encryption the tests share must stay intact for those that run
// later.
json::Value with_member(const json::Value& enc, const std::string& name, json::Value v) {
    json::Value copy = enc;
    copy.as_object().set(name, std::move(v));
    return copy;
}

// The bytes are encoded again, so the member stays valid Base64 and a failure comes from the bytes
// themselves, not from their text form.
json::Value with_bytes(const json::Value& enc, const std::string& name, const Bytes& b) {
    return with_member(enc, name, base64_encode(b.data(), b.size()));
}

// One encryption shared by the tests: each derivation costs 600000 rounds.
class KeyEncryption : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite and the teardown once after
    // the last, so enc() may dereference the optional inside a test but not during static
    // initialisation.
    static void SetUpTestSuite() { enc_ = encrypt_private_key(kKey, kPassphrase); }
    static void TearDownTestSuite() { enc_.reset(); }
    static const json::Value& enc() { return *enc_; }

private:
    // Static because GoogleTest builds a new fixture object for each test; an ordinary member
    // would repeat the costly derivation every time.
    static inline std::optional<json::Value> enc_;
};

// Base64 writes 4 characters for each 3 bytes begun. A 32-byte salt takes 11 groups, so 44
// characters with a closing "="; a 12-byte nonce takes 16; the 32 key bytes plus a 16-byte tag
// make 48 bytes, so 64 characters.
TEST_F(KeyEncryption, RecordHasSaltNonceCtOfTheExpectedLengths) {
    const auto& members = enc().as_object().members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "salt");
    EXPECT_EQ(members[1].first, "nonce");
    EXPECT_EQ(members[2].first, "ct");
    EXPECT_EQ(member(enc(), "salt").size(), 44u);
    EXPECT_EQ(member(enc(), "salt").back(), '=');
    EXPECT_EQ(member(enc(), "nonce").size(), 16u);
    EXPECT_EQ(member(enc(), "ct").size(), 64u);
}

TEST_F(KeyEncryption, DecryptsBackToTheKeyBytes) {
    EXPECT_EQ(decrypt_private_key(enc(), kPassphrase), kKey);
}

// AES-GCM must not use a nonce twice under one key, so neither salt nor nonce may repeat even for
// the same key and passphrase. The ciphertext differs as a consequence.
TEST_F(KeyEncryption, EveryEncryptionDrawsNewSaltAndNonce) {
    const json::Value again = encrypt_private_key(kKey, kPassphrase);
    for (const char* name : {"salt", "nonce", "ct"}) {
        EXPECT_NE(member(again, name), member(enc(), name)) << name;
    }
    EXPECT_EQ(decrypt_private_key(again, kPassphrase), kKey);
}

TEST_F(KeyEncryption, WrongPassphrasesFail) {
    // The empty passphrase is no special case: another test opens a record that was made with it.
    // Here it has to fail simply because it is the wrong one.
    const std::string wrong[] = {
        "correct horse battery stapla",   // one character
        "Correct horse battery staple",   // letter case
        "correct horse battery staple ",  // trailing space
        "",
    };
    for (const auto& p : wrong) {
        EXPECT_THROW(decrypt_private_key(enc(), p), DecryptError) << p;
    }
}

TEST_F(KeyEncryption, AlteredBytesOfAnyMemberFail) {
    // One flipped bit is enough in each member: a changed salt derives another key, and a changed
    // nonce or ciphertext no longer fits the tag.
    for (const char* name : {"salt", "nonce", "ct"}) {
        Bytes first = decoded(enc(), name);
        first.front() ^= 0x01;
        EXPECT_THROW(decrypt_private_key(with_bytes(enc(), name, first), kPassphrase), DecryptError)
            << name;
    }
    Bytes ct = decoded(enc(), "ct");
    ct.back() ^= 0x80;  // inside the tag
    EXPECT_THROW(decrypt_private_key(with_bytes(enc(), "ct", ct), kPassphrase), DecryptError);
}

TEST_F(KeyEncryption, ShortenedOrEmptyMembersFail) {
    const Bytes ct = decoded(enc(), "ct");
    const Bytes nonce = decoded(enc(), "nonce");
    // Of the 48 ct bytes the last 16 are the tag. A ct of 16 bytes is a legal length, being what
    // an empty plaintext gives, so it must fail on authentication; 15 bytes cannot even hold a
    // tag. The 200-byte nonce tries the other direction, a member that is too long.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"ct", Bytes(ct.begin(), ct.end() - 1)},
        {"ct", Bytes(ct.begin() + 1, ct.end())},
        {"ct", Bytes(ct.begin(), ct.begin() + 16)},
        {"ct", Bytes(ct.begin(), ct.begin() + 15)},
        {"ct", Bytes{}},
        {"nonce", Bytes{}},
        {"nonce", Bytes(nonce.begin(), nonce.end() - 1)},
        {"salt", Bytes{}},
        {"nonce", Bytes(200, 7)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decrypt_private_key(with_bytes(enc(), c.name, c.bytes), kPassphrase),
                     DecryptError)
            << c.name << " of " << c.bytes.size() << " bytes";
    }
}

TEST_F(KeyEncryption, MissingNonTextOrUndecodableMembersFail) {
    // All the damaged records are gathered first and then go through one check, so a new kind of
    // damage needs only another push_back.
    std::vector<json::Value> damaged;
    for (const std::string name : {"salt", "nonce", "ct"}) {
        json::Value missing = enc();
        missing.as_object().erase(name);
        damaged.push_back(missing);
        damaged.push_back(with_member(enc(), name, 42));
        damaged.push_back(with_member(enc(), name, nullptr));
        damaged.push_back(with_member(enc(), name, json::Array{}));
        // One digit too many, before any closing "=" (after it, it would be
        // ignored as decoders do).
        std::string longer = member(enc(), name);
        // Inserts after the last character that is not "=". In the 44-character salt that is index
        // 43, which leaves 44 digits before the "="; the nonce has no padding and simply grows
        // from 16 to 17 digits.
        longer.insert(longer.find_last_not_of('=') + 1, "A");
        damaged.push_back(with_member(enc(), name, longer));
        // A digit in front shifts all the following ones by six bits, so even a decoder that
        // tolerates the odd length would get other bytes.
        damaged.push_back(with_member(enc(), name, "A" + member(enc(), name)));
    }
    // A record that is not an object at all has no members to look up, and must end in the same
    // DecryptError rather than another exception type.
    damaged.push_back(json::Value());
    damaged.push_back(json::Value("text"));
    damaged.push_back(json::Array{member(enc(), "salt"), member(enc(), "nonce")});
    for (const auto& d : damaged) {
        EXPECT_THROW(decrypt_private_key(d, kPassphrase), DecryptError)
            << json::to_text(d, json::Style::File);
    }
}

TEST_F(KeyEncryption, LineBreaksInsideMembersAreSkipped) {
    json::Value broken = enc();
    for (const char* name : {"salt", "nonce", "ct"}) {
        std::string text = member(enc(), name);
        // The later position goes first: inserting at 4 before 8 would move the second break off
        // its place. Both positions exist in the shortest member, the 16-character nonce.
        text.insert(8, "\n");
        text.insert(4, "\r\n ");
        text += "\n";
        broken.as_object().set(name, text);
    }
    EXPECT_EQ(decrypt_private_key(broken, kPassphrase), kKey);
}

TEST_F(KeyEncryption, ExtraPaddingThatCommonDecodersSkipStillOpens) {
    // Written by other tools: "=" repeated after the end or between groups.
    json::Value padded = enc();
    for (const char* name : {"salt", "nonce", "ct"}) {
        std::string text = member(enc(), name);
        // After four characters a group is complete, so this "=" pads nothing and decoding has to
        // go on behind it. The salt, which already ends in "=", ends in three of them after the
        // next line.
        text.insert(4, "=");
        text += "==";
        padded.as_object().set(name, text);
    }
    EXPECT_EQ(decrypt_private_key(padded, kPassphrase), kKey);
}

// Records made outside this code (PBKDF2-HMAC-SHA256 600000, AES-256-GCM).
TEST(KeyDecryption, OpensIndependentlyMadeRecords) {
    // Fixed records catch what a round trip cannot: a change made alike to encryption and
    // decryption would still round-trip, but would no longer open records that already exist.
    const struct {
        const char* passphrase;
        json::Value record;
        Bytes plain;
    } cases[] = {
        {kPassphrase,
         record_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "ZGVmZ2hpamtsbW5v",
                   "R3IyLFC7LolVudKDEOU1taDEnjCbM81QBnuwJclGAeK0lvTZ8+QjZi+gWie6n9yX"),
         kKey},
        {"",
         record_of("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAA",
                   "kxnajapYZyNbXfxOgrm+l4/18UAyMShT8YK7s5VGcrotqNPHX+WPR1O47ybHTLPM"),
         kKey},
        // A 16-byte nonce: GCM takes it, though this code always writes 12.
        {"sixteen byte nonce",
         record_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoLDA0ODw==",
                   "FoIDrznXjNjkKjZAQhVRnCTchtYlyflQ+7tvqjL1VrM08Up3U2kceZMfZR0QI1R6"),
         kKey},
        {"empty plaintext",
         record_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoL",
                   "RsY29emk5o9R4hqxQmHrbQ=="),
         Bytes{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_private_key(c.record, c.passphrase), c.plain) << c.passphrase;
    }
}

TEST(KeyDecryption, PassphraseBytesAreUsedWithoutUnicodeNormalisation) {
    // "Renée été 2026!" with precomposed letters (as encrypted) and decomposed.
    const json::Value record =
        record_of("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "AAECAwQFBgcICQoL",
                  "rA/nIo31VZq7pATGDSJYZ/BGo6mvf4mrEzhJGjuV50Om0t1i+uj9oOFLSlXv6Fg/");
    // The literal is split because a \x escape takes in every hex digit that follows: written in
    // one piece, "\xa9e" would be read as a single, too large escape.
    EXPECT_EQ(decrypt_private_key(record,
                                  "Ren\xc3\xa9"
                                  "e \xc3\xa9t\xc3\xa9 2026!"),
              kKey);
    // The same visible text, but each accented letter is now "e" followed by the bytes CC 81
    // instead of the pair C3 A9. Other bytes derive another key, so the record must stay shut.
    EXPECT_THROW(decrypt_private_key(record,
                                     "Rene\xcc\x81"
                                     "e e\xcc\x81te\xcc\x81 2026!"),
                 DecryptError);
}

TEST(KeyEncryptionLengths, OtherKeyLengthsRoundTrip) {
    // GCM adds no padding, only its 16-byte tag: lengths 0, 1 and 100 give a ct of 16, 17 and 116
    // bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
        const Bytes plain(size, 0x5a);
        const json::Value enc = encrypt_private_key(plain, "p");
        EXPECT_EQ(base64_decode(member(enc, "ct"))->size(), size + 16);
        EXPECT_EQ(decrypt_private_key(enc, "p"), plain);
    }
}

TEST_F(KeyEncryption, TheWalletKeyDecryptsIntoSecretStorageAsAPrivateKey) {
    // decrypt_wallet_key does more than decrypt_private_key: it returns a PrivateKey, so the
    // decrypted bytes must also form a valid key. Callers get DecryptError in both cases and need
    // to handle only that.
    const PrivateKey key = decrypt_wallet_key(enc(), kPassphrase);
    EXPECT_EQ(Bytes(key.raw().begin(), key.raw().end()), kKey);
    EXPECT_EQ(address_from_vk(key.public_key()), kKeyAddress);
    EXPECT_THROW(decrypt_wallet_key(enc(), "wrong"), DecryptError);
    // Bytes that decrypt but are no key (the value 0) fail the same way.
    const json::Value zero = encrypt_private_key(Bytes(32, 0), "p");
    EXPECT_THROW(decrypt_wallet_key(zero, "p"), DecryptError);
}

TEST(WalletRecordForm, WhatCanBeCheckedWithoutThePassphrase) {
    // These members are Base64 text but far too short for a real record, as four characters cannot
    // hold a 16-byte tag. The sound case passes with them, so the check covers the form and not
    // the lengths.
    const json::Value enc = record_of("c2FsdA==", "bm9uY2U=", "Y3Q=");
    // A null argument leaves the member out altogether, so those cases test a missing member and
    // not one that holds JSON null.
    const auto record = [](json::Value address, json::Value encrypted) {
        json::Object o;
        if (!address.is_null()) {
            o.append_unique("address", std::move(address));
        }
        if (!encrypted.is_null()) {
            o.append_unique("encrypted", std::move(encrypted));
        }
        return json::Value(std::move(o));
    };
    std::string cut = kKeyAddress;
    cut.pop_back();
    std::string changed = kKeyAddress;
    // Swaps the last character for one sure to differ: this address ends in "1", so it gets "2".
    // Both are Base58 digits, so the text still decodes and only the checksum gives it away.
    changed.back() = changed.back() == '1' ? '2' : '1';
    const struct {
        const char* what;
        json::Value record;
        // nullopt means that no problem is expected; otherwise the whole text must match, so
        // rewording a message means changing it here too.
        std::optional<std::string> problem;
    } cases[] = {
        {"a sound record", record(kKeyAddress, enc), std::nullopt},
        {"not an object", json::Value("x"), "it is not a JSON object"},
        {"no address", record(nullptr, enc), "it has no \"address\""},
        {"a typo", record("1Friend", enc),
         "its \"address\" is not an address (Base58Check with version byte 0)"},
        {"a cut address", record(cut, enc),
         "its \"address\" is not an address (Base58Check with version byte 0)"},
        {"a changed checksum", record(changed, enc),
         "its \"address\" is not an address (Base58Check with version byte 0)"},
        {"an address that is a number", record(json::Integer(1), enc),
         "its \"address\" is not an address (Base58Check with version byte 0)"},
        {"no key", record(kKeyAddress, nullptr), "it has no \"encrypted\" key"},
        {"a key that is text", record(kKeyAddress, "x"),
         "its \"encrypted\" key is not a JSON object"},
        {"no nonce", record(kKeyAddress, json::Object{{"salt", "c2FsdA=="}, {"ct", "Y3Q="}}),
         "its encrypted key's \"nonce\" is missing"},
        {"a ct that is not text", record(kKeyAddress, with_member(enc, "ct", 5)),
         "its encrypted key's \"ct\" is not Base64 text"},
        {"a salt that is not Base64", record(kKeyAddress, with_member(enc, "salt", "abcde")),
         "its encrypted key's \"salt\" is not Base64 text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wallet_record_problem(c.record), c.problem) << c.what;
    }
}

// A fresh folder per test, removed afterwards.
class WalletFile : public ::testing::Test {
protected:
    // The address is not checked when saving, so the file tests can use short ones such as "1abc"
    // to tell records apart.
    static json::Value record(const std::string& address) {
        return json::Object{{"address", address},
                            {"encrypted", record_of("c2FsdA==", "bm9uY2U=", "Y3Q=")}};
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        // st_mode also holds the file type; the mask leaves the permission bits, so a regular
        // file's 0100600 becomes 0600.
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("wallet_gui.json.bak-")) {
                out.push_back(entry.path());
            }
        }
        // Directory iteration has no defined order, so the result is sorted to be the same on each
        // run.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are initialised in the order of declaration: tmp_ has to come first because dir_ is
    // built from it, and file_ from dir_.
    vrax::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    fs::path file_ = dir_ / WALLET_FILE_NAME;
};

TEST_F(WalletFile, MissingFileGivesTheEmptyRecordWithoutWarning) {
    // No file is the normal state before the first save. It gives the same empty object as an
    // unusable file, so the warning is what tells the two apart.
    const WalletLoad load = load_wallet_file(file_);
    EXPECT_EQ(load.record, json::Value(json::Object{}));
    EXPECT_TRUE(load.warning.empty());
}

TEST_F(WalletFile, SaveWritesOneOwnerOnlyLineThatLoadsBack) {
    const json::Value rec = record("1abc");
    // The result is the path of the backup, so a first save, which replaces nothing, returns none.
    EXPECT_FALSE(save_wallet_file(file_, rec).has_value());
    // Compares the exact text: a space after each colon and comma, members in their given order,
    // and no newline at the end.
    EXPECT_EQ(json::read_file(file_),
              "{\"address\": \"1abc\", \"encrypted\": {\"salt\": \"c2FsdA==\", \"nonce\": "
              "\"bm9uY2U=\", \"ct\": \"Y3Q=\"}}");
    EXPECT_EQ(mode_of(file_), 0600u);
    const WalletLoad load = load_wallet_file(file_);
    EXPECT_TRUE(load.warning.empty());
    EXPECT_EQ(load.record, rec);
    EXPECT_EQ(load.record.as_object().members()[0].first, "address");
}

TEST_F(WalletFile, NonAsciiTextIsWrittenAsEscapes) {
    save_wallet_file(file_, json::Object{{"address", "1caf\xc3\xa9"}});
    EXPECT_EQ(json::read_file(file_), "{\"address\": \"1caf\\u00e9\"}");
}

TEST_F(WalletFile, ReplacingKeepsTimestampedOwnerOnlyBackups) {
    save_wallet_file(file_, record("1first"));
    // The text is kept before each replacement, so that the backups can be compared with it byte
    // for byte.
    const std::string first = json::read_file(file_);
    const auto backup1 = save_wallet_file(file_, record("1second"));
    const std::string second = json::read_file(file_);
    const auto backup2 = save_wallet_file(file_, record("1third"));

    ASSERT_TRUE(backup1.has_value());
    ASSERT_TRUE(backup2.has_value());
    EXPECT_NE(*backup1, *backup2);
    EXPECT_EQ(backup1->parent_path(), dir_);
    EXPECT_EQ(json::read_file(*backup1), first);
    EXPECT_EQ(json::read_file(*backup2), second);
    EXPECT_EQ(mode_of(*backup1), 0600u);
    EXPECT_EQ(mode_of(*backup2), 0600u);
    EXPECT_EQ(load_wallet_file(file_).record, record("1third"));
    EXPECT_EQ(backups().size(), 2u);
    // "wallet_gui.json.bak-YYYYmmdd-HHMMSS", then "-2", ... within one second.
    const std::string name = backup1->filename().string();
    // 20 characters of prefix, 8 of date, a "-" and 6 of time make 35; a suffix such as "-2" makes
    // the name longer, so this is only a lower bound. Index 28 is the "-" after the date.
    ASSERT_GE(name.size(), 35u);
    EXPECT_EQ(name.substr(0, 20), "wallet_gui.json.bak-");
    EXPECT_EQ(name[28], '-');
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 3);
}

TEST_F(WalletFile, ExistingFileWithLooseModeIsReplacedOwnerOnly) {
    // Readable by group and others at first; the save must set its own mode rather than take over
    // that of the file it replaces.
    json::replace_file_atomically(file_, "{}", fs::perms(0644));
    save_wallet_file(file_, record("1x"));
    EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(WalletFile, UnusableFilesAreLeftUntouchedWithAWarning) {
    // Covers an empty file, text that is no JSON, JSON that is cut off, and valid JSON whose top
    // level is not an object.
    const std::string contents[] = {"", "not json", "[1, 2]", "\"text\"", "{\"address\": ", "null"};
    for (const auto& content : contents) {
        json::replace_file_atomically(file_, content, fs::perms(0600));
        const WalletLoad load = load_wallet_file(file_);
        EXPECT_EQ(load.record, json::Value(json::Object{})) << content;
        EXPECT_FALSE(load.warning.empty()) << content;
        EXPECT_NE(load.warning.find(file_.string()), std::string::npos) << load.warning;
        // Loading must not repair or empty the file, since it may still hold the user's only copy
        // of the key.
        EXPECT_EQ(json::read_file(file_), content);
    }
}

TEST_F(WalletFile, UnreadableFileIsLeftUntouchedWithAWarning) {
    fs::create_directory(file_);  // a folder where the file should be cannot be read
    const WalletLoad load = load_wallet_file(file_);
    EXPECT_EQ(load.record, json::Value(json::Object{}));
    EXPECT_FALSE(load.warning.empty());
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(WalletFile, SaveRefusesWhatItCannotReplaceSafely) {
    fs::create_directory(file_);
    EXPECT_THROW(save_wallet_file(file_, record("1x")), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(file_));
    // Also shows that the refused save left nothing inside the folder, as fs::remove throws on a
    // directory that is not empty.
    fs::remove(file_);

    // A record that is not an object must be refused before anything is written, so no file may
    // appear.
    EXPECT_THROW(save_wallet_file(file_, json::Array{}), std::runtime_error);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_THROW(save_wallet_file(dir_ / "missing-folder" / WALLET_FILE_NAME, record("1x")),
                 std::runtime_error);
}

TEST_F(WalletFile, CreateOpenAndExportRoundTrip) {
    // Create: a new key, encrypted, saved; then read back and opened.
    const auto [sk, vk] = generate_keypair();
    const std::string address = address_from_vk(vk);
    const Bytes raw(sk.raw().begin(), sk.raw().end());
    save_wallet_file(file_, json::Object{{"address", address},
                                         {"encrypted", encrypt_private_key(raw, kPassphrase)}});
    const WalletLoad load = load_wallet_file(file_);
    // Stops the test here if loading failed, because the lines below dereference members that an
    // empty record lacks.
    ASSERT_TRUE(load.warning.empty());
    EXPECT_EQ(load.record.find("address")->as_string(), address);
    const Bytes opened = decrypt_private_key(*load.record.find("encrypted"), kPassphrase);
    const PrivateKey reopened = PrivateKey::from_raw(opened);
    EXPECT_EQ(address_from_vk(reopened.public_key()), address);
    // Export gives the hex form, which import reads back.
    EXPECT_EQ(PrivateKey::from_hex(reopened.to_hex()).public_key(), vk);
}

TEST_F(WalletFile, ImportReplacesTheWalletAndKeepsTheOldOne) {
    save_wallet_file(file_, record("1old"));
    // The same key as kKey, but in capitals and with a space and a newline around it, as pasted
    // text often has.
    const PrivateKey sk =
        PrivateKey::from_hex(" 545B7677A2D75354864A640683571C83448B88DA7C3140561EC9CC4C5B3C4925\n");
    const std::string address = address_from_vk(sk.public_key());
    EXPECT_EQ(address, kKeyAddress);
    const Bytes raw(sk.raw().begin(), sk.raw().end());
    const auto backup = save_wallet_file(
        file_,
        json::Object{{"address", address}, {"encrypted", encrypt_private_key(raw, kPassphrase)}});
    ASSERT_TRUE(backup.has_value());
    // The backup is a complete wallet file, so it can be loaded like any other and still gives the
    // old record.
    EXPECT_EQ(load_wallet_file(*backup).record, record("1old"));

    const WalletLoad load = load_wallet_file(file_);
    EXPECT_EQ(load.record.as_object().size(), 2u);
    const std::string text = json::read_file(file_);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"address\": \"17c5"));
    EXPECT_EQ(decrypt_private_key(*load.record.find("encrypted"), kPassphrase), kKey);
}

}  // namespace
}  // namespace vrax::crypto
