// Hostile and honest HTTP clients against one server, for bench/node_load.sh.
//
//   http_load slow  --port P [--connections N] [--seconds S] [--interval-ms I] [probe options]
//       N connections each send a request line and then one byte of a header
//       every I ms, never ending the head; a connection the server closes is
//       opened again at once. Meanwhile the probe asks as an honest client.
//   http_load idle  --port P [--connections N] [--pid PID]
//       N connections that send nothing; with --pid, the server's resident
//       memory before and once all are open.
//   http_load flood --port P [--connections N] [--seconds S] --path PATH --body JSON
//                   [--pause-ms M] [probe options]
//       N connections each post BODY to PATH, and again M ms after each
//       answer. Meanwhile the probe asks as an honest client.
//
// Probe options: --probe-path PATH (/api/mempool), --probe-rate R (per
// second, 20), --probe-keep-alive (one connection; default: a new connection
// per request, as a new client has), --probe-timeout-ms T (5000). --pid PID
// adds the server's peak resident memory.
//
// Prints one "key=value" line per figure, for the script to read.
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    int port = 0;
    int connections = 10000;
    double seconds = 20;
    int interval_ms = 1000;
    std::string path = "/api/mine";
    std::string body;
    int pause_ms = 1000;
    std::string probe_path = "/api/mempool";
    double probe_rate = 20;
    bool probe_keep_alive = false;
    int probe_timeout_ms = 5000;
    int pid = 0;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "http_load: %s\n(see the comment at the top of bench/http_load.cpp)\n",
                 why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    if (argc < 2) {
        usage("needs a mode: slow, idle or flood");
    }
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--port") {
            o.port = std::stoi(value());
        } else if (a == "--connections") {
            o.connections = std::stoi(value());
        } else if (a == "--seconds") {
            o.seconds = std::stod(value());
        } else if (a == "--interval-ms") {
            o.interval_ms = std::stoi(value());
        } else if (a == "--path") {
            o.path = value();
        } else if (a == "--body") {
            o.body = value();
        } else if (a == "--pause-ms") {
            o.pause_ms = std::stoi(value());
        } else if (a == "--probe-path") {
            o.probe_path = value();
        } else if (a == "--probe-rate") {
            o.probe_rate = std::stod(value());
        } else if (a == "--probe-keep-alive") {
            o.probe_keep_alive = true;
        } else if (a == "--probe-timeout-ms") {
            o.probe_timeout_ms = std::stoi(value());
        } else if (a == "--pid") {
            o.pid = std::stoi(value());
        } else {
            usage("unknown argument " + a);
        }
    }
    if (o.port <= 0) {
        usage("needs --port");
    }
    return o;
}

// The resident memory of process `pid` in KiB, 0 when it cannot be read.
long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

const tcp::endpoint& target(int port) {
    static const tcp::endpoint e(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    return e;
}

// An honest client on a thread of its own: a GET at a steady rate, each
// timed from before its connection (when it needs one) to the end of the
// answer. A request without a whole answer within the timeout counts as
// failed.
class Probe {
public:
    explicit Probe(const Options& o) : o_(o) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void report(const std::string& prefix) const {
        std::vector<double> ms = latencies_;
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) {
            if (ms.empty()) {
                return 0.0;
            }
            return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
        };
        std::printf("%s_sent=%d\n%s_answered=%zu\n%s_p50_ms=%.2f\n%s_p99_ms=%.2f\n%s_max_ms=%.2f\n",
                    prefix.c_str(), sent_, prefix.c_str(), ms.size(), prefix.c_str(), at(0.5),
                    prefix.c_str(), at(0.99), prefix.c_str(), ms.empty() ? 0.0 : ms.back());
    }

private:
    void run() {
        asio::io_context ctx;
        std::optional<tcp::socket> socket;
        const std::string request = "GET " + o_.probe_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    (o_.probe_keep_alive ? "" : "Connection: close\r\n") + "\r\n";
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o_.probe_rate));
        auto next = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_until(next);
            next += period;
            ++sent_;
            const auto begin = Clock::now();
            if (!socket || !o_.probe_keep_alive) {
                socket.emplace(ctx);
                if (!connect(*socket)) {
                    socket.reset();
                    continue;
                }
            }
            if (!exchange(*socket, request)) {
                socket.reset();
                continue;
            }
            latencies_.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }

    bool connect(tcp::socket& s) {
        error_code ec;
        s.open(tcp::v4(), ec);
        if (ec) {
            return false;
        }
        timeval tv{o_.probe_timeout_ms / 1000, (o_.probe_timeout_ms % 1000) * 1000};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        s.set_option(tcp::no_delay(true), ec);
        s.connect(target(o_.port), ec);
        return !ec;
    }

    // One request and its whole answer (by Content-Length).
    bool exchange(tcp::socket& s, const std::string& request) {
        error_code ec;
        asio::write(s, asio::buffer(request), ec);
        if (ec) {
            return false;
        }
        std::string in;
        char chunk[65536];
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            const std::size_t n = s.read_some(asio::buffer(chunk), ec);
            if (ec) {
                return false;
            }
            in.append(chunk, n);
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end == std::string::npos) {
                    continue;
                }
                const auto at = in.find("Content-Length: ");
                if (at == std::string::npos || in.compare(0, 12, "HTTP/1.1 200") != 0) {
                    return false;
                }
                length = std::stoul(in.substr(at + 16));
            }
            if (in.size() >= head_end + 4 + length) {
                return true;
            }
        }
    }

    const Options& o_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int sent_ = 0;
    std::vector<double> latencies_;
};

// Connects at most this many at once, so the server's accept queue keeps up.
constexpr int kConnectsInFlight = 500;

// The slow, idle and flood clients: many connections on one io_context.
class Crowd {
public:
    Crowd(asio::io_context& ctx, const Options& o) : ctx_(ctx), o_(o), pacer_(ctx) {}

    // Opens `count` connections; `on_open(i)` runs for each once connected.
    void open_all(int count, std::function<void(int)> on_open) {
        on_open_ = std::move(on_open);
        sockets_.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            waiting_.push_back(i);
        }
        pump();
    }

    // Opens connection i again (the server closed it).
    void reopen(int i) {
        ++reopened;
        waiting_.push_back(i);
        pump();
    }

    tcp::socket& socket(int i) { return *sockets_[static_cast<std::size_t>(i)]; }
    int open_now() const { return open_; }
    void closed_one() { --open_; }

    int reopened = 0;
    int failed = 0;

private:
    void pump() {
        while (in_flight_ < kConnectsInFlight && !waiting_.empty()) {
            const int i = waiting_.front();
            waiting_.erase(waiting_.begin());
            ++in_flight_;
            auto& s = sockets_[static_cast<std::size_t>(i)];
            s = std::make_unique<tcp::socket>(ctx_);
            s->async_connect(target(o_.port), [this, i](const error_code& ec) {
                --in_flight_;
                if (ec) {
                    ++failed;
                    // Try again shortly: the server may be closing others.
                    pacer_.expires_after(std::chrono::milliseconds(10));
                    waiting_.push_back(i);
                    pacer_.async_wait([this](const error_code&) { pump(); });
                    return;
                }
                ++open_;
                on_open_(i);
                pump();
            });
        }
    }

    asio::io_context& ctx_;
    const Options& o_;
    asio::steady_timer pacer_;
    std::vector<std::unique_ptr<tcp::socket>> sockets_;
    std::vector<int> waiting_;
    int in_flight_ = 0;
    int open_ = 0;
    std::function<void(int)> on_open_;
};

void raise_file_limit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

// Runs `ctx` until `seconds` have passed, sampling how many are open.
void run_for(asio::io_context& ctx, double seconds, const Crowd& crowd, const Options& o,
             int* min_open_after_ramp, long* peak_rss) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    const auto ramp = Clock::now() + std::chrono::seconds(3);
    *min_open_after_ramp = o.connections;
    while (Clock::now() < end) {
        ctx.run_for(std::chrono::milliseconds(100));
        if (Clock::now() > ramp) {
            *min_open_after_ramp = std::min(*min_open_after_ramp, crowd.open_now());
        }
        if (o.pid != 0) {
            *peak_rss = std::max(*peak_rss, rss_kib(o.pid));
        }
    }
}

int slow(const Options& o) {
    asio::io_context ctx;
    Crowd crowd(ctx, o);
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    std::vector<std::array<char, 256>> sink(static_cast<std::size_t>(o.connections));
    int closed_by_server = 0;
    std::mt19937 random(7);
    const std::string line = "GET /api/mempool HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    // A tick of an earlier connection of the same slot must not write into
    // the next one: each opening starts a generation of its own.
    std::vector<unsigned> generation(static_cast<std::size_t>(o.connections), 0);
    std::function<void(int, unsigned)> tick;
    auto arm = [&](int i, unsigned gen, std::chrono::milliseconds after) {
        auto& t = *timers[static_cast<std::size_t>(i)];
        t.expires_after(after);
        t.async_wait([&, i, gen](const error_code& ec) {
            if (!ec && generation[static_cast<std::size_t>(i)] == gen) {
                tick(i, gen);
            }
        });
    };
    std::function<void(int)> on_open = [&](int i) {
        tcp::socket& s = crowd.socket(i);
        const unsigned gen = ++generation[static_cast<std::size_t>(i)];
        error_code ec;
        asio::write(s, asio::buffer(line), ec);  // before any byte of a tick
        // Any answer or end means the server gave up on this one.
        s.async_read_some(asio::buffer(sink[static_cast<std::size_t>(i)]),
                          [&, i](const error_code&, std::size_t) {
                              ++closed_by_server;
                              ++generation[static_cast<std::size_t>(i)];
                              crowd.closed_one();
                              error_code ignored;
                              crowd.socket(i).close(ignored);
                              crowd.reopen(i);
                          });
        arm(i, gen, std::chrono::milliseconds(random() % static_cast<unsigned>(o.interval_ms)));
    };
    tick = [&](int i, unsigned gen) {
        static const char byte = 'a';
        error_code ec;
        crowd.socket(i).write_some(asio::buffer(&byte, 1), ec);
        arm(i, gen, std::chrono::milliseconds(o.interval_ms));
    };
    for (int i = 0; i < o.connections; ++i) {
        timers.push_back(std::make_unique<asio::steady_timer>(ctx));
    }
    const long rss_before = o.pid != 0 ? rss_kib(o.pid) : 0;
    crowd.open_all(o.connections, on_open);
    Probe probe(o);
    probe.start();
    int min_open = 0;
    long peak_rss = 0;
    run_for(ctx, o.seconds, crowd, o, &min_open, &peak_rss);
    probe.stop();
    std::printf(
        "connections=%d\nmin_open_after_ramp=%d\nclosed_by_server=%d\nconnect_failures=%d\n",
        o.connections, min_open, closed_by_server, crowd.failed);
    if (o.pid != 0) {
        std::printf("rss_before_kib=%ld\nrss_peak_kib=%ld\n", rss_before, peak_rss);
    }
    probe.report("probe");
    return 0;
}

int idle(const Options& o) {
    asio::io_context ctx;
    Crowd crowd(ctx, o);
    const long before = o.pid != 0 ? rss_kib(o.pid) : 0;
    const auto start = Clock::now();
    crowd.open_all(o.connections, [](int) {});
    while (crowd.open_now() < o.connections && Clock::now() - start < std::chrono::seconds(30)) {
        ctx.run_for(std::chrono::milliseconds(10));
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The server has taken the last ones once its count stops rising.
    ctx.run_for(std::chrono::milliseconds(300));
    const long with = o.pid != 0 ? rss_kib(o.pid) : 0;
    std::printf("connections=%d\nopened=%d\nopen_seconds=%.2f\n", o.connections, crowd.open_now(),
                took);
    if (o.pid != 0) {
        std::printf("rss_before_kib=%ld\nrss_open_kib=%ld\n", before, with);
    }
    return 0;
}

int flood(const Options& o) {
    asio::io_context ctx;
    Crowd crowd(ctx, o);
    const std::string request = "POST " + o.path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(o.body.size()) + "\r\n\r\n" + o.body;
    std::map<int, int> statuses;
    std::vector<std::string> inbox(static_cast<std::size_t>(o.connections));
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (int i = 0; i < o.connections; ++i) {
        timers.push_back(std::make_unique<asio::steady_timer>(ctx));
    }
    std::vector<std::array<char, 4096>> buffers(static_cast<std::size_t>(o.connections));
    std::function<void(int)> ask;
    std::function<void(int)> read_more;
    std::function<void(int)> on_open = [&](int i) { ask(i); };
    ask = [&](int i) {
        inbox[static_cast<std::size_t>(i)].clear();
        asio::async_write(crowd.socket(i), asio::buffer(request),
                          [](const error_code&, std::size_t) {});
        read_more(i);
    };
    read_more = [&](int i) {
        auto& buffer = buffers[static_cast<std::size_t>(i)];
        crowd.socket(i).async_read_some(
            asio::buffer(buffer), [&, i](const error_code& ec, std::size_t n) {
                auto& text = inbox[static_cast<std::size_t>(i)];
                if (ec) {
                    crowd.closed_one();
                    error_code ignored;
                    crowd.socket(i).close(ignored);
                    crowd.reopen(i);
                    return;
                }
                text.append(buffers[static_cast<std::size_t>(i)].data(), n);
                const auto end = text.find("\r\n\r\n");
                const auto at = text.find("Content-Length: ");
                if (end == std::string::npos || at == std::string::npos ||
                    text.size() < end + 4 + std::stoul(text.substr(at + 16))) {
                    read_more(i);
                    return;
                }
                ++statuses[std::stoi(text.substr(9, 3))];
                auto& t = *timers[static_cast<std::size_t>(i)];
                t.expires_after(std::chrono::milliseconds(o.pause_ms));
                t.async_wait([&, i](const error_code& e) {
                    if (!e) {
                        ask(i);
                    }
                });
            });
    };
    crowd.open_all(o.connections, on_open);
    Probe probe(o);
    probe.start();
    int min_open = 0;
    long peak_rss = 0;
    run_for(ctx, o.seconds, crowd, o, &min_open, &peak_rss);
    probe.stop();
    std::printf("connections=%d\nmin_open_after_ramp=%d\n", o.connections, min_open);
    for (const auto& [status, count] : statuses) {
        std::printf("answers_%d=%d\n", status, count);
    }
    probe.report("probe");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    raise_file_limit();
    if (o.mode == "slow") {
        return slow(o);
    }
    if (o.mode == "idle") {
        return idle(o);
    }
    if (o.mode == "flood") {
        return flood(o);
    }
    usage("unknown mode " + o.mode);
}
