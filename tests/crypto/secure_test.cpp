#include "crypto/secure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

}  // namespace
}  // namespace vrax::crypto
