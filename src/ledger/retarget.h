// The difficulty retarget rule, apart from the ledger so it can be checked
// on its own.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <string>

namespace vrax::ledger {

struct Retarget {
    std::size_t new_length;  // number of "0" characters, always 2..8
    std::string line;        // the line printed, without its line feed
};

// The new difficulty length for a window of ten blocks spanning `span`
// seconds (last minus first timestamp) at `current_length` zeros: one more
// below 4800 s, one less above 7200 s, within 2..8. A current length outside
// 2..8 (a chain written elsewhere) is brought into that range. `span` is an
// integer, compared and printed exactly at any size, or a double when a
// timestamp of the window was one. REQUIRES: span is a number. Pure.
Retarget retarget(const json::Value& span, std::size_t current_length);

}  // namespace vrax::ledger
