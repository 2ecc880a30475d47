#include "legacy_server.h"

#include "net/url.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace vrax::node {

namespace {

// One thread per connection, up to `cap` of them, plus up to `overflow_cap`
// threads whose connections are only told 503. When both are in use, run()
// waits, which leaves further connections in the kernel's accept queue.
class ConnectionThreads {
public:
    ConnectionThreads(std::size_t cap, std::size_t overflow_cap)
        : cap_(cap), overflow_cap_(overflow_cap) {}
    ~ConnectionThreads() { wait_all(); }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    void run(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        reap_locked();
        changed_.wait(lock, [&] { return normal_ < cap_ || overflow_ < overflow_cap_; });
        const bool overflow = normal_ >= cap_;
        auto it = workers_.emplace(workers_.end());
        ++(overflow ? overflow_ : normal_);
        if (overflow) {
            ++overflow_live_;
        }
        try {
            it->thread = std::thread([this, it, overflow, fn = std::move(fn)] {
                try {
                    fn();
                } catch (...) {
                    // The connection is closed by its own cleanup; nothing to add.
                }
                finish(it, overflow);
            });
        } catch (const std::system_error&) {
            // No thread to be had: serve this connection on the acceptor's
            // thread rather than leak its socket.
            --(overflow ? overflow_ : normal_);
            if (overflow) {
                --overflow_live_;
            }
            workers_.erase(it);
            lock.unlock();
            fn();
            return;
        }
        if (overflow) {
            overflow_ids_.insert(it->thread.get_id());
        }
    }

    // Waits until every connection thread has ended.
    void wait_all() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return normal_ + overflow_ == 0; });
        reap_locked();
    }

    // Whether the calling thread serves a connection beyond the cap.
    bool over_capacity_here() const {
        if (overflow_live_.load(std::memory_order_acquire) == 0) {
            return false;
        }
        std::lock_guard lock(mutex_);
        return overflow_ids_.count(std::this_thread::get_id()) != 0;
    }

    std::size_t live() const {
        std::lock_guard lock(mutex_);
        return normal_ + overflow_;
    }

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void finish(std::list<Worker>::iterator it, bool overflow) {
        std::lock_guard lock(mutex_);
        --(overflow ? overflow_ : normal_);
        if (overflow) {
            overflow_ids_.erase(std::this_thread::get_id());
            --overflow_live_;
        }
        it->done = true;
        changed_.notify_all();
    }

    // Joins threads that have finished; they no longer take the lock.
    void reap_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const std::size_t cap_;
    const std::size_t overflow_cap_;
    // Guards workers_, normal_, overflow_ and overflow_ids_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Worker> workers_;
    std::size_t normal_ = 0;
    std::size_t overflow_ = 0;
    std::unordered_set<std::thread::id> overflow_ids_;
    std::atomic<std::size_t> overflow_live_{0};  // lets the common case skip the lock
};

// httplib owns the task queue it asks for; this one forwards to the
// ConnectionThreads that the server keeps for its whole life.
class TaskQueueProxy : public httplib::TaskQueue {
public:
    explicit TaskQueueProxy(ConnectionThreads& threads) : threads_(threads) {}
    void enqueue(std::function<void()> fn) override { threads_.run(std::move(fn)); }
    void shutdown() override { threads_.wait_all(); }

private:
    ConnectionThreads& threads_;
};

// Gives access to the listening socket, to widen the accept queue beyond the
// library's compiled-in backlog of 5.
class HttpServer : public httplib::Server {
public:
    void widen_backlog(int backlog) { ::listen(svr_sock_.load(), backlog); }
};

bool is_body_method(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string_view reason_for(int status) {
    switch (status) {
        case 400:
            return "Bad request";
        case 404:
            return "Not found";
        case 405:
            return "Method not allowed";
        case 413:
            return "Request body too large";
        case 414:
            return "Request URI too long";
        case 500:
            return "Internal server error";
        case 503:
            return "Server busy";
        default:
            return "Request failed";
    }
}

// Writes the answer. With `close`, the connection is ended after it: the body
// goes out through a content provider that reports failure once it has
// written everything, which is what makes cpp-httplib drop the connection.
void fill(httplib::Response& res, Answer answer, bool close) {
    res.status = answer.status;
    if (!answer.allow.empty()) {
        res.set_header("Allow", answer.allow);
    }
    if (!close && !answer.head) {
        res.set_content(answer.body, answer.content_type);
        return;
    }
    if (close) {
        res.set_header("Connection", "close");
    }
    const std::size_t total = answer.size();
    res.set_content_provider(
        total, answer.content_type,
        [head = std::move(answer.head), body = std::move(answer.body), close](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t head_size = head ? head->size() : 0;
            const std::size_t end = offset + length;
            while (offset < std::min(end, head_size)) {
                std::string_view piece = head->next(offset);
                if (piece.empty()) {
                    return false;  // the head broke off: cut the connection
                }
                piece = piece.substr(0, std::min(end, head_size) - offset);
                if (!sink.write(piece.data(), piece.size())) {
                    return false;
                }
                offset += piece.size();
            }
            if (offset < end && !sink.write(body.data() + (offset - head_size), end - offset)) {
                return false;
            }
            return !close;
        });
}

}  // namespace

class LegacyServer::Impl {
public:
    Impl(NodeApp& app, LegacyServerConfig config)
        : app_(app), config_(config), threads_(config.max_connections, config.max_overflow) {
        http_.new_task_queue = [this] {
            // Ownership passes to httplib, which deletes the queue when it stops.
            return std::make_unique<TaskQueueProxy>(threads_).release();
        };
        http_.set_keep_alive_timeout(config_.keep_alive_timeout.count());
        http_.set_keep_alive_max_count(config_.keep_alive_max_count);
        http_.set_read_timeout(config_.read_timeout);
        http_.set_write_timeout(config_.write_timeout);
        http_.set_payload_max_length(config_.max_drain_bytes);
        http_.set_tcp_nodelay(true);
        // The library's default also sets SO_REUSEPORT, which lets a second
        // server bind a port that is already served and share its traffic.
        http_.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });

        // Methods without a body are answered here, before any routing of the
        // library's own (which would answer HEAD as GET).
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (is_body_method(req.method)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            serve(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        });
        auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { serve(req, res, &reader); };
        http_.Post(".*", with_body);
        http_.Put(".*", with_body);
        http_.Patch(".*", with_body);
        http_.Delete(".*", with_body);

        // Answers the library makes itself (a malformed request line, a URI
        // too long) get the same JSON error form as the routes' answers.
        http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty() && !res.content_provider_) {
                Answer a = json_error(res.status, reason_for(res.status));
                res.set_content(a.body, a.content_type);
            }
        });
        http_.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                Answer a = json_error(500, reason_for(500));
                res.status = 500;
                res.set_content(a.body, a.content_type);
            });
    }

    ~Impl() { stop(); }

    int start(const std::string& host, int port) {
        std::lock_guard lock(lifecycle_mutex_);
        if (serving_thread_.joinable()) {
            throw std::logic_error("server already started");
        }
        errno = 0;
        int bound = -1;
        if (port == 0) {
            bound = http_.bind_to_any_port(host);
        } else if (port > 0 && port <= 65535 && http_.bind_to_port(host, port)) {
            bound = port;
        }
        if (bound <= 0) {
            int err = errno;
            std::string why = err != 0 ? std::strerror(err) : "address not available";
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                     ": " + why);
        }
        http_.widen_backlog(1024);
        serving_ = true;
        serving_thread_ = std::thread([this] {
            http_.listen_after_bind();
            serving_ = false;
        });
        return bound;
    }

    void stop() {
        std::lock_guard lock(lifecycle_mutex_);
        if (!serving_thread_.joinable()) {
            return;
        }
        // stop() is a no-op until the serving thread has begun to listen.
        while (serving_ && !http_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        http_.stop();
        serving_thread_.join();
    }

    bool is_serving() const { return serving_; }
    std::size_t open_connections() const { return threads_.live(); }

private:
    void serve(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
        if (threads_.over_capacity_here()) {
            fill(res, json_error(503, "Server busy: too many connections"), true);
            return;
        }
        const bool chunked =
            net::equals_ignoring_case(req.get_header_value("Transfer-Encoding"), "chunked");
        std::uint64_t declared = 0;
        if (req.has_header("Content-Length")) {
            const std::string value = req.get_header_value("Content-Length");
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
            if (ec != std::errc() || end != value.data() + value.size()) {
                fill(res, json_error(400, "Invalid Content-Length"), true);
                return;
            }
        }
        const bool has_body = chunked || declared > 0;
        bool close = false;
        std::optional<std::string> body;
        if (has_body && reader == nullptr) {
            // The library does not read bodies of these methods; what is left
            // on the connection could not be told from the next request.
            close = true;
        } else if (has_body) {
            if (declared > config_.max_drain_bytes) {
                fill(res, json_error(413, "Request body too large"), true);
                return;
            }
            // Beyond max_body_bytes the body is read on but dropped.
            std::string data;
            std::size_t seen = 0;
            bool too_large = declared > config_.max_body_bytes;
            bool read = (*reader)([&](const char* bytes, std::size_t n) {
                seen += n;
                if (data.size() + n > config_.max_body_bytes) {
                    too_large = true;
                    data.clear();
                }
                if (!too_large) {
                    data.append(bytes, n);
                }
                return seen <= config_.max_drain_bytes;
            });
            if (too_large) {
                fill(res, json_error(413, "Request body too large"), !read);
                return;
            }
            if (!read) {
                fill(res, json_error(400, "Could not read the request body"), true);
                return;
            }
            body = std::move(data);
        }
        const std::string content_type = req.get_header_value("Content-Type");
        std::string_view query(req.target);
        const std::size_t mark = query.find('?');
        query = mark == std::string_view::npos ? std::string_view() : query.substr(mark + 1);
        Request request{req.method, req.path, content_type,
                        body ? std::optional<std::string_view>(*body) : std::nullopt, query};
        fill(res, app_.dispatch(request), close);
    }

    NodeApp& app_;
    const LegacyServerConfig config_;
    ConnectionThreads threads_;
    HttpServer http_;
    std::mutex lifecycle_mutex_;  // guards serving_thread_ (start against stop)
    std::thread serving_thread_;
    std::atomic<bool> serving_{false};
};

LegacyServer::LegacyServer(NodeApp& app, LegacyServerConfig config)
    : impl_(std::make_unique<Impl>(app, config)) {}

LegacyServer::~LegacyServer() = default;

int LegacyServer::start(const std::string& host, int port) {
    return impl_->start(host, port);
}
void LegacyServer::stop() {
    impl_->stop();
}
bool LegacyServer::is_serving() const {
    return impl_->is_serving();
}
std::size_t LegacyServer::open_connections() const {
    return impl_->open_connections();
}

}  // namespace vrax::node
