/*
 * Checks that secp_context() gives all threads one shared context, and that signing and verifying
 * through the crypto functions hold up when run in parallel.
 */
#include "crypto/context.h"

#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vrax::crypto {
namespace {

TEST(SecpContext, OneContextIsSharedByAllThreads) {
    std::vector<const secp256k1_context*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own, already allocated element, so no lock is needed; the
        // joins come before the reads.
        threads.emplace_back([&seen, i] { seen[i] = secp_context(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* ctx : seen) {
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(ctx, secp_context());
    }
}

TEST(SecpContext, SigningAndVerifyingRunConcurrently) {
    const auto [sk, vk] = generate_keypair();
    const std::string sender = address_from_vk(vk);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // With i below 25 the numbers never meet: thread 0 uses 0 to 24, thread 3 uses 300
                // to 324.
                const std::string message = "payment " + std::to_string(t * 100 + i);
                if (!verify_signature(sender, message, sign_message(sk, message))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vrax::crypto
