/*
 * Pins the exact text of the mining figures, from single numbers up to the whole stats line.
 * Fractions are cut off, not rounded, and an uptime of zero or less gives a rate of 0 instead of a
 * division.
 */
#include "client/stats_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace vrax::client {
namespace {

TEST(HashRate, TruncatesAndGroupsDigits) {
    const struct {
        std::int64_t hashes;
        double uptime;
        const char* shown;
    } cases[] = {
        {1000, 0.52, "1,923 H/s"},
        {1000, 0, "0 H/s"},
        {0, 5, "0 H/s"},
        {999, 1, "999 H/s"},
        {1234567, 1, "1,234,567 H/s"},
        {1000, -1, "0 H/s"},
        {1000000, 1, "1,000,000 H/s"},
    };
    // The first case is 1000 / 0.52 = 1923.07..., shown as 1,923.
    for (const auto& c : cases) {
        EXPECT_EQ(format_hash_rate(c.hashes, c.uptime), c.shown) << c.hashes << "/" << c.uptime;
    }
}

TEST(HashRate, TheFigureBehindTheText) {
    EXPECT_EQ(hash_rate(1000, 0.52), 1923);
    EXPECT_EQ(hash_rate(1000, 0), 0);
    EXPECT_EQ(hash_rate(1000, -1), 0);
    // The quotient, 1e30, does not fit in 64 bits, so the rate stops at the largest value.
    EXPECT_EQ(hash_rate(1, 1e-30), std::numeric_limits<std::int64_t>::max());
    const struct {
        std::int64_t value;
        const char* grouped;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {1234567, "1,234,567"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_digits(c.value), c.grouped);
    }
}

TEST(Uptime, WritesHoursMinutesSecondsWithoutWrapping) {
    EXPECT_EQ(format_uptime(0), "00:00:00");
    EXPECT_EQ(format_uptime(7.9), "00:00:07");
    // 3723 is 1 * 3600 + 2 * 60 + 3.
    EXPECT_EQ(format_uptime(3723), "01:02:03");
    // Hours do not roll over into days.
    EXPECT_EQ(format_uptime(360000), "100:00:00");
}

TEST(LastHash, ShowsFortyCharactersAndDots) {
    const std::string hash(24, 'a');
    EXPECT_EQ(format_last_hash(std::string(40, '0') + hash), std::string(40, '0') + "...");
    EXPECT_EQ(format_last_hash(""), "...");
}

TEST(StatsLine, JoinsTheFourFigures) {
    MiningStats s{3, 5000, 2.5, std::string(64, 'f')};
    // The rate uses the full uptime, 5000 / 2.5 = 2,000, although the line shows only 2 seconds.
    EXPECT_EQ(format_stats_line(s),
              "Blocks Mined: 3  Hash Rate: 2,000 H/s  Uptime: 00:00:02  "
              "Last Block Hash: " +
                  std::string(40, 'f') + "...");
}

}  // namespace
}  // namespace vrax::client
