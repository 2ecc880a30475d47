/*
 * Checks that a data folder has one lock holder at a time, and that the lock ends with its holder
 * rather than with the lock file. Each attempt yields a lock object or nothing, with the reason in
 * an optional string.
 */
#include "paths/data_dir_lock.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrax::paths {
namespace {

TEST(DataDirLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    testing::TempDir dir;
    std::string error;
    auto first = DataDirLock::try_acquire(dir.path(), &error);
    ASSERT_TRUE(first) << error;

    // Both attempts come from the same process, so the lock must also keep apart two holders
    // within one program.
    auto second = DataDirLock::try_acquire(dir.path(), &error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, data_dir_in_use_message(dir.path()));
    EXPECT_NE(error.find(dir.path().string()), std::string::npos);

    first.reset();
    EXPECT_TRUE(DataDirLock::try_acquire(dir.path(), &error)) << error;
}

TEST(DataDirLock, LockOfAProcessThatDiedWithoutCleaningUpIsFree) {
    testing::TempDir dir;
    // A real child process is needed, since only a process's end releases a lock without its
    // destructor.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = DataDirLock::try_acquire(dir.path());
        _exit(lock ? 0 : 1);  // no destructor runs: the lock file stays behind
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file is still there, so the success below cannot come from its absence.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / LOCK_FILE_NAME));

    std::string error;
    EXPECT_TRUE(DataDirLock::try_acquire(dir.path(), &error)) << error;
}

TEST(DataDirLock, FolderThatCannotHoldTheLockFileIsReported) {
    testing::TempDir dir;
    std::string error;
    EXPECT_FALSE(DataDirLock::try_acquire(dir.path() / "missing", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace vrax::paths
