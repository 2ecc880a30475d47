#include "crypto/secure.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <openssl/rand.h>

#include <mutex>

namespace vrax::crypto {

namespace {

// Room for a few keys and passphrases (a SecureString of a long passphrase
// line takes up to 8 KiB); what does not fit goes to the ordinary heap. Small
// enough for the oldest default RLIMIT_MEMLOCK (64 KiB).
constexpr std::size_t kSecureHeapBytes = 64 * 1024;
constexpr std::size_t kSecureHeapMinBlock = 16;

}  // namespace

ProcessProtection protect_process_secrets() {
    ProcessProtection out;
    // Not dumpable: no core file, and other processes of the same user can
    // no longer attach with ptrace or read /proc/PID/mem. The limit covers
    // systems that still write cores of non-dumpable processes
    // (fs.suid_dumpable = 2).
    const rlimit no_core{0, 0};
    const bool no_core_limit = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    out.dumps_off = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && no_core_limit;

    // CRYPTO_secure_malloc_init gives 1 for a heap that is locked and left
    // out of core dumps, 2 when the system refused one of those (which is no
    // error here), 0 when it could not be set up; and 0 on a second call.
    static std::once_flag once;
    static int heap = 0;
    std::call_once(once, [] {
        // OpenSSL's random generators are made first, on the ordinary heap:
        // made later, they would take their state from the secure heap and
        // keep pointers to ordinary memory there, in a mapping that leak
        // checkers do not read, and use up room meant for keys.
        unsigned char warm = 0;
        RAND_bytes(&warm, 1);
        RAND_priv_bytes(&warm, 1);
        OPENSSL_cleanse(&warm, 1);
        heap = CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinBlock);
    });
    out.secure_heap = heap != 0 && CRYPTO_secure_malloc_initialized() == 1;
    out.locked = heap == 1;
    return out;
}

void* allocate_secret(std::size_t size) {
    if (size == 0) {
        size = 1;
    }
    // No file and line: a full secure heap then leaves no entry on OpenSSL's
    // error queue, where a later check could mistake it for its own failure.
    void* p = CRYPTO_secure_malloc(size, nullptr, 0);
    if (p == nullptr) {
        p = CRYPTO_malloc(size, nullptr, 0);
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void free_secret(void* p, std::size_t size) noexcept {
    // Wipes the block whichever heap it came from.
    CRYPTO_secure_clear_free(p, size == 0 ? 1 : size, nullptr, 0);
}

}  // namespace vrax::crypto
