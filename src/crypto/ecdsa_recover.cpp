#include "crypto/ecdsa_recover.h"

#include "crypto/context.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"

#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>

namespace vrax::crypto {

namespace {

bool is_zero(const std::uint8_t* p, std::size_t size) {
    return std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; });
}

// The key that recovery id `recid` gives for (r, s) over e, or nullopt. In
// libsecp256k1's recovery id, bit 0 is the parity of R's y and bit 1 selects
// x = r + n; it refuses bit 1 when r + n >= p, refuses r or s of 0, and
// refuses a result at infinity.
std::optional<secp256k1_pubkey> recover_one(const secp256k1_context* ctx, const Digest32& e,
                                            const SignatureBytes& sig, int recid) {
    secp256k1_ecdsa_recoverable_signature rsig;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), recid) != 1) {
        return std::nullopt;
    }
    secp256k1_pubkey q;
    if (secp256k1_ecdsa_recover(ctx, &q, &rsig, e.data()) != 1) {
        return std::nullopt;
    }
    return q;
}

std::array<std::uint8_t, 64> raw_of(const secp256k1_context* ctx, const secp256k1_pubkey& q) {
    std::array<std::uint8_t, 65> full;
    std::size_t size = full.size();
    secp256k1_ec_pubkey_serialize(ctx, full.data(), &size, &q, SECP256K1_EC_UNCOMPRESSED);
    std::array<std::uint8_t, 64> xy;
    std::memcpy(xy.data(), full.data() + 1, xy.size());
    return xy;
}

// r and s both in [1, n-1]; parse_compact alone lets 0 through.
bool in_range(const secp256k1_context* ctx, const SignatureBytes& sig,
              secp256k1_ecdsa_signature* parsed) {
    if (is_zero(sig.data(), 32) || is_zero(sig.data() + 32, 32)) {
        return false;
    }
    return secp256k1_ecdsa_signature_parse_compact(ctx, parsed, sig.data()) == 1;
}

}  // namespace

Digest32 sha1_digest32(std::string_view message) {
    const Sha1Digest h = sha1(message);
    Digest32 e{};
    std::copy(h.begin(), h.end(), e.begin() + (e.size() - h.size()));
    return e;
}

std::optional<SignatureBytes> parse_signature_hex(std::string_view text) noexcept {
    SignatureBytes out;
    if (text.size() != out.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char hi = text[2 * i];
        const char lo = text[2 * i + 1];
        // Only lowercase: a signature text has exactly one spelling.
        if ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F')) {
            return std::nullopt;
        }
        const int h = hex_digit_value(hi);
        const int l = hex_digit_value(lo);
        if (h < 0 || l < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(h << 4 | l);
    }
    return out;
}

std::vector<PublicKey> recover_public_keys(const Digest32& e, const SignatureBytes& sig) {
    const secp256k1_context* ctx = secp_context();
    std::vector<PublicKey> keys;
    secp256k1_ecdsa_signature parsed;
    if (!in_range(ctx, sig, &parsed)) {
        return keys;
    }
    for (int recid = 0; recid < 4; ++recid) {
        if (const auto q = recover_one(ctx, e, sig, recid)) {
            const auto xy = raw_of(ctx, *q);
            keys.push_back(PublicKey::from_raw(xy.data(), xy.size()));
        }
    }
    return keys;
}

namespace {

// The raw form of the recovered key that both verifies (r, s) over e and has
// the address `sender`, or nullopt.
std::optional<std::array<std::uint8_t, 64>> recovered_signer(std::string_view sender,
                                                             const Digest32& e,
                                                             std::string_view signature) {
    const auto sig = parse_signature_hex(signature);
    if (!sig) {
        return std::nullopt;
    }
    const secp256k1_context* ctx = secp_context();
    secp256k1_ecdsa_signature parsed;
    if (!in_range(ctx, *sig, &parsed)) {
        return std::nullopt;
    }
    // libsecp256k1 verifies only low-s signatures; (r, s) and (r, n - s)
    // are valid for the same key, so the low form stands for both.
    secp256k1_ecdsa_signature low_s;
    secp256k1_ecdsa_signature_normalize(ctx, &low_s, &parsed);
    for (int recid = 0; recid < 4; ++recid) {
        const auto q = recover_one(ctx, e, *sig, recid);
        if (!q) {
            continue;
        }
        const auto xy = raw_of(ctx, *q);
        // The address is far cheaper than a verification, so it goes first.
        if (address_from_vk(PublicKey::from_raw(xy.data(), xy.size())) != sender) {
            continue;
        }
        if (secp256k1_ecdsa_verify(ctx, &low_s, e.data(), &*q) == 1) {
            return xy;
        }
    }
    return std::nullopt;
}

// Plain ECDSA verification of the signature text over e with the key `xy`.
bool verifies_with(const std::array<std::uint8_t, 64>& xy, const Digest32& e,
                   std::string_view signature) {
    const auto sig = parse_signature_hex(signature);
    if (!sig) {
        return false;
    }
    const secp256k1_context* ctx = secp_context();
    secp256k1_ecdsa_signature parsed;
    if (!in_range(ctx, *sig, &parsed)) {
        return false;
    }
    secp256k1_ecdsa_signature low_s;
    secp256k1_ecdsa_signature_normalize(ctx, &low_s, &parsed);
    std::array<std::uint8_t, 65> full;
    full[0] = 0x04;
    std::memcpy(full.data() + 1, xy.data(), xy.size());
    secp256k1_pubkey q;
    return secp256k1_ec_pubkey_parse(ctx, &q, full.data(), full.size()) == 1 &&
           secp256k1_ecdsa_verify(ctx, &low_s, e.data(), &q) == 1;
}

}  // namespace

bool verify_recovered(std::string_view sender, const Digest32& e,
                      std::string_view signature) noexcept {
    try {
        return recovered_signer(sender, e, signature).has_value();
    } catch (...) {
        return false;
    }
}

bool SignatureVerifier::verify(std::string_view sender, std::string_view message,
                               std::string_view signature) noexcept {
    try {
        if (!is_utf8(message)) {
            return false;
        }
        const Digest32 e = sha1_digest32(message);
        // A key that verifies (r, s) is one that recovery finds: R = s^-1 (e G
        // + r Q) has x = r + j n for j = 0 or 1 and one of the two parities.
        // So a remembered key that verifies gives the same answer as the full
        // path; when it does not, the full path decides.
        const std::string sender_text(sender);
        if (auto it = signers_.find(sender_text);
            it != signers_.end() && verifies_with(it->second, e, signature)) {
            return true;
        }
        auto signer = recovered_signer(sender, e, signature);
        if (!signer) {
            return false;
        }
        signers_.insert_or_assign(sender_text, *signer);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vrax::crypto
