// A raw TCP server on 127.0.0.1 that plays a hostile node or peer for tests:
// it answers every request by trickling bytes, by sending a body far larger
// than any real answer, or by sending a gzip bomb nobody asked for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vrax::test {

// gzip bytes that unpack to `size` zero characters ('0').
inline std::string gzip_of_zeros(std::size_t size) {
    // Zeroed allocator fields make zlib use its own memory functions.
    z_stream z{};
    // 15 is the largest window; adding 16 asks for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // One block of input is fed again and again, so memory use does not grow with the unpacked
    // size.
    const std::string chunk(1 << 20, '0');
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    // Runs at least once, so size 0 still reaches Z_FINISH and yields a complete, empty gzip
    // stream. 64 MiB takes 64 rounds, the last of them with Z_FINISH.
    do {
        const std::size_t n = std::min(left, chunk.size());
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(n);
        // A completely filled buffer means deflate may hold more output, so it is called again
        // until it leaves room.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// One thread accepts connections and each connection gets its own worker, which reads a request,
// answers it according to the mode and closes. The threads notice the stop flag through short
// waits.
class HostileServer {
public:
    enum class Mode {
        Trickle,            // a valid answer, one byte per `interval`, headers included
        OversizedDeclared,  // Content-Length of `size` bytes, then that many bytes
        OversizedStreamed,  // no Content-Length: `size` bytes, then close
        GzipBomb,           // Content-Encoding: gzip, body unpacking to `size` bytes
    };

    HostileServer(Mode mode, std::size_t size = 64 * 1024 * 1024,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : mode_(mode), size_(size), interval_(interval) {
        // Built before any thread exists and not changed afterwards, so workers read it without a
        // lock.
        if (mode_ == Mode::GzipBomb) {
            bomb_ = gzip_of_zeros(size_);
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The port stays 0, which lets the system pick a free one; getsockname below reads back
        // which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses the listener and the workers it starts use the
        // other members.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HostileServer() {
        // The order matters: once the acceptor has ended, nothing can add to workers_ while it is
        // walked, and the listener is closed after its last poll.
        stopping_ = true;
        acceptor_.join();
        for (std::thread& t : workers_) {
            t.join();
        }
        ::close(listener_);
    }

    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t bomb_bytes() const { return bomb_.size(); }

    // The header blocks of the requests received so far.
    std::vector<std::string> requests() const {
        // Returns a copy made under the lock, so callers can inspect it while workers add more.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The short timeout brings the loop back to the stop flag even when no client
            // connects.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                // fd is captured by value because the loop variable is gone before the worker
                // finishes. Closing it here covers every return from serve.
                workers_.emplace_back([this, fd] {
                    serve(fd);
                    ::close(fd);
                });
            }
        }
    }

    // False once the client has gone or the server stops.
    bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0 && !stopping_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and end the whole test process.
            ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            // send may take just part of the data; the loop goes on with the rest.
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return n == 0;
    }

    void serve(int fd) {
        // Read the request head and its declared body, so the client's send completes.
        std::string in;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        // Bounds the wait for a slow request. When it runs out the loop simply ends, and the
        // answer is sent all the same.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping_ && std::chrono::steady_clock::now() < give_up) {
            // The 4 is the blank line's "\r\n\r\n". A 100-byte head declaring 2 body bytes is
            // complete at 106.
            if (head_end != std::string::npos && in.size() >= head_end + 4 + need) {
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<std::size_t>(n));
            // Searches everything received so far, so an end mark split across two reads is still
            // found.
            if (head_end == std::string::npos &&
                (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                // The lower-cased copy is just for finding the length, as header names ignore
                // case; requests_ keeps the bytes as sent.
                std::string head = in.substr(0, head_end);
                for (char& c : head) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                if (auto at = head.find("content-length:"); at != std::string::npos) {
                    // 15 is the length of "content-length:". stoul skips the space after it and
                    // stops at the line end.
                    need = std::stoul(head.substr(at + 15));
                }
                // Recorded before the answer starts, so a test that sees an entry here knows the
                // request is under way.
                std::lock_guard lock(mutex_);
                requests_.push_back(in.substr(0, head_end));
            }
        }
        switch (mode_) {
            case Mode::Trickle: {
                // The padding makes the answer 4085 bytes long, which at the default 50 ms per
                // byte takes over 200 seconds.
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "X-Padding: " +
                    std::string(4000, 'x') + "\r\n\r\n{}";
                for (char c : answer) {
                    if (!send_all(fd, &c, 1)) {
                        return;
                    }
                    // Sleeps in 10 ms slices to notice a stop early; an interval of 25 ms is
                    // therefore rounded up to 30.
                    for (auto t = std::chrono::milliseconds(0); t < interval_ && !stopping_;
                         t += std::chrono::milliseconds(10)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                return;
            }
            case Mode::OversizedDeclared:
            case Mode::OversizedStreamed: {
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
                // Without a length the client learns the body's end from the close, which the
                // worker does once serve returns.
                head += mode_ == Mode::OversizedDeclared
                            ? "Content-Length: " + std::to_string(size_) + "\r\n\r\n"
                            : std::string("Connection: close\r\n\r\n");
                if (!send_all(fd, head.data(), head.size())) {
                    return;
                }
                const std::string chunk(64 * 1024, ' ');
                for (std::size_t sent = 0; sent < size_; sent += chunk.size()) {
                    // The last piece is cut to what remains, so exactly size_ bytes go out.
                    if (!send_all(fd, chunk.data(), std::min(chunk.size(), size_ - sent))) {
                        return;
                    }
                }
                return;
            }
            case Mode::GzipBomb: {
                // The declared length is the packed size, so nothing in the head shows how large
                // the body becomes.
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: "
                    "gzip\r\n"
                    "Content-Length: " +
                    std::to_string(bomb_.size()) + "\r\n\r\n";
                if (send_all(fd, head.data(), head.size())) {
                    send_all(fd, bomb_.data(), bomb_.size());
                }
                return;
            }
        }
    }

    const Mode mode_;
    const std::size_t size_;
    const std::chrono::milliseconds interval_;
    std::string bomb_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the acceptor and workers read it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::list<std::thread> workers_;  // touched by the acceptor only, then by the destructor
    mutable std::mutex mutex_;        // guards requests_
    std::vector<std::string> requests_;
};

}  // namespace vrax::test
