// Rates of the signature and key-encryption paths, beside the raw
// libsecp256k1 operations they are built on.
#include "crypto/context.h"
#include "crypto/ecdsa_recover.h"
#include "crypto/keys.h"
#include "crypto/wallet.h"

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>
#include <vector>

namespace {

using namespace vrax::crypto;

struct Signed {
    std::string sender;
    std::string message;
    std::string signature;
};

// Many payments from many keys: which recovery candidate is the signer's
// varies, so the rate is the average over both parities.
std::vector<Signed> make_signed(std::size_t count) {
    std::vector<Signed> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [sk, vk] = generate_keypair();
        Signed s{address_from_vk(vk), {}, {}};
        s.message = signing_message(s.sender, "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4",
                                    static_cast<std::int64_t>(i), 1700000000);
        s.signature = sign_message(sk, s.message);
        out.push_back(std::move(s));
    }
    return out;
}

void BM_VerifySignature(benchmark::State& state) {
    const std::vector<Signed> payments = make_signed(64);
    std::size_t i = 0;
    for (auto _ : state) {
        const Signed& s = payments[i++ % payments.size()];
        benchmark::DoNotOptimize(verify_signature(s.sender, s.message, s.signature));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature);

// The refusal of a forged sender: no candidate has the address, so every one
// is recovered.
void BM_VerifySignatureOtherSender(benchmark::State& state) {
    const std::vector<Signed> payments = make_signed(64);
    std::size_t i = 0;
    for (auto _ : state) {
        const Signed& s = payments[i++ % payments.size()];
        benchmark::DoNotOptimize(
            verify_signature("1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG", s.message, s.signature));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignatureOtherSender);

void BM_SignMessage(benchmark::State& state) {
    const auto [sk, vk] = generate_keypair();
    const std::string message = signing_message(address_from_vk(vk), "1x", 25, 1700000000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sign_message(sk, message));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignMessage);

// One plain libsecp256k1 verification with a parsed key: the floor under
// verify_signature.
void BM_Secp256k1Verify(benchmark::State& state) {
    const secp256k1_context* ctx = secp_context();
    const auto [sk, vk] = generate_keypair();
    const Digest32 e = sha1_digest32("message");
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_sign(ctx, &sig, e.data(), sk.raw().data(), nullptr, nullptr);
    unsigned char full[65] = {0x04};
    std::copy(vk.raw().begin(), vk.raw().end(), full + 1);
    secp256k1_pubkey q;
    if (secp256k1_ec_pubkey_parse(ctx, &q, full, sizeof full) != 1) {
        state.SkipWithError("cannot parse the key");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, e.data(), &q));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Secp256k1Verify);

void BM_Secp256k1Recover(benchmark::State& state) {
    const secp256k1_context* ctx = secp_context();
    const auto [sk, vk] = generate_keypair();
    const Digest32 e = sha1_digest32("message");
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_ecdsa_sign_recoverable(ctx, &sig, e.data(), sk.raw().data(), nullptr, nullptr);
    secp256k1_pubkey q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdsa_recover(ctx, &q, &sig, e.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Secp256k1Recover);

void BM_AddressFromVk(benchmark::State& state) {
    const auto [sk, vk] = generate_keypair();
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_from_vk(vk));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressFromVk);

// One encryption is one PBKDF2-HMAC-SHA256 derivation (600000 rounds) plus
// an AES-GCM block or two, so this is the cost of a derivation.
void BM_EncryptPrivateKey(benchmark::State& state) {
    const auto [sk, vk] = generate_keypair();
    const Bytes raw(sk.raw().begin(), sk.raw().end());
    for (auto _ : state) {
        benchmark::DoNotOptimize(encrypt_private_key(raw, "correct horse battery staple"));
    }
}
BENCHMARK(BM_EncryptPrivateKey)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecryptPrivateKey(benchmark::State& state) {
    const auto [sk, vk] = generate_keypair();
    const Bytes raw(sk.raw().begin(), sk.raw().end());
    const auto enc = encrypt_private_key(raw, "correct horse battery staple");
    for (auto _ : state) {
        benchmark::DoNotOptimize(decrypt_private_key(enc, "correct horse battery staple"));
    }
}
BENCHMARK(BM_DecryptPrivateKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
