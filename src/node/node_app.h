// The node's HTTP application: the eight JSON routes and three HTML pages over
// one ledger and one peer list, dispatched by method and path.
//
// NodeApp knows nothing of sockets: the server (server.h) turns each HTTP
// request into a Request and writes back the Answer, and tests and fuzzers
// call dispatch() directly. Thread-safe: dispatch() may run on many threads at
// once; the ledger and the peer list carry their own locks, and NodeApp holds
// none of its own while a route waits for mining or for a peer.
#pragma once

#include "json/value.h"
#include "ledger/blockchain.h"
#include "node/catch_up.h"
#include "node/logger.h"
#include "node/peers.h"
#include "node/relay.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::node {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// An address's history is answered in pages of at most this many entries,
// and of about this many bytes.
inline constexpr std::size_t kHistoryPageEntries = 1000;
inline constexpr std::size_t kHistoryPageBytes = 1024 * 1024;

// Request bodies beyond this size are refused (413) without being parsed.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

struct Request {
    std::string_view method;
    std::string_view path;                 // percent-decoded, without the query
    std::string_view content_type;         // the Content-Type header; empty when absent
    std::optional<std::string_view> body;  // nullopt when the request carried none
    std::string_view query = {};           // the text after "?", as sent; empty when none
};

// The bytes of an answer too large or too costly to hold as one string (the
// chain, shared between answers or read from disk). The size is fixed when
// the answer is made. One thread at a time reads it, front to back.
class AnswerBody {
public:
    virtual ~AnswerBody() = default;
    virtual std::size_t size() const = 0;
    // The bytes from `offset` (< size()) on: at least one, valid until the
    // next call or the body's end. Empty when they can no longer be had (the
    // server then cuts the connection, so the client sees a short answer).
    virtual std::string_view next(std::size_t offset) = 0;
};

// An AnswerBody over one shared text, handed out without a copy.
class SharedTextBody : public AnswerBody {
public:
    explicit SharedTextBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    std::size_t size() const override { return text_->size(); }
    std::string_view next(std::size_t offset) override {
        return std::string_view(*text_).substr(offset);
    }

private:
    std::shared_ptr<const std::string> text_;
};

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    // When set, the answer is the head's bytes followed by body, so that a
    // large text goes out without being built or copied per request.
    std::shared_ptr<AnswerBody> head;
    std::string allow;  // the Allow header of a 405 answer; empty otherwise

    std::size_t size() const { return (head ? head->size() : 0) + body.size(); }
    // The answer's bytes in one string (for tests and small answers); a head
    // that breaks off leaves what it gave.
    std::string text() const;
};

// How long a route may take to answer, so that a server can keep quick
// answers off the threads that wait.
enum class RouteCost {
    quick,    // answers from memory at once (reads, pages from files, refusals)
    waits,    // may wait on locks, files or peers, or checks signatures
    mines,    // searches a proof of work, one search at a time
    renders,  // builds a page over the whole chain
};

// What a server serves: requests in, answers out, nothing of sockets or
// threads. NodeApp is the one the programs serve; tests serve stand-ins.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Where the request's route would run; see RouteCost. Thread-safe.
    virtual RouteCost cost_of(std::string_view method, std::string_view path) const = 0;
    // The answer; never throws. May run on many threads at once.
    virtual Answer dispatch(const Request& request) = 0;
    // The server's counters for the handler to show (nullptr: none). Thread-safe.
    virtual void set_server_status(std::function<json::Value()> status) = 0;
};

struct NodeConfig {
    std::filesystem::path pages_dir = ".";  // where index.html and wallet.html are read
    // Searched in order for a page missing from pages_dir (the installed pages).
    std::vector<std::filesystem::path> more_pages_dirs;
    // Mining requests allowed to wait for the one that mines; beyond: 503.
    std::size_t max_mining_waiting = 8;
    std::chrono::milliseconds broadcast_timeout = kBroadcastTimeout;
    // Nice value added to the thread that searches a proof of work, so that on
    // a busy machine reads keep their latency while a block is searched; 0
    // leaves the priority alone.
    int mining_nice = 10;
    Logger log;  // null: nothing is logged
    // Passing on accepted peer blocks and payments to the peers (off the
    // request thread, to all in parallel, each within relay_timeout).
    bool relay = true;
    std::chrono::milliseconds relay_timeout = kBroadcastTimeout;
    // Catching up from peers once start_catch_up() has run; its log is `log`
    // when it names none.
    CatchUpOptions catch_up;
};

class NodeApp : public RequestHandler {
public:
    // Registers every route. bc and peers must outlive the NodeApp.
    NodeApp(ledger::Blockchain& bc, Peers& peers, NodeConfig config = {});

    // Stops the relay and the catch-up (their requests in flight cancelled).
    ~NodeApp() override;

    NodeApp(const NodeApp&) = delete;
    NodeApp& operator=(const NodeApp&) = delete;

    // Starts catching up from the peers: a look at every listed peer now, then
    // the regular looks and those that peer blocks ask for. Call once the
    // node serves; idempotent.
    void start_catch_up();
    // Ends the relay and the catch-up; the routes keep answering. Idempotent.
    void stop_network();

    // Answers one request: 404 for an unknown path, 405 (with Allow) for a
    // method the path does not serve, the route's answer otherwise. Never
    // throws: a failure inside a route is answered 500.
    Answer dispatch(const Request& request) override;

    // The cost of the route dispatch() would run for this method and path;
    // quick for a path or method without a route (404, 405).
    RouteCost cost_of(std::string_view method, std::string_view path) const override;

    // The registered routes as "METHOD path" texts, in registration order.
    std::vector<std::string> route_list() const;

    // What GET /api/server answers: the counters of the server that serves
    // this app (set by it while it serves; cleared with nullptr). Without
    // one the route answers {}. Thread-safe.
    void set_server_status(std::function<json::Value()> status) override;

    // Adds a peer as POST /api/peers/add does; true when it was added. A URL
    // longer than Peers::kMaxUrlBytes, or one beyond a full list, is not
    // added; the first of each kind is logged.
    bool add_peer(const std::string& url);

    Peers& peers() { return peers_; }
    ledger::Blockchain& ledger() { return bc_; }
    CatchUp& catch_up() { return *catch_up_; }
    Relay& relay() { return *relay_; }

private:
    struct Route {
        std::string_view method;
        std::string_view path;  // with a trailing "/" when `param` takes the last segment
        bool param;
        RouteCost cost;
        // Exactly one is set: POST routes get the body parsed as JSON.
        std::function<Answer(const Request&, std::string_view param)> handler;
        std::function<Answer(const json::Value& body)> json_handler;
    };

    void add_route(std::string_view method, std::string_view path, bool param,
                   Answer (NodeApp::*handler)(const Request&, std::string_view),
                   RouteCost cost = RouteCost::quick);
    void add_json_route(std::string_view path, Answer (NodeApp::*handler)(const json::Value&),
                        RouteCost cost = RouteCost::waits);
    // The route for this path and method; nullptr with `allow` naming the
    // methods the path serves (empty for an unknown path) otherwise.
    const Route* find_route(std::string_view method, std::string_view path, std::string_view* param,
                            std::string* allow) const;
    Answer run(const Route& route, const Request& request, std::string_view param);

    // GET routes
    Answer api_chain(const Request&, std::string_view);
    Answer api_mempool(const Request&, std::string_view);
    Answer api_balance(const Request&, std::string_view address);
    Answer api_peers(const Request&, std::string_view);
    Answer api_server(const Request&, std::string_view);
    // Routes for catching up: the tip, a page of blocks, the fork point.
    Answer api_tip(const Request&, std::string_view);
    Answer api_blocks(const Request&, std::string_view from);
    Answer api_locate(const json::Value& body);
    // One address's history, newest first, in pages: ?limit=N&after=H:P.
    Answer api_history(const Request&, std::string_view address);
    // What this node's proof-of-work searches did lately:
    // {"searches":n,"seconds":s,"tries":t} over its last few searches.
    Answer api_search_rate(const Request&, std::string_view);
    // The page file `name` from the first pages folder holding it.
    std::optional<std::string> read_page(std::string_view name) const;
    Answer home(const Request&, std::string_view);
    Answer wallet_page(const Request&, std::string_view);
    Answer block_explorer(const Request&, std::string_view);
    // POST routes, given the parsed body
    Answer api_transaction(const json::Value& tx);
    Answer api_mine(const json::Value& body);
    Answer api_block(const json::Value& block);
    Answer api_add_peer(const json::Value& body);
    // The checks of POST /api/transaction and the ledger's acceptance; an
    // accepted payment is passed on to the peers when `relay`. Throws what
    // the ledger throws when it cannot save.
    Answer accept_payment(const json::Value& tx, bool relay);

    void log(std::string_view line) const;
    // A peer block that did not fit (ahead of the chain, unknown previous
    // block, another block at a held height) says a peer holds blocks this
    // node lacks; worth a look when the block proves its work.
    void note_unfitting_block(const json::Value& block);

    ledger::Blockchain& bc_;
    Peers& peers_;
    NodeConfig config_;
    std::vector<Route> routes_;
    // Mining requests in progress: the one mining plus those waiting for it.
    std::atomic<std::size_t> mining_requests_{0};
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<CatchUp> catch_up_;
    mutable std::mutex status_mutex_;  // guards server_status_
    std::function<json::Value()> server_status_;
};

// {"error": message} as a compact JSON answer.
Answer json_error(int status, std::string_view message);
// The compact JSON text of v with its closing line feed, status 200 unless given.
Answer json_answer(const json::Value& v, int status = 200);

}  // namespace vrax::node
