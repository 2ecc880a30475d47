/*
 * Compares a hasher that digests several texts at once with the plain sha256, for each Path this
 * CPU can run. A Hasher is built from one text and a window; the caller writes each lane's bytes
 * into its window, and hash then yields one digest per lane. The later tests cover path names,
 * self tests, the process-wide default path and the constructor's limits.
 */
#include "crypto/sha256x/sha256x.h"

#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vrax::crypto::sha256x {
namespace {

std::string name_of(const ::testing::TestParamInfo<Path>& info) {
    // GoogleTest puts this into the test name and accepts only letters, digits and underscores
    // there, so path_name must keep to those and differ for each path.
    return std::string(path_name(info.param));
}

class EveryPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, which matters because the Hasher
        // constructor throws for a path the CPU lacks.
        if (!cpu_supports(GetParam())) {
            GTEST_SKIP() << "this CPU cannot run " << path_name(GetParam());
        }
    }

    // Hashes `text` with each lane's window [begin, begin + width) filled
    // from rng and compares every lane with OpenSSL over the same bytes.
    static void expect_lanes_match(const std::string& text, std::size_t begin, std::size_t width,
                                   std::mt19937_64& rng) {
        Hasher h(GetParam(), text, begin, width);
        std::vector<std::string> expected(h.lanes(), text);
        for (std::size_t lane = 0; lane < h.lanes(); ++lane) {
            for (std::size_t i = 0; i < width; ++i) {
                expected[lane][begin + i] = static_cast<char>(rng());
            }
            // The same random bytes go into the expected text and the lane's window, so both sides
            // hash equal input while the lanes differ from each other.
            std::memcpy(h.window(lane), expected[lane].data() + begin, width);
        }
        std::vector<Digest> got(h.lanes());
        h.hash(got.data());
        for (std::size_t lane = 0; lane < h.lanes(); ++lane) {
            // A failed ASSERT leaves only this helper, so the caller's loops go on to the next
            // case.
            ASSERT_EQ(got[lane], sha256(expected[lane]))
                << "length " << text.size() << ", window " << begin << "+" << width << ", lane "
                << lane;
        }
    }
};

std::string random_text(std::size_t length, std::mt19937_64& rng) {
    std::string text(length, '\0');
    for (char& c : text) {
        c = static_cast<char>(rng());
    }
    return text;
}

TEST_P(EveryPath, MatchesOpenSslOnRandomTextsOfEveryLengthUpTo1100) {
    // The fixed seed gives the same texts and windows on every run, so a failure can be repeated.
    std::mt19937_64 rng(1100);
    for (std::size_t length = 0; length <= 1100; ++length) {
        const std::string text = random_text(length, rng);
        // A window anywhere, of any width the hasher takes, and one of the
        // widths a nonce has (1 to 20 digits).
        const std::size_t begin = rng() % (length + 1);
        // begin may equal length, which leaves room 0 and tests an empty window at the very end.
        const std::size_t room = std::min(length - begin, Hasher::kMaxWidth);
        expect_lanes_match(text, begin, rng() % (room + 1), rng);
        const std::size_t digits = 1 + rng() % 20;
        // Without this check, length - digits + 1 would wrap around for texts shorter than the
        // window.
        if (digits <= length) {
            expect_lanes_match(text, rng() % (length - digits + 1), digits, rng);
        }
    }
}

TEST_P(EveryPath, MatchesOpenSslForWindowsAtEveryOffsetAroundBlockEdges) {
    std::mt19937_64 rng(64);
    // Texts whose padding fits in the last block, just does not, or needs a
    // block of its own; windows before, across and after each block edge.
    for (std::size_t length : {55u, 56u, 63u, 64u, 119u, 120u, 128u, 183u, 184u, 300u}) {
        const std::string text = random_text(length, rng);
        // Padding takes at least 9 bytes, one marker and an 8-byte length: 55 + 9 = 64 fills one
        // block, while 56 + 9 = 65 needs a second.
        for (std::size_t width : {1u, 7u, 10u, 20u, 64u}) {
            // Adding on the left side avoids an unsigned subtraction; a 64-byte window in a
            // 55-byte text simply gives no passes.
            for (std::size_t begin = 0; begin + width <= length; ++begin) {
                expect_lanes_match(text, begin, width, rng);
            }
        }
    }
}

TEST_P(EveryPath, LanesKeepTheirWindowsAcrossCalls) {
    std::mt19937_64 rng(7);
    const std::string text = random_text(296, rng);
    // No lane is filled after this, so lanes 1 and up match sha256(text) only if the constructor
    // put the text's own bytes into each window.
    Hasher h(GetParam(), text, 45, 9);
    std::vector<Digest> got(h.lanes());
    for (int round = 0; round < 3; ++round) {
        // Only lane 0 changes; every other lane must still hash its own bytes.
        std::string lane0 = text;
        lane0[45] = static_cast<char>('a' + round);
        // Writes one byte of the nine; the other eight must still be there from the round before.
        h.window(0)[0] = lane0[45];
        h.hash(got.data());
        EXPECT_EQ(got[0], sha256(lane0));
        for (std::size_t lane = 1; lane < h.lanes(); ++lane) {
            EXPECT_EQ(got[lane], sha256(text)) << lane;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryPath, ::testing::ValuesIn(kAllPaths), name_of);

TEST(Sha256xChoice, NamesRoundTripAndUnknownNamesAreRefused) {
    for (Path p : kAllPaths) {
        EXPECT_EQ(path_from_name(path_name(p)), p);
    }
    EXPECT_FALSE(path_from_name("auto"));
    EXPECT_FALSE(path_from_name("AVX512"));
    EXPECT_FALSE(path_from_name(""));
}

TEST(Sha256xChoice, EveryPathTheCpuHasPassesItsSelfTestAndTheFastestIsOneOfThem) {
    const std::vector<Path> usable = usable_paths();
    ASSERT_FALSE(usable.empty());
    EXPECT_EQ(usable.front(), Path::portable);
    for (Path p : kAllPaths) {
        // For a path the CPU lacks, the self test must answer false and not run its instructions.
        EXPECT_EQ(passes_self_test(p), cpu_supports(p)) << path_name(p);
    }
    EXPECT_NE(std::find(usable.begin(), usable.end(), fastest_path()), usable.end());
}

TEST(Sha256xChoice, DefaultPathIsSetOnlyToAUsablePath) {
    // The default path is shared by the whole process, so it is put back at the end for the tests
    // that follow.
    const Path before = default_path();
    for (Path p : kAllPaths) {
        EXPECT_EQ(set_default_path(p), cpu_supports(p)) << path_name(p);
        if (cpu_supports(p)) {
            EXPECT_EQ(default_path(), p);
        }
    }
    EXPECT_TRUE(set_default_path(before));
}

TEST(Sha256xHasher, RefusesWindowsOutsideTheTextOrTooWide) {
    const std::string text(200, 'x');
    EXPECT_THROW(Hasher(Path::portable, text, 201, 0), std::invalid_argument);
    // 190 + 11 = 201 is one byte past the text.
    EXPECT_THROW(Hasher(Path::portable, text, 190, 11), std::invalid_argument);
    EXPECT_THROW(Hasher(Path::portable, text, 0, Hasher::kMaxWidth + 1), std::invalid_argument);
    // The sum of begin and width wraps around to 1 here, so a check that only compared the sum
    // with the length would accept it.
    EXPECT_THROW(Hasher(Path::portable, text, static_cast<std::size_t>(-1), 2),
                 std::invalid_argument);
    // An empty window right at the end is valid; one position further, above, is not.
    EXPECT_NO_THROW(Hasher(Path::portable, text, 200, 0));
    for (Path p : kAllPaths) {
        if (!cpu_supports(p)) {
            EXPECT_THROW(Hasher(p, text, 0, 1), std::runtime_error) << path_name(p);
        }
    }
}

}  // namespace
}  // namespace vrax::crypto::sha256x
