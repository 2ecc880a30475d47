#include "ledger/signature_index.h"

#include "crypto/encoding.h"

#include <array>
#include <cstdint>

namespace vrax::ledger {

namespace {

using U256 = std::array<std::uint8_t, 32>;

// The group order n of secp256k1, big-endian.
constexpr U256 kOrder = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                         0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// r and s of a 128-hex-digit text (either case), or nullopt.
std::optional<std::pair<U256, U256>> parse_rs(std::string_view sig) {
    if (sig.size() != 128) {
        return std::nullopt;
    }
    std::pair<U256, U256> rs;
    for (std::size_t i = 0; i < 64; ++i) {
        int hi = crypto::hex_digit_value(sig[2 * i]);
        int lo = crypto::hex_digit_value(sig[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        auto byte = static_cast<std::uint8_t>(hi << 4 | lo);
        (i < 32 ? rs.first[i] : rs.second[i - 32]) = byte;
    }
    return rs;
}

// a - b for a >= b.
U256 subtract(const U256& a, const U256& b) {
    U256 out{};
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        int d = a[i] - b[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = static_cast<std::uint8_t>(d + (borrow << 8));
    }
    return out;
}

// The representative of {s, n - s}: the smaller one while s <= n, s beyond.
U256 mirror_class(const U256& s) {
    if (s > kOrder) {
        return s;
    }
    U256 mirror = subtract(kOrder, s);
    return mirror < s ? mirror : s;
}

}  // namespace

bool same_signature(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    auto ra = parse_rs(a);
    auto rb = parse_rs(b);
    if (!ra || !rb || ra->first != rb->first) {
        return false;
    }
    const U256& s1 = ra->second;
    const U256& s2 = rb->second;
    if (s1 == s2) {
        return true;
    }
    // s1 + s2 == n  <=>  s1 <= n and n - s1 == s2
    return s1 <= kOrder && subtract(kOrder, s1) == s2;
}

std::string signature_key(std::string_view signature) {
    auto rs = parse_rs(signature);
    if (!rs) {
        std::string key = "t";
        key += signature;
        return key;
    }
    U256 s = mirror_class(rs->second);
    std::string key = "h";
    key.append(reinterpret_cast<const char*>(rs->first.data()), 32);
    key.append(reinterpret_cast<const char*>(s.data()), 32);
    return key;
}

const std::string* SignatureIndex::signature_of(const json::Value& tx) {
    // A block reward is nobody's payment: a "signature" it carries must not
    // make a waiting payment with that signature count as mined.
    if (const json::Value* sender = tx.find("sender");
        sender != nullptr && sender->is_string() && sender->as_string() == "coinbase") {
        return nullptr;
    }
    const json::Value* sig = tx.find("signature");
    return sig != nullptr ? sig->if_string() : nullptr;
}

void SignatureIndex::add(const json::Value& tx) {
    if (const std::string* sig = signature_of(tx)) {
        ++counts_[signature_key(*sig)];
    }
}

void SignatureIndex::remove(const json::Value& tx) {
    if (const std::string* sig = signature_of(tx)) {
        auto it = counts_.find(signature_key(*sig));
        if (it != counts_.end() && --it->second == 0) {
            counts_.erase(it);
        }
    }
}

bool SignatureIndex::contains(std::string_view signature) const {
    return counts_.count(signature_key(signature)) != 0;
}

}  // namespace vrax::ledger
