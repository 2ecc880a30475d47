// Where the node's components send their log lines.
#pragma once

#include <functional>
#include <string_view>

namespace vrax::node {

// Receives one log line without its line feed; must be safe to call from
// several threads at once. A null Logger logs nothing.
using Logger = std::function<void(std::string_view line)>;

}  // namespace vrax::node
