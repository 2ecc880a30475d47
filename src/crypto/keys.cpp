#include "crypto/keys.h"

#include "crypto/context.h"
#include "crypto/ecdsa_recover.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/secure.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vrax::crypto {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

PrivateKey PrivateKey::from_raw(const std::uint8_t* data, std::size_t size) {
    if (size != 32) {
        throw KeyError("a private key has 32 bytes, not " + std::to_string(size));
    }
    // seckey_verify accepts exactly 1 <= d <= n - 1.
    if (secp256k1_ec_seckey_verify(secp_context(), data) != 1) {
        throw KeyError("private key value must lie from 1 to n - 1");
    }
    PrivateKey key;
    std::memcpy(key.d_->data(), data, key.d_->size());
    return key;
}

PrivateKey PrivateKey::from_hex(std::string_view hex) {
    // Messages never quote the input: it is a secret.
    std::array<std::uint8_t, 32> raw;
    CleanseGuard wipe(raw);
    std::size_t count = 0;
    std::size_t i = 0;
    while (true) {
        while (i < hex.size() && is_ascii_space(hex[i])) {
            ++i;
        }
        if (i == hex.size()) {
            break;
        }
        const int hi = hex_digit_value(hex[i]);
        if (hi < 0) {
            throw KeyError("invalid character at position " + std::to_string(i) +
                           ": not a hexadecimal digit");
        }
        if (i + 1 == hex.size()) {
            throw KeyError("odd number of hexadecimal digits");
        }
        if (is_ascii_space(hex[i + 1])) {
            throw KeyError("white space inside a digit pair at position " + std::to_string(i + 1));
        }
        const int lo = hex_digit_value(hex[i + 1]);
        if (lo < 0) {
            throw KeyError("invalid character at position " + std::to_string(i + 1) +
                           ": not a hexadecimal digit");
        }
        if (count == raw.size()) {
            throw KeyError("more than 32 bytes of hexadecimal digits");
        }
        raw[count++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (count != raw.size()) {
        throw KeyError("a private key has 64 hexadecimal digits, not " + std::to_string(2 * count));
    }
    return from_raw(raw.data(), raw.size());
}

// The box wipes the bytes when it frees them.
PrivateKey::~PrivateKey() = default;

std::string PrivateKey::to_hex() const {
    return crypto::to_hex(d_->data(), d_->size());
}

PublicKey PrivateKey::public_key() const {
    const secp256k1_context* ctx = secp_context();
    secp256k1_pubkey q;
    if (secp256k1_ec_pubkey_create(ctx, &q, d_->data()) != 1) {
        // Unreachable: d_ was checked when the key was made.
        throw KeyError("invalid private key");
    }
    std::array<std::uint8_t, 65> full;
    std::size_t size = full.size();
    secp256k1_ec_pubkey_serialize(ctx, full.data(), &size, &q, SECP256K1_EC_UNCOMPRESSED);
    PublicKey vk;
    std::memcpy(vk.xy_.data(), full.data() + 1, vk.xy_.size());
    return vk;
}

PublicKey PublicKey::from_raw(const std::uint8_t* data, std::size_t size) {
    if (size != 64) {
        throw KeyError("a public key has 64 bytes, not " + std::to_string(size));
    }
    std::array<std::uint8_t, 65> full;
    full[0] = 0x04;
    std::memcpy(full.data() + 1, data, size);
    secp256k1_pubkey q;
    if (secp256k1_ec_pubkey_parse(secp_context(), &q, full.data(), full.size()) != 1) {
        throw KeyError("the 64 bytes are not a point on secp256k1");
    }
    PublicKey vk;
    std::memcpy(vk.xy_.data(), data, size);
    return vk;
}

std::pair<PrivateKey, PublicKey> generate_keypair() {
    std::array<std::uint8_t, 32> raw;
    CleanseGuard wipe(raw);
    // Rejection sampling keeps d uniform in [1, n-1]; a retry is needed with
    // probability below 2^-127.
    do {
        secure_random(raw.data(), raw.size());
    } while (secp256k1_ec_seckey_verify(secp_context(), raw.data()) != 1);
    PrivateKey sk = PrivateKey::from_raw(raw.data(), raw.size());
    PublicKey vk = sk.public_key();
    return {std::move(sk), std::move(vk)};
}

std::string address_from_vk(const PublicKey& vk) {
    const Sha256Digest inner = sha256(vk.raw().data(), vk.raw().size());
    const Ripemd160Digest h = ripemd160(inner.data(), inner.size());
    std::array<std::uint8_t, 25> v{};  // version byte 0, then h, then the checksum
    std::copy(h.begin(), h.end(), v.begin() + 1);
    const Sha256Digest once = sha256(v.data(), 21);
    const Sha256Digest twice = sha256(once.data(), once.size());
    std::copy(twice.begin(), twice.begin() + 4, v.begin() + 21);
    return base58_encode(v.data(), v.size());
}

std::string base58_encode(const std::uint8_t* data, std::size_t size) {
    std::size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) {
        ++zeros;
    }
    // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
    std::vector<std::uint8_t> digits;
    digits.reserve((size - zeros) * 137 / 100 + 1);
    for (std::size_t i = zeros; i < size; ++i) {
        unsigned carry = data[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        out.push_back(BASE58_ALPH[*it]);
    }
    return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') {
        ++ones;
    }
    // Base-256 digits, least significant first.
    std::vector<std::uint8_t> digits;
    for (std::size_t i = ones; i < text.size(); ++i) {
        const auto pos = BASE58_ALPH.find(text[i]);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
        auto carry = static_cast<unsigned>(pos);
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) * 58;
            d = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry & 0xFF));
            carry >>= 8;
        }
    }
    Bytes out(ones, 0);
    out.insert(out.end(), digits.rbegin(), digits.rend());
    return out;
}

bool is_address(std::string_view text) {
    // 25 bytes never take more than 34 digits; longer texts are refused before
    // the quadratic decoding.
    constexpr std::size_t MAX_ADDRESS_CHARS = 34;
    if (text.size() > MAX_ADDRESS_CHARS) {
        return false;
    }
    const std::optional<Bytes> v = base58_decode(text);
    if (!v || v->size() != 25 || (*v)[0] != 0) {
        return false;
    }
    const Sha256Digest once = sha256(v->data(), 21);
    const Sha256Digest twice = sha256(once.data(), once.size());
    return std::equal(twice.begin(), twice.begin() + 4, v->begin() + 21);
}

std::string signing_message(std::string_view sender, std::string_view recipient,
                            std::string_view amount_decimal, std::string_view timestamp_decimal) {
    std::string text;
    text.reserve(sender.size() + recipient.size() + amount_decimal.size() +
                 timestamp_decimal.size());
    text.append(sender).append(recipient).append(amount_decimal).append(timestamp_decimal);
    return text;
}

std::string signing_message(std::string_view sender, std::string_view recipient,
                            std::int64_t amount, std::int64_t timestamp) {
    return signing_message(sender, recipient, std::to_string(amount), std::to_string(timestamp));
}

std::string sign_message(const PrivateKey& sk, std::string_view message) {
    // A text with no UTF-8 form (a lone surrogate kept from a JSON escape)
    // gives a signature that nodes which encode strictly cannot check.
    if (!is_utf8(message)) {
        throw std::invalid_argument("the message to sign is not UTF-8 text");
    }
    const secp256k1_context* ctx = secp_context();
    const Digest32 e = sha1_digest32(message);
    // k comes from RFC 6979's generator fed with 32 fresh secret random bytes
    // as extra data: k is then as unpredictable as those bytes and new for
    // every signature, yet a random source that ever repeated itself still
    // could not make two different messages share a k and give away the key.
    std::array<std::uint8_t, 32> fresh;
    CleanseGuard wipe(fresh);
    secure_random(fresh.data(), fresh.size());
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(ctx, &sig, e.data(), sk.raw().data(), secp256k1_nonce_function_rfc6979,
                             fresh.data()) != 1) {
        throw std::runtime_error("signing failed");
    }
    SignatureBytes rs;
    secp256k1_ecdsa_signature_serialize_compact(ctx, rs.data(), &sig);
    // libsecp256k1 always gives the low s; the network's signatures take s
    // anywhere in [1, n-1], so half of them carry n - s, chosen by a secret
    // coin. s is never 0, so the negation cannot fail.
    std::uint8_t coin = 0;
    secure_random(&coin, 1);
    if ((coin & 1) != 0 && secp256k1_ec_seckey_negate(ctx, rs.data() + 32) != 1) {
        throw std::runtime_error("signing failed: cannot negate s");
    }
    return to_hex(rs.data(), rs.size());
}

bool verify_signature(std::string_view sender, std::string_view message,
                      std::string_view signature) noexcept {
    try {
        // Nodes that encode strictly cannot form such a message at all, so it
        // must fail here too, or a block carrying it splits the network.
        if (!is_utf8(message)) {
            return false;
        }
        return verify_recovered(sender, sha1_digest32(message), signature);
    } catch (...) {
        return false;
    }
}

}  // namespace vrax::crypto
