// A small blocking HTTP client for the node API.
//
// Every failure (bad URL, refused connection, time limit, broken answer) comes
// back as a value with a reason; nothing here throws. The time limit applies to
// connecting and, again, to every wait for answer bytes. Thread-safe: every
// call makes its own connection; RequestCanceller is safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Client;
}

namespace vrax::miner {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// An answer, or why there is none.
struct HttpOutcome {
    std::optional<HttpAnswer> answer;
    std::string error;  // set when answer is empty
};

// A base URL split into what the HTTP library connects to and the path that
// every request path is appended to.
struct BaseUrl {
    std::string scheme_host_port;  // "http://host:port"
    std::string path_prefix;       // "" or "/prefix" (no trailing "/")
};

// Accepts "[http://|https://]host[:port][/prefix]"; a host may be a bracketed
// IPv6 literal. Gives nullopt and fills *error for anything else.
std::optional<BaseUrl> parse_base_url(std::string_view url, std::string* error = nullptr);

// Lets one thread abort the requests that other threads have in flight.
// After cancel_all() no further request that names this canceller is sent.
class RequestCanceller {
public:
    void cancel_all();
    bool cancelled() const;

    // Used by the request functions: enter() registers a client in flight and
    // gives false when cancelled already; leave() must follow a true enter().
    bool enter(httplib::Client* client);
    void leave(httplib::Client* client);

private:
    mutable std::mutex mutex_;  // guards cancelled_ and active_
    bool cancelled_ = false;
    std::vector<httplib::Client*> active_;
};

// GET base_url + path.
HttpOutcome http_get(std::string_view base_url, std::string_view path, std::chrono::seconds limit,
                     RequestCanceller* canceller = nullptr);

// POST base_url + path with a JSON body (media type application/json).
HttpOutcome http_post_json(std::string_view base_url, std::string_view path,
                           std::string_view json_body, std::chrono::seconds limit,
                           RequestCanceller* canceller = nullptr);

// Percent-encodes every byte other than letters, digits and "-_~" so that any
// text stays inside one path segment ("." too, so ".." cannot climb); Base58
// addresses come back unchanged.
std::string encode_path_segment(std::string_view text);

}  // namespace vrax::miner
