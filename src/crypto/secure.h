// Helpers that keep secrets from outliving their use, and out of swap and
// core files while they live.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace vrax::crypto {

// What protect_process_secrets achieved; each part may be refused by the
// system without harm to the program.
struct ProcessProtection {
    bool dumps_off = false;    // not dumpable (no core file, no ptrace by the user's
                               // other processes) and a core file size limit of 0
    bool secure_heap = false;  // secret buffers come from OpenSSL's secure heap
    bool locked = false;       // that heap is locked in memory (mlock) and left out of
                               // core dumps (MADV_DONTDUMP)
};

// For programs that hold a decrypted key: turns core dumps off
// (prctl(PR_SET_DUMPABLE, 0), RLIMIT_CORE 0) and sets up OpenSSL's secure
// heap, locked in memory where the system allows, from which every
// SecureBytes, SecureString, SecureBox and PrivateKey takes its bytes from
// then on. A refusal (a small RLIMIT_MEMLOCK, say) is no error: the buffers
// are then only wiped. Call it early, before any secret is read. Idempotent;
// thread-safe.
ProcessProtection protect_process_secrets();

// Storage for secret bytes: from the secure heap when there is one and it has
// room, else from the ordinary heap; either way wiped before it is given back.
// Throws std::bad_alloc. Thread-safe.
void* allocate_secret(std::size_t size);
void free_secret(void* p, std::size_t size) noexcept;

// An allocator over allocate_secret: buffers holding keys or passphrases are
// locked out of swap when the process asked for that, and leave nothing
// behind when freed, also when a vector grows and moves its contents.
// Stateless; thread-safe.
template <class T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_secret(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_secret(p, n * sizeof(T)); }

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

// One value of T (a fixed array of key bytes) in secret storage, copied
// deeply; wiped when freed. A moved-from box keeps a value of its own, so it
// is never empty. Same thread-safety as T.
template <class T>
class SecureBox {
    // Copies of T must not leave the secret anywhere but in the box.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SecureBox() : p_(make(T{})) {}
    explicit SecureBox(const T& value) : p_(make(value)) {}
    SecureBox(const SecureBox& other) : p_(make(*other.p_)) {}
    SecureBox& operator=(const SecureBox& other) {
        *p_ = *other.p_;
        return *this;
    }
    ~SecureBox() {
        p_->~T();
        free_secret(p_, sizeof(T));
    }

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_; }
    const T* operator->() const { return p_; }

private:
    static T* make(const T& value) {
        void* raw = allocate_secret(sizeof(T));
        try {
            return new (raw) T(value);
        } catch (...) {
            free_secret(raw, sizeof(T));
            throw;
        }
    }
    T* p_;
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
