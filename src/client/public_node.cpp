/*
 * Works out which node host to use and builds its URL. The built-in host is the starting point,
 * and a valid entry in the settings file replaces it; each problem met while reading or checking
 * that file's content leaves the default in place and is described in the warning. Nothing is
 * cached, so every call looks at the file again.
 */
#include "client/public_node.h"

#include "json/file.h"
#include "json/reader.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#ifndef VRAX_PUBLIC_NODE_HOST
#define VRAX_PUBLIC_NODE_HOST "127.0.0.1"
#endif

namespace vrax::client {

std::string_view default_public_node_host() {
    return VRAX_PUBLIC_NODE_HOST;
}

bool is_valid_public_node_host(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    // Colons are accepted only inside brackets, so "host:80" is refused and the port added to the
    // URL later stays unambiguous. The shortest form let through has two characters inside, as in
    // "[::]". Only the character set is checked, not the address's structure.
    if (host.front() == '[') {
        if (host.size() < 4 || host.back() != ']') {
            return false;
        }
        auto inner = host.substr(1, host.size() - 2);
        return std::all_of(inner.begin(), inner.end(), [](unsigned char c) {
            return std::isxdigit(c) != 0 || c == ':' || c == '.';
        });
    }
    // A dot at the end is allowed, unlike one at the start.
    if (host.front() == '-' || host.front() == '.' || host.back() == '-') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-';
    });
}

PublicNodeSetting load_public_node_setting(const std::filesystem::path& data_dir) {
    PublicNodeSetting out;
    // Set before the file is looked at, so each branch below that leaves host alone falls back to
    // it.
    out.host = std::string(default_public_node_host());
    const auto file = data_dir / SETTINGS_FILE_NAME;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing; the default is
    // then used without a warning.
    if (std::filesystem::exists(file, ec)) {
        try {
            const json::Value settings = json::parse(json::read_file(file));
            const json::Value* host = settings.find(PUBLIC_NODE_HOST_KEY);
            if (!settings.is_object()) {
                out.warning = file.string() + " is not a JSON object; using the built-in node host";
            } else if (host == nullptr) {
                // A settings file may hold other settings only.
            } else if (!host->is_string() || !is_valid_public_node_host(host->as_string())) {
                out.warning = file.string() + ": \"" + std::string(PUBLIC_NODE_HOST_KEY) +
                              "\" is not a host name; using the built-in node host";
            } else {
                out.host = host->as_string();
            }
        } catch (const std::exception& e) {
            // Whatever reading or parsing throws ends here as a warning, and host still holds the
            // default.
            out.warning = std::string("cannot use ") + file.string() + ": " + e.what() +
                          "; using the built-in node host";
        }
    }
    out.url =
        std::string(PUBLIC_NODE_SCHEME) + "://" + out.host + ":" + std::to_string(PUBLIC_NODE_PORT);
    return out;
}

std::string PUBLIC_NODE_URL(const std::filesystem::path& data_dir) {
    return load_public_node_setting(data_dir).url;
}

}  // namespace vrax::client
