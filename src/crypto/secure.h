// Helpers that keep secrets from outliving their use.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrax::crypto {

// An allocator that wipes memory with OPENSSL_cleanse before giving it back,
// so buffers holding keys or passphrases leave nothing behind, also when a
// vector grows and moves its contents. Stateless; thread-safe.
template <class T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    friend bool operator==(const CleansingAllocator&, const CleansingAllocator<U>&) noexcept {
        return true;
    }
};

// Bytes for secrets; wiped when freed.
using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// Text for secrets (passphrases, key hex). A short text lives inside the
// string object itself, where no allocator sees it, so the destructor wipes
// that buffer too; a default-made string starts on the heap, so one that
// grows character by character never leaves a prefix behind inside the
// object. Same use and thread-safety as std::string.
class SecureString
    : public std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

public:
    using Base::Base;
    SecureString() { reserve(kInitialCapacity); }
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) noexcept = default;
    ~SecureString() { OPENSSL_cleanse(data(), capacity()); }

private:
    static constexpr std::size_t kInitialCapacity = 64;
};

// Wipes a fixed buffer when the scope ends, on every path out of it.
class CleanseGuard {
public:
    CleanseGuard(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class Container>
    explicit CleanseGuard(Container& c) noexcept
        : CleanseGuard(c.data(), sizeof(c[0]) * c.size()) {}
    CleanseGuard(const CleanseGuard&) = delete;
    CleanseGuard& operator=(const CleanseGuard&) = delete;
    ~CleanseGuard() { OPENSSL_cleanse(data_, size_); }

private:
    void* data_;
    std::size_t size_;
};

}  // namespace vrax::crypto
