/*
 * Runs one HTTP or HTTPS exchange under a deadline for the whole of it and an upper bound on the
 * answer's size, and sorts what went wrong into a Failure kind with a cause. Both request
 * functions lead to exchange(), which builds the client, installs callbacks that check the headers
 * and collect or pass on the body, registers with the canceller, and sends while a watchdog thread
 * watches the clock. The callbacks can only stop the transfer, so they leave flags that are read
 * after the send to pick the failure. describe_failure() turns such an outcome into a sentence
 * naming the URL.
 */
#include "net/http_client.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace vrax::net {
namespace {

// Whole seconds print plainly, 10000 ms as "10 s"; otherwise the value is cut to tenths, so 1550
// ms gives "1.5 s", and 250 ms is padded from "2" to "02" and gives "0.2 s".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    std::string tenths = std::to_string(ms / 100);
    if (tenths.size() < 2) {
        tenths.insert(0, "0");
    }
    return tenths.substr(0, tenths.size() - 1) + "." + tenths.back() + " s";
}

// Stops a client at the deadline. The library's own time limits apply to each
// read and write, so a peer that sends one byte at a time would never reach
// them; this bounds the exchange as a whole. stop() is repeated because a stop
// that lands before the library has registered its socket has no effect.
class Watchdog {
public:
    Watchdog(httplib::ClientImpl& client, std::chrono::steady_clock::time_point deadline)
        : thread_([this, &client, deadline] {
              std::unique_lock lock(mutex_);
              if (done_changed_.wait_until(lock, deadline, [this] { return done_; })) {
                  return;
              }
              // Set before the first stop(), so a send that fails because of it already finds
              // fired() true.
              fired_ = true;
              while (!done_) {
                  // The lock is released around stop() so the destructor can set done_ meanwhile;
                  // it is held again before done_ is read.
                  lock.unlock();
                  client.stop();
                  lock.lock();
                  done_changed_.wait_for(lock, std::chrono::milliseconds(20),
                                         [this] { return done_; });
              }
          }) {}

    // Joining before the members go away also ends the thread's use of the client, which therefore
    // has to outlive the watchdog.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const { return fired_; }

private:
    std::mutex mutex_;  // guards done_
    std::condition_variable done_changed_;
    bool done_ = false;
    // Atomic because fired() reads it without taking the mutex.
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: started once the members above exist
};

// Unregisters a client from its canceller however the request ends.
class CancelScope {
public:
    CancelScope(RequestCanceller* canceller, httplib::ClientImpl* client)
        : canceller_(canceller), client_(client) {
        entered_ = canceller_ == nullptr || canceller_->enter(client_);
    }
    ~CancelScope() {
        if (canceller_ != nullptr && entered_) {
            canceller_->leave(client_);
        }
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    bool entered() const { return entered_; }

private:
    RequestCanceller* canceller_;
    httplib::ClientImpl* client_;
    bool entered_ = false;
};

// Why a connection could not be made. The library reports only that it could
// not; one more plain attempt, bounded by what is left of the deadline, names
// the cause ("connection refused", "unknown host").
std::string connect_failure_cause(const BaseUrl& base, std::chrono::milliseconds left) {
    std::string host = base.host;
    // getaddrinfo() takes an IPv6 address without its brackets: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(base.port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        return "unknown host";
    }
    std::string cause = "cannot connect";
    // Non-blocking, so connect() can return at once with EINPROGRESS and the wait happens in
    // poll(), where it can be bounded. Only the first address found is tried.
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        int err = 0;
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                // At most one second. The lower bound matters: the time left may be negative after
                // the deadline, and poll() would take a negative timeout as waiting without end.
                const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
                if (::poll(&p, 1, ms) == 1) {
                    // A wake-up from poll() only says the attempt is over; SO_ERROR holds its
                    // result. It is 0 when this attempt succeeds, and the general "cannot connect"
                    // stays.
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                } else {
                    err = ETIMEDOUT;
                }
            }
        }
        if (err == ECONNREFUSED) {
            cause = "connection refused";
        } else if (err != 0) {
            cause = std::strerror(err);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return cause;
}

HttpOutcome fail(Failure failure, std::string cause) {
    HttpOutcome out;
    out.failure = failure;
    out.error = std::move(cause);
    return out;
}

HttpOutcome exchange(const BaseUrl& base, std::string_view path,
                     std::optional<std::string_view> json_body, const Limits& limits,
                     const BodySink* sink, RequestCanceller* canceller);

}  // namespace

std::string describe_failure(std::string_view url, const HttpOutcome& outcome) {
    const std::string u(url);
    switch (outcome.failure) {
        case Failure::None:
            return "answer from " + u;
        case Failure::BadUrl:
            return outcome.error;
        case Failure::Connect:
            return "cannot connect to " + u + ": " + outcome.error;
        // The first 9 characters are "no answer"; the min keeps substr() from throwing on a
        // shorter text.
        case Failure::Deadline:
            // "no answer within 10 s" -> "no answer from {url} within 10 s"
            return "no answer from " + u +
                   outcome.error.substr(std::min<std::size_t>(9, outcome.error.size()));
        case Failure::Cancelled:
            return "request to " + u + " cancelled";
        case Failure::Stopped:
            return "answer from " + u + " refused: " + outcome.error;
        case Failure::TooLarge:
        case Failure::Compressed:
        case Failure::Broken:
            break;
    }
    return "bad answer from " + u + ": " + outcome.error;
}

void RequestCanceller::cancel_all() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Holding the lock here makes leave() wait, so a client stays alive while stop() runs on it.
    for (httplib::ClientImpl* client : active_) {
        client->stop();
    }
}

bool RequestCanceller::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool RequestCanceller::enter(httplib::ClientImpl* client) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return false;
    }
    active_.push_back(client);
    return true;
}

void RequestCanceller::leave(httplib::ClientImpl* client) {
    std::lock_guard lock(mutex_);
    active_.erase(std::remove(active_.begin(), active_.end(), client), active_.end());
}

HttpOutcome request(const BaseUrl& base, std::string_view path,
                    std::optional<std::string_view> json_body, const Limits& limits,
                    RequestCanceller* canceller) {
    return exchange(base, path, json_body, limits, nullptr, canceller);
}

HttpOutcome request_streamed(const BaseUrl& base, std::string_view path,
                             std::optional<std::string_view> json_body, const Limits& limits,
                             const BodySink& sink, RequestCanceller* canceller) {
    // The sink is passed by address and used only until exchange() returns; with a status of 200
    // the returned body stays empty.
    return exchange(base, path, json_body, limits, &sink, canceller);
}

namespace {

HttpOutcome exchange(const BaseUrl& base, std::string_view path,
                     std::optional<std::string_view> json_body, const Limits& limits,
                     const BodySink* sink, RequestCanceller* canceller) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limits.deadline;
    const std::string no_answer = "no answer within " + seconds_text(limits.deadline);
    try {
        std::unique_ptr<httplib::ClientImpl> client;
        if (base.tls) {
            client = std::make_unique<httplib::SSLClient>(base.host, base.port);
        } else {
            client = std::make_unique<httplib::ClientImpl>(base.host, base.port);
        }
        // The library gets at least 1 ms even for a zero or negative deadline; the watchdog still
        // uses the deadline as given.
        const auto limit = std::max(limits.deadline, std::chrono::milliseconds(1));
        client->set_connection_timeout(limit);
        client->set_read_timeout(limit);
        client->set_write_timeout(limit);
        client->set_keep_alive(false);
        client->set_follow_location(false);
        // Without this the library asks for gzip, deflate and brotli and
        // unpacks them, so a few hundred KiB on the wire become gigabytes.
        client->set_decompress(false);

        httplib::Request req;
        req.method = json_body ? "POST" : "GET";
        req.path = base.path + std::string(path);
        req.headers.emplace("Accept-Encoding", "identity");
        if (json_body) {
            req.headers.emplace("Content-Type", "application/json");
            req.body = std::string(*json_body);
        }
        // A callback can only return false to end the transfer; these record which check did it.
        bool too_large = false;
        bool compressed = false;
        bool to_sink = false;
        std::string stop_reason;
        std::size_t received = 0;
        std::string body;
        req.response_handler = [&](const httplib::Response& res) {
            // Only a 200 body goes to the sink; the body of another status is collected in the
            // answer instead.
            to_sink = sink != nullptr && res.status == 200;
            const std::string encoding = res.get_header_value("Content-Encoding");
            if (!encoding.empty() && !equals_ignoring_case(encoding, "identity")) {
                compressed = true;
                return false;
            }
            const std::string length = res.get_header_value("Content-Length");
            std::uint64_t declared = 0;
            auto [end, ec] =
                std::from_chars(length.data(), length.data() + length.size(), declared);
            // A length counts only if the whole text is a number that fits. Anything else, such as
            // a missing header, is passed over, and the running count in content_receiver enforces
            // the limit.
            if (ec == std::errc() && end == length.data() + length.size()) {
                if (declared > limits.max_answer_bytes) {
                    too_large = true;
                    return false;
                }
                // A chain answer is tens of megabytes: growing the body by
                // doubling would copy it about twice over. The declared length
                // is within the cap; a shorter answer only leaves room unused.
                if (!to_sink) {
                    body.reserve(static_cast<std::size_t>(declared));
                }
            }
            return true;
        };
        req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
            // Written as a subtraction because received + n could overflow; received never exceeds
            // the limit, so the difference cannot wrap. With a limit of 100 and 90 received, 10
            // more bytes pass and 11 are refused.
            if (n > limits.max_answer_bytes - received) {
                too_large = true;
                return false;
            }
            received += n;
            if (to_sink) {
                if (!(*sink)(std::string_view(data, n))) {
                    stop_reason = "stopped by its reader";
                    return false;
                }
                return true;
            }
            body.append(data, n);
            return true;
        };

        // Created after client and so destroyed before it, which takes the pointer off the
        // canceller's list while it is still valid.
        CancelScope scope(canceller, client.get());
        if (!scope.entered()) {
            return fail(Failure::Cancelled, "Request cancelled");
        }
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        bool ok = false;
        bool expired = false;
        {
            // The inner block ends the watchdog, and joins its thread, before the outcome is
            // judged; fired() has to be read while it still exists.
            Watchdog watchdog(*client, deadline);
            ok = client->send(req, res, error);
            expired = watchdog.fired();
        }
        // The order of these checks decides which cause is named. A cancel comes first because it
        // shows up as a plain send failure, but a complete answer is kept. The flags come before
        // the deadline and the library's error, as they name the exact reason.
        if (canceller != nullptr && canceller->cancelled() && !ok) {
            return fail(Failure::Cancelled, "Request cancelled");
        }
        if (!stop_reason.empty()) {
            return fail(Failure::Stopped, stop_reason);
        }
        if (too_large) {
            return fail(Failure::TooLarge,
                        "answer larger than " + std::to_string(limits.max_answer_bytes) + " bytes");
        }
        if (compressed) {
            return fail(Failure::Compressed, "compressed answer (" +
                                                 res.get_header_value("Content-Encoding") +
                                                 "), which was not asked for");
        }
        // A fired watchdog means failure even if the send succeeded late. The clock is checked as
        // well because the library's own limits are as long as the deadline and may end the send
        // before the watchdog wakes.
        if (expired || (!ok && std::chrono::steady_clock::now() >= deadline)) {
            return fail(Failure::Deadline, no_answer);
        }
        if (!ok) {
            switch (error) {
                case httplib::Error::Connection:
                case httplib::Error::ConnectionTimeout:
                case httplib::Error::BindIPAddress:
                case httplib::Error::SSLConnection:
                    return fail(Failure::Connect,
                                connect_failure_cause(
                                    base, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())));
                default:
                    return fail(Failure::Broken, httplib::to_string(error));
            }
        }
        HttpOutcome out;
        out.answer = HttpAnswer{res.status, std::move(body)};
        return out;
    } catch (const std::exception& e) {
        return fail(Failure::Broken, e.what());
    }
}

}  // namespace
}  // namespace vrax::net
