// How mining statistics are written for people (the desktop's Mining tab and
// the command-line miner share these). Pure functions; thread-safe.
#pragma once

#include "client/vrax_miner.h"

#include <cstdint>
#include <string>

namespace vrax::client {

// hashes / uptime truncated to a whole number; 0 when uptime <= 0.
std::int64_t hash_rate(std::int64_t hashes, double uptime);

// Decimal digits with "," between groups of three: "1,234,567", "-1,000".
std::string group_digits(std::int64_t value);

// hash_rate with "," between groups of three digits and " H/s": "0 H/s",
// "1,923 H/s".
std::string format_hash_rate(std::int64_t hashes, double uptime);

// "hh:mm:ss" with at least two digits each; hours do not wrap ("100:00:00").
std::string format_uptime(double seconds);

// The first 40 characters of the hash followed by "..." ("..." alone when empty).
std::string format_last_hash(const std::string& hash);

// "Blocks Mined: {blocks}  Hash Rate: {rate} H/s  Uptime: {hh:mm:ss}  Last Block Hash: {hash40}..."
std::string format_stats_line(const MiningStats& stats);

}  // namespace vrax::client
