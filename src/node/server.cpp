#include "node/server.h"

#include "net/url.h"
#include "node/host_filter.h"
#include "node/worker_pool.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace vrax::node {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Each connection reads into a buffer of its own (a read may complete before
// its handler runs): small while it waits for a request or reads a head, so
// that idle connections cost little, larger while a body streams in.
constexpr std::size_t kSmallReadBytes = 2 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A request line beyond this many bytes (CRLF included) is answered 414, a
// header line beyond it 400, as the server before this one did.
constexpr std::size_t kMaxLineBytes = 8192;
// The whole head; beyond it 431.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a while, so that closing does not reset the
// connection before the client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// Connections past their deadline closed before the sweep lets other work in.
constexpr std::size_t kSweepBatch = 64;

// The counters, shared with the app's status route (which may outlive a
// request that is being answered when the server goes).
struct Counters {
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> closed_idle{0};
    std::atomic<std::uint64_t> closed_head_deadline{0};
    std::atomic<std::uint64_t> closed_body_deadline{0};
    std::atomic<std::uint64_t> closed_write_deadline{0};
    std::atomic<std::uint64_t> closed_evicted{0};
    std::atomic<std::uint64_t> refused_connections{0};
    std::atomic<std::uint64_t> busy{0};
    std::atomic<std::uint64_t> forbidden_host{0};
    std::atomic<std::uint64_t> bad_requests{0};

    ServerStats snapshot() const {
        ServerStats s;
        s.open = open.load();
        s.accepted = accepted.load();
        s.requests = requests.load();
        s.closed_idle = closed_idle.load();
        s.closed_head_deadline = closed_head_deadline.load();
        s.closed_body_deadline = closed_body_deadline.load();
        s.closed_write_deadline = closed_write_deadline.load();
        s.closed_evicted = closed_evicted.load();
        s.refused_connections = refused_connections.load();
        s.busy = busy.load();
        s.forbidden_host = forbidden_host.load();
        s.bad_requests = bad_requests.load();
        return s;
    }
};

void bump(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Bytes of request bodies held at once, over all connections.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ - used) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            break;
    }
    if (status >= 200 && status < 300) {
        return "OK";
    }
    return status >= 500 ? "Internal Server Error" : "Bad Request";
}

bool known_method(std::string_view m) {
    static constexpr std::string_view kMethods[] = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Methods whose body is read and handed to the route; a body sent with any
// other method is left unread and the connection closed after the answer.
bool is_body_method(std::string_view m) {
    return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The value of `count` hex digits at `at`, or -1.
long hex_at(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) {
        return -1;
    }
    long v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int d = hex_value(s[at + i]);
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0xD800 || cp >= 0xE000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    // A lone surrogate (%uD800 to %uDFFF) stands for no character: dropped.
}

// The path as routes see it: "%XX" and "%uXXXX" escapes decoded, anything
// else (a "%" without digits, "+") kept as sent.
std::string decode_path(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 1 < s.size()) {
            if (s[i + 1] == 'u') {
                if (const long cp = hex_at(s, i + 2, 4); cp >= 0) {
                    append_utf8(out, cp);
                    i += 5;
                    continue;
                }
            } else if (const long byte = hex_at(s, i + 1, 2); byte >= 0) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// What a request becomes once it arrived whole: owned texts, so that it can
// travel to a worker, and the share of the body budget its body holds.
struct OwnedRequest {
    OwnedRequest(BodyBudget& budget) : budget(budget) {}
    ~OwnedRequest() { budget.give_back(reserved); }
    OwnedRequest(const OwnedRequest&) = delete;
    OwnedRequest& operator=(const OwnedRequest&) = delete;

    BodyBudget& budget;
    std::size_t reserved = 0;
    std::string method;
    std::string path;
    std::string content_type;
    std::string query;
    std::optional<std::string> body;

    Request view() const {
        return Request{method, path, content_type,
                       body ? std::optional<std::string_view>(*body) : std::nullopt, query};
    }
};

// Beast's request parser, keeping only what the routes and the server's
// checks use, and holding the body within the server's limits: up to
// max_body bytes are kept (counted against the shared budget), beyond that
// up to max_drain bytes are read and dropped, and beyond that the request
// fails.
class RequestParser final : public http::basic_parser<true> {
public:
    enum class Problem {
        none,
        unknown_method,
        uri_too_long,
        line_too_long,
        drained_too_much,  // 413, the connection closes
        no_memory,         // 503, the connection closes
    };

    RequestParser(std::size_t max_body, std::size_t max_drain, BodyBudget& budget)
        : max_body_(max_body), max_drain_(max_drain), budget_(budget) {
        header_limit(kMaxHeadBytes);
        // The callbacks below hold the limits (none would refuse every length).
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    ~RequestParser() override { release(); }

    std::string method;
    std::string target;
    int version = 11;
    std::string content_type;
    bool content_type_seen = false;
    std::vector<std::string> hosts;
    bool expect_continue = false;
    // Some Transfer-Encoding came, and whether each named "chunked" alone.
    bool transfer_encoding = false;
    bool only_chunked = true;
    bool request_line_seen = false;
    Problem problem = Problem::none;

    // Keeps the body (true) or drops it (an oversized one); call once the
    // head is done. False when the budget cannot hold `expected` bytes.
    bool plan_body(std::uint64_t expected) {
        if (expected > max_body_) {
            keeping_ = false;
            return true;
        }
        if (!reserve(static_cast<std::size_t>(expected))) {
            return false;
        }
        body_.reserve(static_cast<std::size_t>(expected));
        return true;
    }

    bool body_dropped() const { return !keeping_; }
    // The kept body, and in `reserved` the budget it holds, which passes to
    // the caller.
    std::string take_body(std::size_t& reserved) {
        std::string out = std::move(body_);
        body_.clear();
        reserved = reserved_;
        reserved_ = 0;
        return out;
    }
    void release() {
        if (reserved_ > 0) {
            budget_.give_back(reserved_);
            reserved_ = 0;
        }
    }

private:
    void on_request_impl(http::verb, boost::beast::string_view method_text,
                         boost::beast::string_view target_text, int http_version,
                         error_code& ec) override {
        request_line_seen = true;
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
        version = http_version;
        // method SP target SP HTTP/1.x CRLF
        if (method_text.size() + target_text.size() + 12 > kMaxLineBytes) {
            problem = Problem::uri_too_long;
            ec = http::error::bad_target;
            return;
        }
        if (!known_method(method)) {
            problem = Problem::unknown_method;
            ec = http::error::bad_method;
        }
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value, error_code& ec) override {
        if (name_text.size() + value.size() + 4 > kMaxLineBytes) {
            problem = Problem::line_too_long;
            ec = http::error::bad_field;
            return;
        }
        switch (name) {
            case http::field::host:
                hosts.emplace_back(value.data(), value.size());
                break;
            case http::field::content_type:
                if (!content_type_seen) {
                    content_type.assign(value.data(), value.size());
                    content_type_seen = true;
                }
                break;
            case http::field::expect:
                expect_continue = net::equals_ignoring_case(
                    std::string_view(value.data(), value.size()), "100-continue");
                break;
            case http::field::transfer_encoding: {
                transfer_encoding = true;
                std::string_view coding(value.data(), value.size());
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                    coding.remove_suffix(1);
                }
                only_chunked = only_chunked && net::equals_ignoring_case(coding, "chunked");
                break;
            }
            default:
                break;
        }
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override {
        take(data, ec);
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              error_code& ec) override {
        if (!keeping_ || size == 0) {
            return;
        }
        if (size > max_body_ - body_.size()) {
            drop_kept();
            return;
        }
        const std::size_t wanted = body_.size() + static_cast<std::size_t>(size);
        if (wanted > reserved_ && !reserve(wanted - reserved_)) {
            problem = Problem::no_memory;
            ec = http::error::body_limit;
        }
    }

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   error_code& ec) override {
        take(data, ec);
        return data.size();
    }

    void on_finish_impl(error_code&) override {}

    void take(boost::beast::string_view data, error_code& ec) {
        seen_ += data.size();
        if (seen_ > max_drain_) {
            problem = Problem::drained_too_much;
            ec = http::error::body_limit;
            return;
        }
        if (keeping_ && body_.size() + data.size() > max_body_) {
            drop_kept();
        }
        if (keeping_) {
            body_.append(data.data(), data.size());
        }
    }

    void drop_kept() {
        keeping_ = false;
        std::string().swap(body_);
        release();
    }

    bool reserve(std::size_t n) {
        if (!budget_.take(n)) {
            return false;
        }
        reserved_ += n;
        return true;
    }

    const std::size_t max_body_;
    const std::size_t max_drain_;
    BodyBudget& budget_;
    std::string body_;
    std::uint64_t seen_ = 0;
    std::size_t reserved_ = 0;
    bool keeping_ = true;
};

class IoThread;

using AllHook = bi::list_member_hook<>;
using LruHook = bi::list_member_hook<>;

}  // namespace

class NodeServer::Impl {
public:
    Impl(RequestHandler& app, ServerConfig config);
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int start(const std::string& host, int port);
    void stop();
    bool is_serving() const { return serving_.load(); }
    std::size_t open_connections() const { return counters_->open.load(); }
    ServerStats stats() const { return counters_->snapshot(); }

    // For the connections, on their I/O threads.
    RequestHandler& app() { return app_; }
    const ServerConfig& config() const { return config_; }
    Counters& counters() { return *counters_; }
    BodyBudget& budget() { return budget_; }
    const HostFilter& host_filter() const { return *host_filter_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    std::chrono::milliseconds sweep_interval() const { return sweep_interval_; }
    // Runs `task` on the pool for routes of this cost; false when it is full.
    bool submit(RouteCost cost, std::function<void()>& task);
    void connection_closed();

private:
    void accept_next();
    void on_accept(IoThread& target, const error_code& ec, tcp::socket socket);
    // Has the thread holding the connection idle for longest close it;
    // false when no connection may be closed.
    bool evict_one();

    RequestHandler& app_;
    const ServerConfig config_;
    std::chrono::milliseconds sweep_interval_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    BodyBudget budget_;
    std::optional<HostFilter> host_filter_;
    std::vector<std::unique_ptr<IoThread>> io_;
    // The acceptor and its pause live on io_[0]'s thread.
    std::optional<tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> accept_pause_;
    std::size_t next_io_ = 0;
    WorkerPool work_pool_;
    WorkerPool render_pool_;
    WorkerPool mining_pool_;
    std::atomic<bool> serving_{false};
    std::atomic<bool> stopping_{false};
    std::mutex lifecycle_mutex_;  // guards started_ and the start/stop sequences
    bool started_ = false;
    std::mutex drained_mutex_;  // pairs with drained_: the wait for the last connection
    std::condition_variable drained_;
};

namespace {

// One connection, on the I/O thread that owns it; every member function runs
// there. States, and what ends each:
//   waiting    for the first byte of a request    idle_timeout
//   head       the request head                   head_timeout from its first byte
//   body       the request body                   body_timeout from the end of the head
//   working    a worker runs the route            nothing: the answer is owed
//   writing    the answer                         write_timeout without progress
//   lingering  after an answer that ends it       EOF, kLingerTime, kMaxLingerBytes
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(IoThread& io, tcp::socket socket);
    ~Connection();

    void start();
    // The deadline passed: closes, counting why.
    void expire();
    // Closes for a newcomer beyond the connection cap.
    void evict();
    // The server stops: closes unless a request is being answered.
    void stop_waiting();
    bool due(Clock::time_point now) const { return deadline_ <= now; }
    Clock::time_point last_active() const { return last_active_; }

    AllHook all_hook;
    LruHook lru_hook;

private:
    enum class State { waiting, head, body, working, writing, lingering, closed };

    // Reads on, as the state asks: the socket (one read at a time), after
    // the pipelined bytes already read.
    void drive();
    void read();
    void on_read(const error_code& ec, std::size_t n);
    // Takes newly read bytes (after what is pending).
    void take(std::string_view bytes);
    // Parses from `in`, advancing `used`; stops at the end of a request.
    void parse(std::string_view in, std::size_t& used);
    void begin_request();
    // The head is whole: checks it and plans the body; false when the
    // request was answered or handed on here.
    bool on_head();
    void run_request();
    // Answers a request that could not be read or is refused before its route.
    void refuse(const error_code& ec);
    void answer_now(Answer answer, bool close);
    void respond(Answer answer);
    void write();
    void wait_writable();
    bool gather(std::array<asio::const_buffer, 3>& buffers);
    void advance(std::size_t n);
    void finish_answer();
    void enter_waiting();
    void linger();
    void touch();
    void close();

    IoThread& io_;
    NodeServer::Impl& server_;
    tcp::socket socket_;
    std::shared_ptr<Connection> self_;  // the thread's hold while open
    State state_ = State::waiting;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point last_active_;
    bool driving_ = false;       // drive() is on the stack: it goes on by itself
    bool read_pending_ = false;  // a read of the socket is under way
    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_size_ = 0;

    std::optional<RequestParser> parser_;
    std::string pending_;         // bytes read but not parsed: a partial head, pipelined requests
    bool body_expected_ = false;  // the route gets the body (a body method sent one)
    std::size_t head_bytes_ = 0;  // of the head being read
    std::size_t requests_ = 0;    // answered on this connection
    std::size_t lingered_ = 0;

    // The answer being written: out_ (status line and headers), then the
    // head's bytes (in views of at most head_size_ - head_pos_), then body_.
    bool close_after_ = false;
    bool head_request_ = false;
    std::string out_;
    std::size_t out_pos_ = 0;
    std::shared_ptr<AnswerBody> head_;
    std::size_t head_size_ = 0;
    std::size_t head_pos_ = 0;
    std::string_view view_;
    std::string body_;
    std::size_t body_pos_ = 0;
};

class IoThread {
public:
    explicit IoThread(NodeServer::Impl& s)
        : server(s), guard(asio::make_work_guard(ctx)), sweep(ctx) {}

    void run() {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
                // A handler failed (out of memory): the others go on.
            }
        }
    }

    void add(Connection& c) {
        all.push_back(c);
        arm_sweep();
    }
    void remove(Connection& c) {
        if (c.all_hook.is_linked()) {
            all.erase(all.iterator_to(c));
        }
        unmark(c);
    }
    // The connection may be closed for a newcomer, and was active now.
    void mark_active(Connection& c) {
        if (c.lru_hook.is_linked()) {
            lru.erase(lru.iterator_to(c));
        }
        lru.push_back(c);
        publish_oldest();
    }
    // The connection may not be closed for a newcomer (its answer is owed).
    void unmark(Connection& c) {
        if (c.lru_hook.is_linked()) {
            lru.erase(lru.iterator_to(c));
            publish_oldest();
        }
    }
    void publish_oldest() {
        oldest_active.store(lru.empty() ? std::numeric_limits<Clock::rep>::max()
                                        : lru.front().last_active().time_since_epoch().count(),
                            std::memory_order_relaxed);
    }
    void evict_oldest() {
        if (lru.empty()) {
            return;
        }
        std::shared_ptr<Connection> keep = lru.front().shared_from_this();
        keep->evict();
    }
    void close_waiting() {
        for (auto it = all.begin(); it != all.end();) {
            std::shared_ptr<Connection> keep = (it++)->shared_from_this();
            keep->stop_waiting();
        }
    }
    void arm_sweep() {
        if (sweeping || all.empty()) {
            return;
        }
        sweeping = true;
        sweep.expires_after(server.sweep_interval());
        sweep.async_wait([this](const error_code& ec) {
            if (ec) {
                sweeping = false;
                return;
            }
            sweep_now();
        });
    }
    // Closes the connections past their deadline, a batch at a time: many
    // opened together expire together, and closing thousands in one go would
    // hold up the requests of everyone else on this thread.
    void sweep_now() {
        const Clock::time_point now = Clock::now();
        std::size_t closed = 0;
        for (auto it = all.begin(); it != all.end();) {
            Connection& c = *it++;
            if (!c.due(now)) {
                continue;
            }
            std::shared_ptr<Connection> keep = c.shared_from_this();
            keep->expire();
            if (++closed == kSweepBatch) {
                asio::post(ctx, [this] { sweep_now(); });
                return;
            }
        }
        sweeping = false;
        arm_sweep();
    }

    NodeServer::Impl& server;
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer sweep;
    bool sweeping = false;
    std::thread thread;
    // When the connection idle for longest was last active (max: none may be
    // closed), for the acceptor, which picks the thread to evict from.
    std::atomic<Clock::rep> oldest_active{std::numeric_limits<Clock::rep>::max()};

    bi::list<Connection, bi::member_hook<Connection, AllHook, &Connection::all_hook>,
             bi::constant_time_size<false>>
        all;
    // Connections that may be closed for a newcomer, least recently active first.
    bi::list<Connection, bi::member_hook<Connection, LruHook, &Connection::lru_hook>,
             bi::constant_time_size<false>>
        lru;
};

Connection::Connection(IoThread& io, tcp::socket socket)
    : io_(io), server_(io.server), socket_(std::move(socket)) {}

Connection::~Connection() {
    // Unlinked by close(); a connection that never started was never linked.
}

void Connection::start() {
    self_ = shared_from_this();
    io_.add(*this);
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    if (ec || server_.stopping()) {
        close();
        return;
    }
    enter_waiting();
    read();
}

void Connection::touch() {
    last_active_ = Clock::now();
    io_.mark_active(*this);
}

void Connection::enter_waiting() {
    state_ = State::waiting;
    parser_.reset();
    body_expected_ = false;
    head_request_ = false;
    touch();
    deadline_ = last_active_ + server_.config().idle_timeout;
}

void Connection::drive() {
    if (driving_) {
        return;  // the call below this one on the stack goes on
    }
    driving_ = true;
    while (state_ == State::waiting && !pending_.empty()) {
        // A pipelined request came with the last one.
        std::string bytes = std::move(pending_);
        pending_.clear();
        take(bytes);
    }
    if (state_ == State::waiting || state_ == State::head || state_ == State::body ||
        state_ == State::lingering) {
        read();
    }
    driving_ = false;
}

void Connection::read() {
    if (read_pending_) {
        return;
    }
    const std::size_t wanted = state_ == State::body ? kBodyReadBytes : kSmallReadBytes;
    if (buffer_size_ != wanted) {
        buffer_ = std::make_unique<char[]>(wanted);
        buffer_size_ = wanted;
    }
    read_pending_ = true;
    // Asio tries the read at once and waits only when nothing is there.
    socket_.async_read_some(asio::buffer(buffer_.get(), buffer_size_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                self->read_pending_ = false;
                                self->on_read(ec, n);
                            });
}

void Connection::on_read(const error_code& ec, std::size_t n) {
    if (state_ == State::closed) {
        return;
    }
    if (ec) {
        close();  // the client went away (or reset)
        return;
    }
    if (state_ == State::lingering) {
        lingered_ += n;
        if (lingered_ > kMaxLingerBytes) {
            close();
            return;
        }
        read();
        return;
    }
    touch();
    driving_ = true;
    take(std::string_view(buffer_.get(), n));
    driving_ = false;
    drive();
}

void Connection::take(std::string_view bytes) {
    std::size_t used = 0;
    if (pending_.empty()) {
        parse(bytes, used);
        if (state_ != State::closed && state_ != State::lingering) {
            pending_.assign(bytes.substr(used));
        }
    } else {
        pending_.append(bytes);
        parse(pending_, used);
        if (state_ != State::closed && state_ != State::lingering) {
            pending_.erase(0, used);
        }
    }
    if (state_ == State::lingering) {
        pending_.clear();
    }
}

void Connection::begin_request() {
    parser_.emplace(server_.config().max_body_bytes, server_.config().max_drain_bytes,
                    server_.budget());
    head_bytes_ = 0;
    state_ = State::head;
    deadline_ = Clock::now() + server_.config().head_timeout;
}

void Connection::parse(std::string_view in, std::size_t& used) {
    while (used < in.size()) {
        if (state_ == State::waiting) {
            begin_request();
        }
        if (state_ != State::head && state_ != State::body) {
            return;
        }
        error_code ec;
        const std::size_t n =
            parser_->put(asio::const_buffer(in.data() + used, in.size() - used), ec);
        used += n;
        if (state_ == State::head) {
            // The parser takes the head line by line and bounds only what it
            // has not taken; the whole head is bounded here.
            head_bytes_ += n;
            if (head_bytes_ > kMaxHeadBytes) {
                ec = http::error::header_limit;
            }
        }
        if (ec == http::error::need_more) {
            return;
        }
        if (ec) {
            refuse(ec);
            return;
        }
        if (state_ == State::head && parser_->is_header_done() && !on_head()) {
            return;
        }
        if (parser_->is_done()) {
            run_request();
            return;
        }
        if (n == 0) {
            return;
        }
    }
}

bool Connection::on_head() {
    RequestParser& p = *parser_;
    head_request_ = p.method == "HEAD";
    const HostFilter& filter = server_.host_filter();
    if (!filter.open()) {
        for (const std::string& host : p.hosts) {
            if (!filter.allows(host)) {
                bump(server_.counters().forbidden_host);
                answer_now(json_error(403,
                                      "Host not allowed: this node answers requests addressed "
                                      "to it by a name it was given (vrax-node --allowed-host)"),
                           true);
                return false;
            }
        }
    }
    const bool chunked = p.chunked();
    const boost::optional<std::uint64_t> length = p.content_length();
    if (p.transfer_encoding && (!chunked || !p.only_chunked)) {
        // A body in a coding the server does not undo cannot be read, and
        // without "chunked" where it ends cannot be told.
        bump(server_.counters().bad_requests);
        answer_now(json_error(400, "Unsupported Transfer-Encoding"), true);
        return false;
    }
    const bool has_body = chunked || (length && *length > 0);
    if (!has_body) {
        return true;
    }
    if (!is_body_method(p.method)) {
        // The body is left unread: what follows it on the connection could
        // not be told from the next request, so the connection ends.
        close_after_ = true;
        run_request();
        return false;
    }
    if (length && *length > server_.config().max_drain_bytes) {
        bump(server_.counters().bad_requests);
        answer_now(json_error(413, "Request body too large"), true);
        return false;
    }
    if (!p.plan_body(length ? *length : 0)) {
        bump(server_.counters().busy);
        answer_now(json_error(503, "Server busy; try again later"), true);
        return false;
    }
    body_expected_ = true;
    if (p.expect_continue && p.version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(kContinue), ec);
        if (n != kContinue.size()) {
            close();  // a fresh connection that cannot take 25 bytes
            return false;
        }
    }
    state_ = State::body;
    deadline_ = Clock::now() + server_.config().body_timeout;
    p.eager(true);
    return true;
}

void Connection::refuse(const error_code& ec) {
    RequestParser& p = *parser_;
    head_request_ = p.request_line_seen && p.method == "HEAD";
    bump(server_.counters().bad_requests);
    using Problem = RequestParser::Problem;
    switch (p.problem) {
        case Problem::uri_too_long:
            return answer_now(json_error(414, "Request URI too long"), true);
        case Problem::drained_too_much:
            return answer_now(json_error(413, "Request body too large"), true);
        case Problem::no_memory:
            bump(server_.counters().busy);
            return answer_now(json_error(503, "Server busy; try again later"), true);
        case Problem::unknown_method:
        case Problem::line_too_long:
            return answer_now(json_error(400, "Bad request"), true);
        case Problem::none:
            break;
    }
    if (ec == http::error::header_limit) {
        if (!p.request_line_seen) {
            return answer_now(json_error(414, "Request URI too long"), true);
        }
        return answer_now(json_error(431, "Request header too large"), true);
    }
    if (ec == http::error::bad_content_length) {
        return answer_now(json_error(400, "Invalid Content-Length"), true);
    }
    if (ec == http::error::bad_transfer_encoding) {
        return answer_now(json_error(400, "Invalid Transfer-Encoding"), true);
    }
    if (state_ == State::body) {
        return answer_now(json_error(400, "Could not read the request body"), true);
    }
    answer_now(json_error(400, "Bad request"), true);
}

void Connection::run_request() {
    RequestParser& p = *parser_;
    head_request_ = p.method == "HEAD";
    if (p.version < 11 || !p.keep_alive()) {
        close_after_ = true;
    }
    if (p.body_dropped()) {
        bump(server_.counters().bad_requests);
        answer_now(json_error(413, "Request body too large"), close_after_);
        return;
    }
    auto request = std::make_shared<OwnedRequest>(server_.budget());
    request->method = std::move(p.method);
    const std::string_view target = p.target;
    if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) {
        request->query.assign(target.substr(mark + 1));
    }
    request->path = decode_path(target.substr(0, target.find_first_of("?#")));
    request->content_type = std::move(p.content_type);
    if (body_expected_) {
        request->body = p.take_body(request->reserved);
    }
    ++requests_;
    if (requests_ >= server_.config().keep_alive_max_count) {
        close_after_ = true;
    }
    const RouteCost cost = server_.app().cost_of(request->method, request->path);
    if (cost == RouteCost::quick) {
        Answer answer = server_.app().dispatch(request->view());
        request.reset();
        respond(std::move(answer));
        return;
    }
    state_ = State::working;
    deadline_ = Clock::time_point::max();
    io_.unmark(*this);
    std::function<void()> task = [self = shared_from_this(), request]() mutable {
        Answer answer = self->server_.app().dispatch(request->view());
        request.reset();
        IoThread& io = self->io_;
        asio::post(io.ctx, [self = std::move(self), answer = std::move(answer)]() mutable {
            self->respond(std::move(answer));
        });
    };
    request.reset();  // the task holds it
    if (!server_.submit(cost, task)) {
        bump(server_.counters().busy);
        respond(cost == RouteCost::mines
                    ? json_error(503, "Too many mining requests waiting; try again later")
                    : json_error(503, "Server busy; try again later"));
    }
}

void Connection::answer_now(Answer answer, bool close) {
    close_after_ = close_after_ || close;
    respond(std::move(answer));
}

void Connection::respond(Answer answer) {
    if (state_ == State::closed) {
        return;
    }
    if (server_.stopping()) {
        close_after_ = true;
    }
    bump(server_.counters().requests);
    const std::size_t length = answer.size();
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(answer.status);
    out_ += ' ';
    out_ += reason_phrase(answer.status);
    out_ += "\r\n";
    if (!answer.allow.empty()) {
        out_ += "Allow: ";
        out_ += answer.allow;
        out_ += "\r\n";
    }
    if (close_after_) {
        out_ += "Connection: close\r\n";
    }
    out_ += "Content-Length: ";
    out_ += std::to_string(length);
    out_ += "\r\n";
    if (!answer.content_type.empty()) {
        out_ += "Content-Type: ";
        out_ += answer.content_type;
        out_ += "\r\n";
    }
    if (!close_after_) {
        const auto idle = server_.config().idle_timeout.count();
        out_ += "Keep-Alive: timeout=";
        out_ += std::to_string(std::max<long long>(1, (idle + 999) / 1000));
        out_ += ", max=";
        out_ += std::to_string(server_.config().keep_alive_max_count);
        out_ += "\r\n";
    }
    out_ += "\r\n";
    out_pos_ = 0;
    if (head_request_) {
        head_.reset();
        body_.clear();
    } else {
        head_ = std::move(answer.head);
        body_ = std::move(answer.body);
    }
    head_size_ = head_ ? head_->size() : 0;
    head_pos_ = 0;
    view_ = {};
    body_pos_ = 0;
    state_ = State::writing;
    touch();
    deadline_ = last_active_ + server_.config().write_timeout;
    write();
}

bool Connection::gather(std::array<asio::const_buffer, 3>& buffers) {
    std::size_t count = 0;
    buffers.fill(asio::const_buffer());
    if (out_pos_ < out_.size()) {
        buffers[count++] = asio::const_buffer(out_.data() + out_pos_, out_.size() - out_pos_);
    }
    if (head_pos_ < head_size_) {
        if (view_.empty()) {
            std::string_view piece;
            try {
                piece = head_->next(head_pos_);
            } catch (...) {
                piece = {};
            }
            if (piece.empty()) {
                return false;
            }
            view_ = piece.substr(0, head_size_ - head_pos_);
        }
        buffers[count++] = asio::const_buffer(view_.data(), view_.size());
        if (head_pos_ + view_.size() < head_size_) {
            return true;
        }
    }
    if (body_pos_ < body_.size()) {
        buffers[count++] = asio::const_buffer(body_.data() + body_pos_, body_.size() - body_pos_);
    }
    return true;
}

void Connection::advance(std::size_t n) {
    const std::size_t from_out = std::min(n, out_.size() - out_pos_);
    out_pos_ += from_out;
    n -= from_out;
    if (head_pos_ < head_size_) {
        const std::size_t from_head = std::min(n, view_.size());
        view_.remove_prefix(from_head);
        head_pos_ += from_head;
        n -= from_head;
    }
    body_pos_ += n;
}

void Connection::write() {
    for (;;) {
        std::array<asio::const_buffer, 3> buffers;
        if (!gather(buffers)) {
            close();  // the head broke off: the client sees a short answer
            return;
        }
        if (asio::buffer_size(buffers) == 0) {
            finish_answer();
            return;
        }
        error_code ec;
        const std::size_t n = socket_.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait_writable();
            return;
        }
        if (ec) {
            close();
            return;
        }
        advance(n);
        touch();
        deadline_ = last_active_ + server_.config().write_timeout;
    }
}

void Connection::wait_writable() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (!ec && self->state_ == State::writing) {
            self->write();
        }
    });
}

void Connection::finish_answer() {
    out_.clear();
    std::string().swap(body_);
    head_.reset();
    view_ = {};
    head_size_ = head_pos_ = 0;
    if (close_after_) {
        linger();
        return;
    }
    enter_waiting();
    drive();
}

void Connection::linger() {
    parser_.reset();
    pending_.clear();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    state_ = State::lingering;
    touch();
    deadline_ = last_active_ + kLingerTime;
    read();
}

void Connection::expire() {
    Counters& c = server_.counters();
    switch (state_) {
        case State::waiting:
            bump(c.closed_idle);
            break;
        case State::head:
            bump(c.closed_head_deadline);
            break;
        case State::body:
            bump(c.closed_body_deadline);
            break;
        case State::writing:
            bump(c.closed_write_deadline);
            break;
        case State::working:
            return;  // never due
        case State::lingering:
        case State::closed:
            break;
    }
    close();
}

void Connection::evict() {
    if (state_ == State::working || state_ == State::closed) {
        return;
    }
    if (state_ != State::lingering) {
        bump(server_.counters().closed_evicted);
    }
    close();
}

void Connection::stop_waiting() {
    if (state_ == State::working || state_ == State::writing) {
        close_after_ = true;  // its answer still goes out, then it ends
        return;
    }
    close();
}

void Connection::close() {
    if (state_ == State::closed) {
        return;
    }
    state_ = State::closed;
    io_.remove(*this);
    error_code ec;
    socket_.close(ec);
    parser_.reset();
    std::string().swap(pending_);
    std::string().swap(body_);
    head_.reset();
    view_ = {};
    server_.connection_closed();
    std::shared_ptr<Connection> last = std::move(self_);  // may end *this on return
}

}  // namespace

NodeServer::Impl::Impl(RequestHandler& app, ServerConfig config)
    : app_(app),
      config_(std::move(config)),
      sweep_interval_(std::clamp(std::min({config_.idle_timeout, config_.head_timeout,
                                           config_.body_timeout, config_.write_timeout}) /
                                     10,
                                 std::chrono::milliseconds(10), std::chrono::milliseconds(200))),
      budget_(config_.max_body_memory),
      work_pool_(config_.work_threads, config_.work_queue),
      render_pool_(config_.render_threads, config_.render_queue),
      mining_pool_(config_.mining_threads, 0) {
    unsigned threads = config_.io_threads;
    if (threads == 0) {
        threads = std::thread::hardware_concurrency() > 1 ? 2 : 1;
    }
    for (unsigned i = 0; i < threads; ++i) {
        io_.push_back(std::make_unique<IoThread>(*this));
    }
}

NodeServer::Impl::~Impl() {
    stop();
}

int NodeServer::Impl::start(const std::string& host, int port) {
    std::lock_guard lock(lifecycle_mutex_);
    if (started_) {
        throw std::logic_error("server already started");
    }
    const std::string where = "cannot listen on " + host + ":" + std::to_string(port) + ": ";
    if (port < 0 || port > 65535) {
        throw std::runtime_error(where + "no such port");
    }
    asio::io_context& ctx = io_.front()->ctx;
    tcp::resolver resolver(ctx);
    error_code ec;
    const auto endpoints = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        throw std::runtime_error(where + ec.message());
    }
    std::string why = "address not available";
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(ctx);
        const tcp::endpoint endpoint = entry.endpoint();
        if (acceptor.open(endpoint.protocol(), ec) ||
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
            acceptor.bind(endpoint, ec) ||
            acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
            why = ec.message();
            continue;
        }
        acceptor_.emplace(std::move(acceptor));
        break;
    }
    if (!acceptor_) {
        throw std::runtime_error(where + why);
    }
    const tcp::endpoint bound = acceptor_->local_endpoint(ec);
    if (ec) {
        acceptor_.reset();
        throw std::runtime_error(where + ec.message());
    }
    host_filter_.emplace(bound.address().is_loopback(), config_.allowed_hosts);
    accept_pause_.emplace(ctx);
    app_.set_server_status([counters = counters_] { return stats_json(counters->snapshot()); });
    started_ = true;
    serving_ = true;
    for (auto& io : io_) {
        io->thread = std::thread([t = io.get()] { t->run(); });
    }
    asio::post(ctx, [this] { accept_next(); });
    return bound.port();
}

void NodeServer::Impl::accept_next() {
    if (stopping()) {
        return;
    }
    IoThread& target = *io_[next_io_++ % io_.size()];
    acceptor_->async_accept(target.ctx, [this, &target](const error_code& ec, tcp::socket socket) {
        on_accept(target, ec, std::move(socket));
    });
}

void NodeServer::Impl::on_accept(IoThread& target, const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping()) {
        return;
    }
    if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory ||
            ec == boost::system::errc::too_many_files_open_in_system) {
            // Out of files: free one for the next connection, and give the
            // closing a moment rather than spin on the waiting connection.
            bump(counters_->refused_connections);
            evict_one();
            accept_pause_->expires_after(std::chrono::milliseconds(50));
            accept_pause_->async_wait([this](const error_code& e) {
                if (!e) {
                    accept_next();
                }
            });
            return;
        }
        accept_next();  // a connection that went away before it was taken
        return;
    }
    bump(counters_->accepted);
    if (counters_->open.load() >= config_.max_connections && !evict_one()) {
        bump(counters_->refused_connections);
        error_code ignored;
        socket.close(ignored);
        accept_next();
        return;
    }
    counters_->open.fetch_add(1);
    asio::post(target.ctx, [&target, socket = std::move(socket)]() mutable {
        std::make_shared<Connection>(target, std::move(socket))->start();
    });
    accept_next();
}

bool NodeServer::Impl::evict_one() {
    IoThread* oldest = nullptr;
    Clock::rep when = std::numeric_limits<Clock::rep>::max();
    for (auto& io : io_) {
        const Clock::rep t = io->oldest_active.load(std::memory_order_relaxed);
        if (t < when) {
            when = t;
            oldest = io.get();
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    asio::post(oldest->ctx, [oldest] { oldest->evict_oldest(); });
    return true;
}

bool NodeServer::Impl::submit(RouteCost cost, std::function<void()>& task) {
    switch (cost) {
        case RouteCost::mines:
            return mining_pool_.try_submit(task);
        case RouteCost::renders:
            return render_pool_.try_submit(task);
        case RouteCost::waits:
        case RouteCost::quick:
            break;
    }
    return work_pool_.try_submit(task);
}

void NodeServer::Impl::connection_closed() {
    if (counters_->open.fetch_sub(1) == 1 && stopping()) {
        std::lock_guard lock(drained_mutex_);
        drained_.notify_all();
    }
}

void NodeServer::Impl::stop() {
    std::lock_guard lock(lifecycle_mutex_);
    if (!started_ || !serving_) {
        return;
    }
    stopping_.store(true, std::memory_order_release);
    asio::post(io_.front()->ctx, [this] {
        error_code ec;
        acceptor_->close(ec);
        accept_pause_->cancel();
    });
    for (auto& io : io_) {
        asio::post(io->ctx, [t = io.get()] { t->close_waiting(); });
    }
    {
        std::unique_lock wait(drained_mutex_);
        drained_.wait(wait, [&] { return counters_->open.load() == 0; });
    }
    app_.set_server_status(nullptr);
    work_pool_.stop();
    render_pool_.stop();
    mining_pool_.stop();
    for (auto& io : io_) {
        io->guard.reset();
        io->ctx.stop();
    }
    for (auto& io : io_) {
        if (io->thread.joinable()) {
            io->thread.join();
        }
    }
    serving_ = false;
}

NodeServer::NodeServer(RequestHandler& app, ServerConfig config)
    : impl_(std::make_unique<Impl>(app, std::move(config))) {}

NodeServer::~NodeServer() = default;

int NodeServer::start(const std::string& host, int port) {
    return impl_->start(host, port);
}
void NodeServer::stop() {
    impl_->stop();
}
bool NodeServer::is_serving() const {
    return impl_->is_serving();
}
std::size_t NodeServer::open_connections() const {
    return impl_->open_connections();
}
ServerStats NodeServer::stats() const {
    return impl_->stats();
}

json::Value stats_json(const ServerStats& s) {
    auto n = [](std::uint64_t v) {
        return json::Value(json::Integer(static_cast<std::int64_t>(v)));
    };
    return json::Object{{"accepted", n(s.accepted)},
                        {"closed", json::Object{{"body_deadline", n(s.closed_body_deadline)},
                                                {"evicted", n(s.closed_evicted)},
                                                {"head_deadline", n(s.closed_head_deadline)},
                                                {"idle", n(s.closed_idle)},
                                                {"write_deadline", n(s.closed_write_deadline)}}},
                        {"open", n(s.open)},
                        {"refused", json::Object{{"bad_request", n(s.bad_requests)},
                                                 {"busy", n(s.busy)},
                                                 {"connections", n(s.refused_connections)},
                                                 {"forbidden_host", n(s.forbidden_host)}}},
                        {"requests", n(s.requests)}};
}

std::size_t raise_open_file_limit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                              ? static_cast<rlim_t>(wanted)
                              : std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vrax::node
