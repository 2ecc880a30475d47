// An in-process HTTP server on 127.0.0.1 that plays a node for tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vrax::client::test {

class StubNode {
public:
    // Routes are registered by setup before the server starts listening.
    explicit StubNode(const std::function<void(httplib::Server&)>& setup) {
        setup(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StubNode() {
        server_.stop();
        thread_.join();
    }
    StubNode(const StubNode&) = delete;
    StubNode& operator=(const StubNode&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A loopback URL on which nothing listens (a port that was just freed).
inline std::string unreachable_url() {
    int port = 0;
    {
        StubNode probe([](httplib::Server&) {});
        port = probe.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

// A one-shot latch: a stub handler waits on it (bounded) until the test opens it.
class Latch {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // True when opened, false after the bound ran out.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return open_; });
    }

private:
    mutable std::mutex mutex_;  // guards open_
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace vrax::client::test
