// One direction of a link between two nodes on loopback: the URL node A lists
// as its peer B. It forwards each request to B and counts the answer bytes
// by route, so one can tell what catching up costs; cut() makes the link
// refuse connections, as a host that is down or cut off does, and mend()
// opens it again on the same port. For tests and benchmarks of a network.
//
// Thread-safety: cut(), mend() and the counters may be used from any thread;
// requests are forwarded on the proxy's own threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vrax::testing {

class LinkProxy {
public:
    struct Bytes {
        std::atomic<std::uint64_t> tip{0};     // GET /api/tip
        std::atomic<std::uint64_t> fetch{0};   // /api/locate, /api/blocks/..., /api/chain
        std::atomic<std::uint64_t> other{0};   // relay and everything else
    };

    explicit LinkProxy(int target_port) : target_port_(target_port) { open(); }
    ~LinkProxy() { cut(); }

    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const Bytes& bytes() const { return bytes_; }

    void cut() {
        std::lock_guard lock(mutex_);
        if (server_) {
            server_->stop();
            thread_.join();
            server_.reset();
        }
    }

    void mend() {
        std::lock_guard lock(mutex_);
        if (!server_) {
            open_locked();
        }
    }

private:
    void open() {
        std::lock_guard lock(mutex_);
        open_locked();
    }

    void open_locked() {
        server_ = std::make_unique<httplib::Server>();
        // A few requests at once per link: the relay sends one at a time.
        server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
        auto forward = [this](const httplib::Request& req, httplib::Response& res) {
            httplib::Client cli("127.0.0.1", target_port_);
            cli.set_connection_timeout(std::chrono::seconds(2));
            cli.set_read_timeout(std::chrono::seconds(60));
            cli.set_write_timeout(std::chrono::seconds(60));
            const std::string type = req.get_header_value("Content-Type");
            httplib::Result r = req.method == "POST" ? cli.Post(req.path, req.body, type)
                                                     : cli.Get(req.path);
            if (!r) {
                res.status = 502;  // only while the target restarts
                return;
            }
            res.status = r->status;
            res.set_content(r->body, r->get_header_value("Content-Type"));
            count(req.path, r->body.size());
        };
        server_->Get(".*", forward);
        server_->Post(".*", forward);
        if (port_ == 0) {
            port_ = server_->bind_to_any_port("127.0.0.1");
        } else if (!server_->bind_to_port("127.0.0.1", port_)) {
            port_ = -1;
        }
        if (port_ <= 0) {
            throw std::runtime_error("a link proxy cannot listen");
        }
        thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
        // stop() before the loop runs would be lost, and cut() would wait forever.
        while (!server_->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void count(const std::string& path, std::uint64_t n) {
        if (path == "/api/tip") {
            bytes_.tip += n;
        } else if (path == "/api/locate" || path == "/api/chain" ||
                   path.rfind("/api/blocks/", 0) == 0) {
            bytes_.fetch += n;
        } else {
            bytes_.other += n;
        }
    }

    const int target_port_;
    int port_ = 0;  // kept across cut() and mend()
    Bytes bytes_;
    std::mutex mutex_;  // guards server_ and thread_
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace vrax::testing
