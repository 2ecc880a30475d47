// Whole-file reading and crash-safe replacement.
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vrax::json {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Gives each test a new folder of its own, removed afterwards, so that others() can list whatever
// a replacement left behind.
class FileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "vrax-json-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes directly, without the function under test. The temporary stream is closed at the end
    // of the statement, so the content can be read back right after.
    static void put(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // Names in the folder other than the given ones: left-over temporary files.
    std::vector<std::string> others(std::initializer_list<std::string> expected) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
                found.push_back(name);
            }
        }
        return found;
    }
    static fs::perms perms_of(const fs::path& path) {
        // Keeps the permission bits alone, so that the result compares equal to a plain octal
        // mode.
        return fs::status(path).permissions() & fs::perms::mask;
    }

    fs::path dir_;
};

// Restores the process umask when the test ends.
class UmaskScope {
public:
    // umask() sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so it has to be put back.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST_F(FileTest, ReadFileGivesEveryByte) {
    // The s suffix keeps the bytes after \0, where a plain literal would end. \xFF is not valid
    // UTF-8 and must still come back unchanged.
    const std::string content = "[1,\n\"\0\xFF\"]"s + std::string(200000, 'x');
    put(dir_ / "a.json", content);
    EXPECT_EQ(read_file(dir_ / "a.json"), content);
    put(dir_ / "empty", "");
    EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(FileTest, ReadFileFailureNamesThePath) {
    // A missing file fails on opening, while a folder may open and fail only when read; both must
    // give an error with the path.
    for (const fs::path& path : {dir_ / "missing.json", dir_}) {
        try {
            read_file(path);
            ADD_FAILURE() << "read " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

TEST_F(FileTest, ReplaceCreatesAndReplacesWholeFiles) {
    const fs::path path = dir_ / "chain.json";
    replace_file_atomically(path, "[1, 2, 3]");
    EXPECT_EQ(read_file(path), "[1, 2, 3]");
    replace_file_atomically(path, "[]");
    EXPECT_EQ(read_file(path), "[]");
    // Each content so far is shorter than the one before, 9, 2 and 0 bytes, so a leftover tail of
    // the old file would show.
    replace_file_atomically(path, "");
    EXPECT_EQ(read_file(path), "");
    const std::string big(3'000'000, 'z');
    replace_file_atomically(path, big);
    EXPECT_EQ(read_file(path), big);
    EXPECT_TRUE(others({"chain.json"}).empty());
}

TEST_F(FileTest, ReplaceWorksWithARelativePathInTheWorkingFolder) {
    const fs::path old = fs::current_path();
    fs::current_path(dir_);
    // A bare file name has an empty parent path, so the folder to work in must be taken as the
    // current one.
    replace_file_atomically("plain.json", "{}");
    fs::current_path(old);
    EXPECT_EQ(read_file(dir_ / "plain.json"), "{}");
}

TEST_F(FileTest, ExplicitModeIsAppliedExactly) {
    // This mask would cut 0664 down to 0600, so the second check passes only if the mode is set
    // regardless of the umask. It also shows that the old file's mode is not carried over.
    const UmaskScope umask_scope(077);
    const fs::path path = dir_ / "wallet.json";
    replace_file_atomically(path, "{}", fs::perms(0600));
    EXPECT_EQ(perms_of(path), fs::perms(0600));
    replace_file_atomically(path, "{}", fs::perms(0664));
    EXPECT_EQ(perms_of(path), fs::perms(0664));
}

TEST_F(FileTest, DefaultModeIs0644NarrowedByTheUmask) {
    {
        const UmaskScope umask_scope(022);
        replace_file_atomically(dir_ / "a", "1");
        EXPECT_EQ(perms_of(dir_ / "a"), fs::perms(0644));
    }
    // The mask 027 takes write from the group and everything from others: 0644 becomes 0640. The
    // inner scope above has already restored the earlier mask.
    const UmaskScope umask_scope(027);
    replace_file_atomically(dir_ / "b", "1");
    EXPECT_EQ(perms_of(dir_ / "b"), fs::perms(0640));
}

TEST_F(FileTest, FolderUnderARegularFileFailsNamingThePath) {
    put(dir_ / "regular", "data");
    const fs::path path = dir_ / "regular" / "sub" / "chain.json";
    try {
        replace_file_atomically(path, "[]");
        ADD_FAILURE() << "replaced";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The message must name the path the caller gave, not just that of a temporary file, along
        // with the system's reason.
        EXPECT_NE(what.find(path.string()), std::string::npos) << what;
        EXPECT_NE(what.find("Not a directory"), std::string::npos) << what;
    }
    EXPECT_EQ(read_file(dir_ / "regular"), "data");
    EXPECT_TRUE(others({"regular"}).empty());
    // A missing parent folder is an error; it is not created.
    EXPECT_THROW(replace_file_atomically(dir_ / "missing" / "x.json", "[]"), std::runtime_error);
}

TEST_F(FileTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    // A non-empty folder cannot be renamed over, even by root.
    fs::create_directory(dir_ / "target");
    put(dir_ / "target" / "inside", "kept");
    EXPECT_THROW(replace_file_atomically(dir_ / "target", "[]"), std::runtime_error);
    EXPECT_EQ(read_file(dir_ / "target" / "inside"), "kept");
    EXPECT_TRUE(others({"target"}).empty());
}

TEST_F(FileTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // A file-size limit makes the write fail part way (root is bound by it too).
    const fs::path path = dir_ / "chain.json";
    put(path, "[\"old\"]");
    // The limit is set in a child because it holds for a whole process and would also bind the
    // tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ would by default kill the child at the limit. With it ignored, the write returns
        // an error that the code can report and clean up after.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // 100002 bytes against a limit of 4096, so the new content cannot be written in full.
            replace_file_atomically(path, std::string(100000, ' ') + "[]");
        } catch (const std::runtime_error& e) {
            // _exit ends the child without returning into the test framework, whose TearDown would
            // delete the folder the parent still checks.
            const bool named = std::string(e.what()).find(path.string()) != std::string::npos;
            ::_exit(named ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure reported, 2: path not named";
    EXPECT_EQ(read_file(path), "[\"old\"]");
    EXPECT_TRUE(others({"chain.json"}).empty());
}

TEST_F(FileTest, ConcurrentReplacementsNeverMixContents) {
    const fs::path shared = dir_ / "shared.json";
    std::vector<std::string> contents;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own letter and length, from 50002 to 53002 bytes, so a mixture of
        // two contents equals none of the four.
        contents.push_back("[" + std::string(50000 + t * 1000, static_cast<char>('a' + t)) + "]");
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                replace_file_atomically(shared, contents[static_cast<std::size_t>(t)]);
                // No other thread writes this file, so its last content is known: k ends at 19.
                // The shared file may end with the content of whichever thread came last.
                replace_file_atomically(dir_ / ("own" + std::to_string(t)), std::to_string(k));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string final_content = read_file(shared);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(read_file(dir_ / ("own" + std::to_string(t))), "19");
    }
    EXPECT_TRUE(others({"shared.json", "own0", "own1", "own2", "own3"}).empty());
}

TEST_F(FileTest, KilledWriterLeavesOldOrNewContent) {
    const fs::path path = dir_ / "chain.json";
    // Two large, valid and different chain-like texts.
    Array first;
    Array second;
    // The texts differ in hash letter, sign and the extra "x" field, so a partly replaced file
    // would match neither.
    for (int i = 0; i < 20000; ++i) {
        first.push_back(Object{{"index", i}, {"hash", std::string(64, 'a')}});
        second.push_back(Object{{"index", -i}, {"hash", std::string(64, 'b')}, {"x", 1.5}});
    }
    const std::string texts[2] = {to_text(first, Style::File), to_text(second, Style::File)};
    // The file must exist before the first round, as a child may be killed before it has replaced
    // anything.
    replace_file_atomically(path, texts[0]);

    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Starts with texts[1], the one not written at first, then alternates until the parent
            // kills it.
            for (std::size_t k = 1;; ++k) {
                replace_file_atomically(path, texts[k % 2]);
            }
        }
        // Waits 5 to 64 ms, so the kill lands at different points of the write. The fixed seed
        // gives the same waits on each run.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An exception in the child would end it without SIGKILL having interrupted any write, and
        // the round would prove little.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        const std::string now = read_file(path);
        // Leftover temporary files are not checked here: a process killed by SIGKILL gets no
        // chance to remove its own.
        EXPECT_TRUE(now == texts[0] || now == texts[1]) << "round " << round;
        EXPECT_NO_THROW(parse(now));
    }
}

}  // namespace
}  // namespace vrax::json
