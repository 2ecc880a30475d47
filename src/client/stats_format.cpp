/*
 * Turns raw mining counters into display text. The small formatters build on one another: the hash
 * rate is computed as a whole number, grouped by thousands and given its unit, and
 * format_stats_line joins it with block count, uptime and shortened hash.
 */
#include "client/stats_format.h"

#include "client/text_util.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vrax::client {

std::int64_t hash_rate(std::int64_t hashes, double uptime) {
    // Written as a negated comparison so that NaN gives 0 too, as does zero, which would otherwise
    // be a divisor.
    if (!(uptime > 0)) {
        return 0;
    }
    // For example, 5000 hashes in 2.6 seconds give 1923.07..., cut to 1923.
    const double r = static_cast<double>(hashes) / uptime;
    // An uptime of a few nanoseconds must not overflow the whole number.
    return r >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
}

std::string group_digits(std::int64_t value) {
    // The magnitude as unsigned: -INT64_MIN does not fit the signed type.
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                              : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for "1234567"
        // before "2" (6 left) and before "5" (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[i]);
    }
    return (value < 0 ? "-" : "") + grouped;
}

std::string format_hash_rate(std::int64_t hashes, double uptime) {
    return group_digits(hash_rate(hashes, uptime)) + " H/s";
}

std::string format_uptime(double seconds) {
    // Catches NaN as well as negative values, which then show as "00:00:00".
    if (!(seconds > 0)) {
        seconds = 0;
    }
    const auto whole = static_cast<long long>(std::floor(seconds));
    char buf[64];
    // 3725.9 seconds are floored to 3725: 1 hour, 125 / 60 = 2 minutes and 5 seconds, so
    // "01:02:05".
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", whole / 3600, (whole % 3600) / 60,
                  whole % 60);
    return buf;
}

std::string format_last_hash(const std::string& hash) {
    return std::string(utf8_prefix(hash, 40)) + "...";
}

std::string format_stats_line(const MiningStats& stats) {
    return "Blocks Mined: " + std::to_string(stats.blocks) +
           "  Hash Rate: " + format_hash_rate(stats.hashes, stats.uptime) +
           "  Uptime: " + format_uptime(stats.uptime) +
           "  Last Block Hash: " + format_last_hash(stats.last_hash);
}

}  // namespace vrax::client
