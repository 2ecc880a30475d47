// Where the network's public node is: `PUBLIC_NODE_URL` is "http://{host}:8080".
//
// The host is a setting. Its default is fixed when the project is built (CMake
// cache variable VRAX_PUBLIC_NODE_HOST, "127.0.0.1" unless set, so that nothing
// leaves the machine until the user names a host); the member "public_node_host" of the
// optional file "settings.json" in the data folder overrides it. Reading never
// throws: an unusable settings file gives the default and a warning. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vrax::client {

inline constexpr std::string_view PUBLIC_NODE_SCHEME = "http";
inline constexpr int PUBLIC_NODE_PORT = 8080;
inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view PUBLIC_NODE_HOST_KEY = "public_node_host";

// The host chosen at build time.
std::string_view default_public_node_host();

// A host name, an IPv4 address or a bracketed IPv6 address; no port, no path.
bool is_valid_public_node_host(std::string_view host);

struct PublicNodeSetting {
    std::string url;  // "http://{host}:8080"
    std::string host;
    std::string warning;  // empty, or why settings.json was not used
};

// Reads data_dir / "settings.json" if present.
PublicNodeSetting load_public_node_setting(const std::filesystem::path& data_dir);

// The URL alone, as load_public_node_setting gives it.
std::string PUBLIC_NODE_URL(const std::filesystem::path& data_dir);

}  // namespace vrax::client
