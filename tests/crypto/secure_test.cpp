#include "crypto/secure.h"

#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace vrax::crypto {
namespace {

bool contains(const unsigned char* p, std::size_t size, std::string_view needle) {
    return std::search(p, p + size, needle.begin(), needle.end()) != p + size;
}

TEST(CleanseGuard, WipesTheBufferWhenTheScopeEnds) {
    std::array<std::uint8_t, 32> secret;
    secret.fill(0xab);
    {
        CleanseGuard wipe(secret);
        EXPECT_EQ(secret[0], 0xab);
    }
    for (const auto b : secret) {
        EXPECT_EQ(b, 0);
    }
}

TEST(SecureString, BehavesAsAString) {
    SecureString s;
    for (const char c : std::string_view("passphrase of some length")) {
        s.push_back(c);
    }
    s.pop_back();
    EXPECT_EQ(std::string_view(s.data(), s.size()), "passphrase of some lengt");
    SecureString copy = s;
    EXPECT_EQ(copy, s);
    SecureString moved = std::move(copy);
    EXPECT_EQ(moved, s);
    SecureString short_one("abc");
    EXPECT_NE(short_one, s);
    short_one = std::move(moved);
    EXPECT_EQ(short_one, s);
}

TEST(SecureString, DestructorWipesTextKeptInsideTheObject) {
    // A short text sits in the object's own buffer; inspect that storage
    // after the destructor ran.
    alignas(SecureString) unsigned char storage[sizeof(SecureString)];
    SecureString* s = std::construct_at(reinterpret_cast<SecureString*>(storage), "tiny secret");
    ASSERT_TRUE(contains(storage, sizeof storage, "tiny secret") ||
                s->capacity() > sizeof(SecureString));
    std::destroy_at(s);
    EXPECT_FALSE(contains(storage, sizeof storage, "tiny secret"));
}

// The flags of the mapping that holds `p`, from /proc/self/smaps ("lo":
// locked in memory, "dd": left out of core dumps); empty when not found.
std::string mapping_flags(const void* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= address && address < to;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line.substr(8) + " ";
        }
    }
    return "";
}

// One test for the whole process-wide change, since it cannot be undone.
TEST(ProtectProcessSecrets, TurnsDumpsOffAndKeepsKeyBytesInLockedMemory) {
    const ProcessProtection p = protect_process_secrets();
    EXPECT_TRUE(p.dumps_off);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    ASSERT_TRUE(p.secure_heap);
    EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 1);

    // Every holder of secret bytes takes them from the secure heap.
    const PrivateKey key = generate_keypair().first;
    const PrivateKey copy = key;
    SecureBytes bytes(32, 7);
    SecureString text;
    text.append("a passphrase");
    SecureBox<std::array<std::uint8_t, 16>> box;
    for (const void* held :
         {static_cast<const void*>(key.raw().data()), static_cast<const void*>(copy.raw().data()),
          static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()),
          static_cast<const void*>(box->data())}) {
        EXPECT_EQ(CRYPTO_secure_allocated(held), 1);
        // Locked out of swap and out of core dumps, where the system allowed it.
        if (p.locked) {
            const std::string flags = mapping_flags(held);
            EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
            EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
        }
    }
    EXPECT_NE(copy.raw().data(), key.raw().data());
    EXPECT_EQ(copy.raw(), key.raw());
    const auto used = CRYPTO_secure_used();
    { const PrivateKey another = key; }
    EXPECT_EQ(CRYPTO_secure_used(), used);

    // A heap that is full hands out ordinary (still wiped) memory instead of failing.
    std::vector<SecureBytes> many;
    for (int i = 0; i < 100; ++i) {
        many.emplace_back(4096, 1);
    }
    EXPECT_EQ(CRYPTO_secure_allocated(many.back().data()), 0);
    // A second call changes nothing and says the same.
    const ProcessProtection again = protect_process_secrets();
    EXPECT_EQ(again.secure_heap, p.secure_heap);
    EXPECT_EQ(again.locked, p.locked);
}

TEST(SecureBox, CopiesDeeplyAndSurvivesAMove) {
    SecureBox<std::array<std::uint8_t, 4>> a;
    EXPECT_EQ(*a, (std::array<std::uint8_t, 4>{}));
    (*a)[0] = 9;
    SecureBox<std::array<std::uint8_t, 4>> b = a;
    EXPECT_NE(b->data(), a->data());
    EXPECT_EQ((*b)[0], 9);
    SecureBox<std::array<std::uint8_t, 4>> c = std::move(a);
    EXPECT_EQ((*c)[0], 9);
    EXPECT_EQ((*a)[0], 9);  // a moved-from box still holds its own value
    b = c;
    EXPECT_EQ((*b)[0], 9);
}

}  // namespace
}  // namespace vrax::crypto
