#include "client/stats_format.h"

#include "client/text_util.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vrax::client {

std::string format_hash_rate(std::int64_t hashes, double uptime) {
    std::int64_t rate = 0;
    if (uptime > 0) {
        const double r = static_cast<double>(hashes) / uptime;
        // An uptime of a few nanoseconds must not overflow the whole number.
        rate =
            r >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
    }
    std::string digits = std::to_string(rate < 0 ? -rate : rate);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[i]);
    }
    return (rate < 0 ? "-" : "") + grouped + " H/s";
}

std::string format_uptime(double seconds) {
    if (!(seconds > 0)) {
        seconds = 0;
    }
    const auto whole = static_cast<long long>(std::floor(seconds));
    char buf[64];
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
