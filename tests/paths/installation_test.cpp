/*
 * Checks that a file name is looked up in an ordered list of folders, first match winning, and
 * that the list itself is built in the right order. The lookup tests share a fixture with a
 * working and an installed folder, and pass both in explicitly. The list tests create no files and
 * compare paths alone.
 */
#include "paths/installation.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vrax::paths {
namespace {

namespace fs = std::filesystem;

class SharedFileTest : public ::testing::Test {
protected:
    SharedFileTest() {
        fs::create_directory(work());
        fs::create_directory(installed());
    }
    fs::path work() const { return dir_ / "work"; }
    fs::path installed() const { return dir_ / "share-vrax"; }
    std::vector<fs::path> folders() const { return {work(), installed()}; }
    static void write(const fs::path& file) { std::ofstream(file) << "x"; }

    testing::TempDir dir_;
};

struct LookupCase {
    const char* label;
    bool in_work;
    bool in_installed;
    const char* expected;  // "work", "installed" or "" for none
};

TEST_F(SharedFileTest, WorkingFolderComesBeforeTheInstalledFolder) {
    const LookupCase cases[] = {
        {"both", true, true, "work"},
        {"installed only", false, true, "installed"},
        {"work only", true, false, "work"},
        {"neither", false, false, ""},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.label);
        // One fixture serves the whole table, so files from the previous case must go first;
        // removing an absent file is no error.
        fs::remove(work() / "wallet.html");
        fs::remove(installed() / "wallet.html");
        if (c.in_work) {
            write(work() / "wallet.html");
        }
        if (c.in_installed) {
            write(installed() / "wallet.html");
        }
        const std::optional<fs::path> found = find_shared_file("wallet.html", folders());
        const std::string expected = c.expected;
        if (expected.empty()) {
            EXPECT_FALSE(found);
        } else {
            // Ends the test here when nothing was found, so the dereference below never meets an
            // empty optional.
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, (expected == "work" ? work() : installed()) / "wallet.html");
        }
    }
}

TEST_F(SharedFileTest, AFolderOfThatNameIsNoFile) {
    // The directory sits in the folder searched first, so the lookup must pass over it and go on
    // to the real file.
    fs::create_directory(work() / "index.html");
    write(installed() / "index.html");
    EXPECT_EQ(find_shared_file("index.html", folders()), installed() / "index.html");
}

TEST_F(SharedFileTest, NamesThatAreNoPlainFileNameFindNothing) {
    // This file exists one level above both folders, so "../outside.html" would reach it if names
    // were simply joined. Likewise, joining "/etc/passwd" to a folder drops the folder, as the
    // name is absolute.
    write(dir_ / "outside.html");
    write(work() / "index.html");
    for (const char* name : {"", ".", "..", "../outside.html", "sub/index.html", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find_shared_file(name, folders()));
    }
}

TEST(SharedFileFolders, StartWithTheWorkingFolderAndEndWithTheInstalledShareFolder) {
    const std::vector<fs::path> folders = shared_file_folders("/some/work");
    // Guards front() and back() against an empty list and makes them two different entries.
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders.front(), "/some/work");
    EXPECT_EQ(folders.back().filename(), "vrax");
    EXPECT_EQ(folders.back().parent_path().filename(), "share");
}

TEST(SharedFileFolders, IncludeTheShareFolderBesideTheExecutablesBinFolder) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // For /b/bin/t this gives /b/share/vrax; the ".." is resolved in the text alone, so the folder
    // need not exist.
    const fs::path beside = (exe.parent_path() / ".." / "share" / "vrax").lexically_normal();
    const std::vector<fs::path> folders = shared_file_folders("/some/work");
    EXPECT_NE(std::find(folders.begin(), folders.end(), beside), folders.end());
}

TEST(Version, IsTheProjectRelease) {
    EXPECT_EQ(version(), VRAX_EXPECTED_VERSION);
}

}  // namespace
}  // namespace vrax::paths
