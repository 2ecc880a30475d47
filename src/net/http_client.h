// Bounded outgoing HTTP requests, shared by the node's broadcast and the
// client library.
//
// Every request has one deadline for the whole exchange (connecting, sending,
// the answer's headers and its body) and a cap on the answer's size; beyond
// either it fails. Compressed answers are never asked for and never unpacked:
// an answer that comes compressed all the same fails. Keep-alive is off.
// Failures come back as values with a cause; nothing here throws.
// Thread-safe: every request makes its own connection; RequestCanceller is
// safe to use from any thread.
#pragma once

#include "net/url.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class ClientImpl;
}

namespace vrax::net {

// Answer caps: a peer's answer to a delivered block is a short status; balance,
// mining and transaction answers are one small record; a whole chain may be
// large but still has to fit in memory.
inline constexpr std::size_t kMaxStatusAnswerBytes = 8 * 1024;
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
inline constexpr std::size_t kMaxChainAnswerBytes = 256 * 1024 * 1024;

struct Limits {
    std::chrono::milliseconds deadline;  // for the whole exchange
    std::size_t max_answer_bytes = kMaxAnswerBytes;
};

struct HttpAnswer {
    int status = 0;
    std::string body;
};

enum class Failure {
    None,
    BadUrl,      // the base URL cannot be used; error names the URL
    Connect,     // no connection could be made (refused, unknown host)
    Deadline,    // the exchange did not finish in time
    TooLarge,    // the answer is larger than the cap
    Compressed,  // the answer came compressed although that was not asked for
    Broken,      // the connection failed during the exchange
    Cancelled,   // a RequestCanceller stopped it
    Stopped,     // the body's reader (a BodySink) stopped it
};

// An answer, or why there is none.
struct HttpOutcome {
    std::optional<HttpAnswer> answer;
    Failure failure = Failure::None;
    std::string error;  // the cause, set when answer is empty: "connection refused",
                        // "no answer within 2 s", "answer larger than 8192 bytes"...
};

// One line for a person: "cannot connect to {url}: connection refused",
// "no answer from {url} within 10 s", "bad answer from {url}: {cause}".
std::string describe_failure(std::string_view url, const HttpOutcome& outcome);

// Lets one thread abort the requests that other threads have in flight.
// After cancel_all() no further request that names this canceller is sent.
class RequestCanceller {
public:
    void cancel_all();
    bool cancelled() const;

    // Used by request(): enter() registers a client in flight and gives false
    // when cancelled already; leave() must follow a true enter().
    bool enter(httplib::ClientImpl* client);
    void leave(httplib::ClientImpl* client);

private:
    mutable std::mutex mutex_;  // guards cancelled_ and active_
    bool cancelled_ = false;
    std::vector<httplib::ClientImpl*> active_;
};

// GET (json_body nullopt) or POST a JSON body (media type application/json)
// to base.path + path.
HttpOutcome request(const BaseUrl& base, std::string_view path,
                    std::optional<std::string_view> json_body, const Limits& limits,
                    RequestCanceller* canceller = nullptr);

// Takes the body of a 200 answer piece by piece as it arrives; false stops
// the exchange (Failure::Stopped). Called on the requesting thread.
using BodySink = std::function<bool(std::string_view piece)>;

// As request, but the body of an answer with status 200 goes to `sink`
// instead of answer.body, so that a large answer is read without being held
// whole; the cap and the deadline still apply. Answers with another status
// are kept in answer.body as usual.
HttpOutcome request_streamed(const BaseUrl& base, std::string_view path,
                             std::optional<std::string_view> json_body, const Limits& limits,
                             const BodySink& sink, RequestCanceller* canceller = nullptr);

}  // namespace vrax::net
