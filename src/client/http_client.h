// The client library's requests to the node API, on the bounded client of
// net/http_client.h.
//
// Every failure (bad URL, refused connection, deadline, an answer over its cap
// or compressed, a broken connection) comes back as a value with a cause;
// nothing here throws. The time limit covers the whole exchange: connecting,
// sending and the whole answer. Thread-safe: every call makes its own
// connection; RequestCanceller is safe from any thread.
#pragma once

#include "net/http_client.h"
#include "net/url.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::client {

using HttpAnswer = net::HttpAnswer;
using HttpOutcome = net::HttpOutcome;
using RequestCanceller = net::RequestCanceller;

// A base URL split into what the HTTP library connects to and the path that
// every request path is appended to.
struct BaseUrl {
    std::string scheme_host_port;  // "http://host:port"
    std::string path_prefix;       // "" or "/prefix" (no trailing "/")
};

// Accepts "[http://|https://]host[:port][/prefix]"; a host may be a bracketed
// IPv6 literal. Gives nullopt and fills *error for anything else.
std::optional<BaseUrl> parse_base_url(std::string_view url, std::string* error = nullptr);

// GET base_url + path; the answer may be at most max_answer_bytes long.
HttpOutcome http_get(std::string_view base_url, std::string_view path, std::chrono::seconds limit,
                     RequestCanceller* canceller = nullptr,
                     std::size_t max_answer_bytes = net::kMaxAnswerBytes);

// POST base_url + path with a JSON body (media type application/json); the
// answer may be at most net::kMaxAnswerBytes long.
HttpOutcome http_post_json(std::string_view base_url, std::string_view path,
                           std::string_view json_body, std::chrono::seconds limit,
                           RequestCanceller* canceller = nullptr);

// Percent-encodes every byte other than letters, digits and "-_~" so that any
// text stays inside one path segment ("." too, so ".." cannot climb); Base58
// addresses come back unchanged.
std::string encode_path_segment(std::string_view text);

}  // namespace vrax::client
