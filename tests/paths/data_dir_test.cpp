/*
 * Checks that ensure_data_dir creates missing folders for the owner alone, leaves existing ones
 * unchanged and reports a file in the way. Permissions are read back from the file system.
 */
#include "paths/data_dir.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace vrax::paths {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST(EnsureDataDir, CreatesEveryMissingFolderOwnerOnlyWhateverTheUmask) {
    vrax::testing::TempDir tmp;
    // A plain mkdir with mode 0777 would give 0777, 0755 and 0700 under these masks, so the first
    // two catch code that relies on the umask. Folder names use the decimal value: 022 gives
    // top18.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const fs::path top = tmp / ("top" + std::to_string(mask));
        Umask scoped(mask);
        ensure_data_dir(top / "VRAX" / "deeper");
        for (const fs::path& p : {top, top / "VRAX", top / "VRAX" / "deeper"}) {
            EXPECT_TRUE(fs::is_directory(p)) << p;
            EXPECT_EQ(mode_of(p), 0700u) << p;
        }
        ensure_data_dir(top / "VRAX" / "deeper");  // again: fine
    }
}

TEST(EnsureDataDir, LeavesAnExistingFolderAsItIs) {
    vrax::testing::TempDir tmp;
    const fs::path shared = tmp / "shared";
    fs::create_directory(shared);
    // Set explicitly because the mode from create_directory depends on the umask of whoever runs
    // the tests.
    fs::permissions(shared, fs::perms(0755));
    ensure_data_dir(shared);
    EXPECT_EQ(mode_of(shared), 0755u);
    ensure_data_dir(shared / "VRAX");
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "VRAX"), 0700u);
}

TEST(EnsureDataDir, RefusesAFileInTheWayNamingThePath) {
    vrax::testing::TempDir tmp;
    { std::ofstream(tmp / "file") << "x"; }
    // The file stands once as the target itself and once as a parent of it. Both errors must name
    // the path that was asked for.
    for (const fs::path& p : {tmp / "file", tmp / "file" / "VRAX"}) {
        try {
            ensure_data_dir(p);
            ADD_FAILURE() << "accepted " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vrax::paths
