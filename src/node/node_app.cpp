/*
 * Turns a parsed HTTP request into an answer over one ledger and one peer list. The constructor
 * fills a route table and wires the relay and the catch-up together; after that the table is read
 * without a lock. dispatch() looks up the route and run() checks and parses a JSON body, calls the
 * handler and turns an exception into a 500. Accepted payments and peer blocks go on to the relay,
 * while a peer block that does not fit may wake the catch-up. The relay has to exist before the
 * catch-up is built, and the catch-up is stopped before it, because the catch-up's callbacks use
 * the relay.
 */
#include "node/node_app.h"

#include "crypto/encoding.h"
#include "json/array_stream.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/rules.h"
#include "net/url.h"
#include "node/pages.h"
#include "paths/installation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vrax::node {

namespace {

// Parameters after the first ';' are cut off and blanks around the type trimmed, so "
// Application/JSON ; charset=utf-8" passes. Without a ';' find() gives npos and substr() keeps the
// whole text.
bool is_json_media_type(std::string_view content_type) {
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return net::equals_ignoring_case(type, "application/json");
}

Answer html_answer(int status, std::string body) {
    Answer a;
    a.status = status;
    a.content_type = kHtmlType;
    a.body = std::move(body);
    return a;
}

json::Value status_ok() {
    return json::Object{{"status", "ok"}};
}

// Counts a mining request for as long as it runs.
class MiningSlot {
public:
    // Counting and taking a rank are one atomic step, so two requests arriving together get
    // different ranks. The counter is held by reference and must outlive the slot.
    explicit MiningSlot(std::atomic<std::size_t>& count) : count_(count) {
        before_ = count_.fetch_add(1);
    }
    // Runs on each way out of the slot's scope, so a refused request or a search that throws is
    // taken off the count too.
    ~MiningSlot() { count_.fetch_sub(1); }
    MiningSlot(const MiningSlot&) = delete;
    MiningSlot& operator=(const MiningSlot&) = delete;
    // Requests that were already mining or waiting when this one came.
    std::size_t ahead() const { return before_; }

private:
    std::atomic<std::size_t>& count_;
    std::size_t before_;
};

// Runs mine_block on a thread of its own at a lower priority (the ledger's
// helper threads, started from it, inherit that priority). Lowering is best
// effort: a system that refuses it mines at the normal priority.
std::optional<ledger::Block> mine_with_nice(ledger::Blockchain& bc, const std::string& address,
                                            int nice) {
    // The thread writes block and failure through references. That is sound because join() comes
    // before either is read and before this function returns.
    std::optional<ledger::Block> block;
    std::exception_ptr failure;
    std::thread searcher([&] {
        if (nice != 0) {
            // getpriority() may return -1 as a real nice value, so errno, cleared first, is what
            // tells a failure apart.
            errno = 0;
            // On Linux a thread id given to PRIO_PROCESS selects that thread alone, so the request
            // thread keeps its priority. With a current value of 0 and nice 10 the searcher runs
            // at 10. A separate thread also means nothing has to be raised back afterwards, which
            // an unprivileged process usually may not do.
            int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            if (errno == 0) {
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), current + nice);
            }
        }
        // An exception leaving a thread's function would end the process through std::terminate,
        // so it is carried over and thrown again on the calling thread.
        try {
            block = bc.mine_block(address);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    searcher.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return block;
}

// "/api/chain" read from the ledger's compact copy as it was when asked.
class ChainBody : public AnswerBody {
public:
    explicit ChainBody(ledger::ChainSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    std::size_t size() const override { return snapshot_.size(); }
    // Hands out at most 256 KiB per call, so sending a long chain does not need its whole text in
    // memory as one string. The snapshot may give fewer bytes; the reader advances by what it got.
    std::string_view next(std::size_t offset) override {
        return snapshot_.read(offset, kChainPieceBytes);
    }

private:
    static constexpr std::size_t kChainPieceBytes = 256 * 1024;
    ledger::ChainSnapshot snapshot_;
};

// The value of `name` in a query text ("a=1&b=2"), undecoded; nullopt when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    // Takes one pair per round and the first match wins. For "a=1&b=2" and the name "b", "a=1"
    // does not match, four characters are dropped, and "b=2" gives "2". A name without '=' gives
    // an empty text, which callers can tell from nullopt.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// At most 18 digits are taken: 999999999999999999 is below 2^63, so stoull() cannot overflow and
// the result also fits a signed 64-bit integer. Signs, blanks and an empty text give nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoull(std::string(text));
}

// Writes the form that api_history() reads back from "after": height 120 and position 3 become
// "120:3".
std::string cursor_text(std::uint64_t height, std::uint32_t position) {
    return std::to_string(height) + ":" + std::to_string(position);
}

}  // namespace

std::string Answer::text() const {
    std::string out;
    out.reserve(size());
    if (head) {
        for (std::size_t at = 0; at < head->size();) {
            std::string_view piece = head->next(at);
            // An empty piece means the head can give no more; without this exit `at` would stand
            // still and the loop would not end.
            if (piece.empty()) {
                break;
            }
            out.append(piece);
            at += piece.size();
        }
    }
    out += body;
    return out;
}

Answer json_error(int status, std::string_view message) {
    return json_answer(json::Object{{"error", json::Value(message)}}, status);
}

Answer json_answer(const json::Value& v, int status) {
    Answer a;
    a.status = status;
    a.content_type = kJsonType;
    a.body = json::to_text(v, json::Style::Compact);
    // The line feed is part of body and so is counted by Answer::size().
    a.body += '\n';
    return a;
}

NodeApp::NodeApp(ledger::Blockchain& bc, Peers& peers, NodeConfig config)
    : bc_(bc), peers_(peers), config_(std::move(config)) {
    // Built before the catch-up, whose callbacks below keep a plain pointer to it. relay_ is also
    // declared before catch_up_, so on destruction it goes last.
    relay_ = std::make_unique<Relay>(peers_, config_.relay_timeout, config_.log);
    // Works on a copy, so config_ stays as given. The defaults below fill in just the callbacks
    // the caller left empty, which lets a caller supply its own.
    CatchUpOptions catch_up = config_.catch_up;
    if (!catch_up.log) {
        catch_up.log = config_.log;
    }
    if (config_.relay && !catch_up.announce) {
        catch_up.announce = [relay = relay_.get()](std::vector<std::string> to, std::string block) {
            relay->relay_to(std::move(to), "/api/block", std::move(block));
        };
    }
    // With relaying switched off and no callback given, announce and offer_payments stay empty,
    // and nothing is passed on through them.
    if (config_.relay && !catch_up.offer_payments) {
        catch_up.offer_payments = [relay = relay_.get()](std::optional<std::vector<std::string>> to,
                                                         std::vector<std::string> payments) {
            relay->offer(std::move(to), "/api/transaction", std::move(payments));
        };
    }
    // Installed whether or not relaying is on, since taking payments in does not depend on passing
    // them on.
    if (!catch_up.take_payment) {
        // A payment from a peer's mempool passes what a posted one passes;
        // it is not passed on at once (the peer holds it, and it is offered
        // again once it has waited).
        catch_up.take_payment = [this](const json::Value& tx) {
            // accept_payment() can throw when the ledger cannot save. Here no run() stands above
            // it to catch that, so the failure is logged and reported as "not kept".
            try {
                return accept_payment(tx, false).status == 200;
            } catch (const std::exception& e) {
                log(std::string("a payment from a peer's mempool was not kept: ") + e.what());
                return false;
            }
        };
    }
    catch_up_ = std::make_unique<CatchUp>(bc_, peers_, std::move(catch_up));
    // Registration order is also the order of route_list() and of the methods in an Allow header.
    // Route keeps views of the method and path, so these must be texts that outlive the app, as
    // literals do.
    add_route("GET", "/api/chain", false, &NodeApp::api_chain);
    add_route("GET", "/api/mempool", false, &NodeApp::api_mempool);
    add_route("GET", "/api/balance/", true, &NodeApp::api_balance);
    add_json_route("/api/transaction", &NodeApp::api_transaction);
    add_json_route("/api/mine", &NodeApp::api_mine, RouteCost::mines);
    add_json_route("/api/block", &NodeApp::api_block);
    add_route("GET", "/api/peers", false, &NodeApp::api_peers);
    add_json_route("/api/peers/add", &NodeApp::api_add_peer);
    add_route("GET", "/", false, &NodeApp::home);
    add_route("GET", "/wallet", false, &NodeApp::wallet_page);
    add_route("GET", "/explorer", false, &NodeApp::block_explorer, RouteCost::renders);
    add_route("GET", "/api/tip", false, &NodeApp::api_tip);
    add_route("GET", "/api/blocks/", true, &NodeApp::api_blocks);
    add_json_route("/api/locate", &NodeApp::api_locate);
    add_route("GET", "/api/history/", true, &NodeApp::api_history,
              RouteCost::waits);
    add_route("GET", "/api/search_rate", false, &NodeApp::api_search_rate);
    add_route("GET", "/api/server", false, &NodeApp::api_server);
}

NodeApp::~NodeApp() {
    stop_network();
}

void NodeApp::start_catch_up() {
    catch_up_->start();
}

void NodeApp::stop_network() {
    // The catch-up goes first because its callbacks hand blocks and payments to the relay.
    catch_up_->stop();
    relay_->stop();
}

void NodeApp::add_route(std::string_view method, std::string_view path, bool param,
                        Answer (NodeApp::*handler)(const Request&, std::string_view),
                        RouteCost cost) {
    // The lambda binds the member function to this object, so the table is tied to its address;
    // the deleted copy operations keep that true. json_handler stays null, which is how run()
    // knows that no body is to be parsed.
    routes_.push_back(
        {method, path, param, cost,
         [this, handler](const Request& r, std::string_view p) { return (this->*handler)(r, p); },
         nullptr});
}

void NodeApp::add_json_route(std::string_view path, Answer (NodeApp::*handler)(const json::Value&),
                             RouteCost cost) {
    routes_.push_back(
        {"POST", path, false, cost, nullptr,
         [this, handler](const json::Value& body) { return (this->*handler)(body); }});
}

std::vector<std::string> NodeApp::route_list() const {
    std::vector<std::string> out;
    for (const Route& r : routes_) {
        // Labels the last segment for readers of the list: "/api/blocks/" shows "<from>" and the
        // other parameter routes "<address>". A new parameter route with another meaning needs its
        // own case here.
        out.push_back(std::string(r.method) + " " + std::string(r.path) +
                      (r.param ? (r.path == "/api/blocks/" ? "<from>" : "<address>") : ""));
    }
    return out;
}

const NodeApp::Route* NodeApp::find_route(std::string_view method, std::string_view path,
                                          std::string_view* param, std::string* allow) const {
    // The returned pointer leads into routes_, which is filled during construction alone, so it
    // stays valid for the app's life.
    for (const Route& route : routes_) {
        bool match = false;
        if (route.param) {
            // The path must be longer than the prefix, so "/api/balance/" with nothing after it
            // does not match and ends as a 404.
            if (path.size() > route.path.size() &&
                path.substr(0, route.path.size()) == route.path) {
                std::string_view rest = path.substr(route.path.size());
                // The parameter is one segment. As the path is already percent-decoded, an address
                // holding an encoded slash is not matched either.
                if (rest.find('/') == std::string_view::npos) {
                    match = true;
                    *param = rest;
                }
            }
        } else {
            match = path == route.path;
        }
        if (!match) {
            continue;
        }
        // The search goes on when the path fits but the method does not, because another entry may
        // serve the same path. The methods passed over are gathered for the 405 answer.
        if (route.method == method) {
            return &route;
        }
        if (allow != nullptr) {
            if (!allow->empty()) {
                *allow += ", ";
            }
            *allow += route.method;
        }
    }
    return nullptr;
}

RouteCost NodeApp::cost_of(std::string_view method, std::string_view path) const {
    std::string_view param;
    // Uses the same lookup as dispatch(), so the cost announced belongs to the route that will
    // run. No Allow text is needed here, hence the null pointer.
    const Route* route = find_route(method, path, &param, nullptr);
    return route != nullptr ? route->cost : RouteCost::quick;
}

void NodeApp::set_server_status(std::function<json::Value()> status) {
    std::lock_guard lock(status_mutex_);
    server_status_ = std::move(status);
}

Answer NodeApp::dispatch(const Request& request) {
    std::string allow;
    std::string_view param;
    const Route* found = find_route(request.method, request.path, &param, &allow);
    if (found == nullptr) {
        // An empty allow means that no entry matched the path at all; otherwise the path exists
        // under other methods. GET on "/api/mine" gives 405 with "POST".
        if (allow.empty()) {
            return json_error(404, "Not found");
        }
        Answer a = json_error(405, "Method not allowed");
        a.allow = std::move(allow);
        return a;
    }
    return run(*found, request, param);
}

Answer NodeApp::run(const Route& route, const Request& request, std::string_view param) {
    std::optional<json::Value> body;
    // Checks run from cheap to costly: presence, size, media type, and parsing last. A body of
    // exactly kMaxBodyBytes still passes.
    if (route.json_handler) {
        if (!request.body || request.body->empty()) {
            return json_error(400, "Missing request body");
        }
        if (request.body->size() > kMaxBodyBytes) {
            return json_error(413, "Request body too large");
        }
        if (!is_json_media_type(request.content_type)) {
            return json_error(415, "Content-Type must be application/json");
        }
        std::string why;
        body = json::try_parse(*request.body, &why);
        if (!body) {
            return json_error(400, "Invalid JSON: " + why);
        }
    }
    try {
        // This asks whether a body was parsed, not what it holds, so a JSON null still reaches its
        // handler.
        return body ? route.json_handler(*body) : route.handler(request, param);
    } catch (const std::exception& e) {
        // The exception's text goes to the log; the client gets the fixed message below.
        log(std::string(route.method) + " " + std::string(request.path) + " failed: " + e.what());
    } catch (...) {
        log(std::string(route.method) + " " + std::string(request.path) + " failed");
    }
    return json_error(500, "Internal server error");
}

void NodeApp::log(std::string_view line) const {
    // Calling an empty std::function throws std::bad_function_call, so a null logger has to be
    // tested for.
    if (config_.log) {
        config_.log(line);
    }
}

bool NodeApp::add_peer(const std::string& url) {
    auto outcome = peers_.add(url);
    // Covers success, a peer already listed and repeated refusals. What follows runs for the first
    // refusal of a kind, so a flood of bad URLs cannot fill the log.
    if (!outcome.first_refusal) {
        return outcome.result == Peers::AddResult::Added;
    }
    if (outcome.result == Peers::AddResult::TooLong) {
        log("peer URL longer than " + std::to_string(Peers::kMaxUrlBytes) +
            " bytes; such URLs are not added");
    } else {
        log("peer list is full (" + std::to_string(Peers::kMaxPeers) +
            " entries); further peers are not added");
    }
    return false;
}

Answer NodeApp::api_chain(const Request&, std::string_view) {
    Answer a;
    a.content_type = kJsonType;
    // The snapshot fixes the size before sending starts; the whole answer is that many bytes plus
    // one for the line feed in body.
    a.head = std::make_shared<ChainBody>(bc_.chain_snapshot());
    a.body = "\n";
    return a;
}

Answer NodeApp::api_mempool(const Request&, std::string_view) {
    return json_answer(json::Value(bc_.get_mempool()));
}

Answer NodeApp::api_balance(const Request&, std::string_view address) {
    // The address is echoed inside the JSON answer, whose text has to be UTF-8; percent-decoding
    // can yield any bytes.
    if (!crypto::is_utf8(address)) {
        return json_error(400, "Address is not valid UTF-8");
    }
    std::string a(address);
    // Looked up before `a` is moved into the answer. Doing both in one expression would make the
    // result hang on evaluation order.
    json::Value balance = bc_.get_balance(a);
    return json_answer(
        json::Object{{"address", json::Value(std::move(a))}, {"balance", std::move(balance)}});
}

Answer NodeApp::api_peers(const Request&, std::string_view) {
    json::Array list;
    for (std::string& url : peers_.snapshot()) {
        list.emplace_back(std::move(url));
    }
    return json_answer(json::Value(std::move(list)));
}

Answer NodeApp::api_server(const Request&, std::string_view) {
    std::function<json::Value()> status;
    {
        // The function is copied under the lock and called after it is released, so a slow status
        // function holds up neither set_server_status() nor other readers.
        std::lock_guard lock(status_mutex_);
        status = server_status_;
    }
    return json_answer(status ? status() : json::Value(json::Object{}));
}

Answer NodeApp::api_transaction(const json::Value& tx) {
    // Posted payments follow the configured relaying, whereas those from a peer's mempool come
    // through accept_payment() with relay false.
    return accept_payment(tx, config_.relay);
}

Answer NodeApp::accept_payment(const json::Value& tx, bool relay) {
    if (!tx.truthy()) {
        return json_error(400, "No data");
    }
    const json::Object* fields = tx.if_object();
    if (fields == nullptr || !fields->contains("sender") || !fields->contains("recipient") ||
        !fields->contains("amount")) {
        return json_error(400, "Missing fields");
    }
    // The dereference relies on the check for "sender" above.
    const json::Value& sender = *fields->find("sender");
    bool coinbase = sender.is_string() && sender.as_string() == "coinbase";
    if (!coinbase && !fields->contains("signature")) {
        return json_error(400, "Signature required");
    }
    // The status tells the sender what to do: 400 means that this payment was refused, 503 that
    // the same payment may be sent again later.
    switch (bc_.submit_transaction(tx)) {
        case ledger::TxVerdict::accepted:
            break;
        case ledger::TxVerdict::refused:
            return json_error(400, "Transaction rejected");
        case ledger::TxVerdict::mempool_full:
            return json_error(503, "Mempool full: it holds at most " +
                                       std::to_string(ledger::kMaxMempoolTransactions) +
                                       " payments and " +
                                       std::to_string(ledger::kMaxMempoolBytes) +
                                       " bytes; try again once a block has taken some");
    }
    // Reached for accepted payments alone, so refused ones are not spread to the peers.
    if (relay) {
        relay_->relay("/api/transaction", json::to_text(tx, json::Style::Compact));
    }
    // "txid" is not among the required fields, so the answer falls back to "unknown" when the
    // sender gave none.
    const json::Value* txid = fields->find("txid");
    return json_answer(
        json::Object{{"status", "ok"}, {"txid", txid != nullptr ? *txid : json::Value("unknown")}});
}

Answer NodeApp::api_mine(const json::Value& body) {
    const json::Value* address = body.truthy() ? body.find("address") : nullptr;
    if (address == nullptr) {
        return json_error(400, "Missing address");
    }
    if (!address->is_string()) {
        return json_error(400, "Address must be a text");
    }
    {
        // Blocks count from 0, so a chain of 5 holds 0 to 4 and the next one is 5. The check comes
        // before a mining slot is taken or a thread started.
        const std::size_t n = bc_.chain_length();
        if (bc_.has_block_with_index(json::Integer(static_cast<std::int64_t>(n)))) {
            return json_error(400, "Block #" + std::to_string(n) + " already exists!");
        }
    }
    std::optional<ledger::Block> block;
    {
        // The inner scope gives the slot back before the broadcast, so slow peers do not use up
        // places in the mining queue.
        MiningSlot slot(mining_requests_);
        // With a limit of 8, the request with 0 ahead mines, those with 1 to 8 ahead wait, and one
        // with 9 ahead gets 503.
        if (slot.ahead() > config_.max_mining_waiting) {
            return json_error(503, "Too many mining requests waiting; try again later");
        }
        block = mine_with_nice(bc_, address->as_string(), config_.mining_nice);
    }
    if (!block) {
        return json_error(500, "Mining failed");
    }
    // Sent directly to the peers listed now, not through relay_, and so independent of
    // config_.relay.
    broadcast_block(*block, peers_.snapshot(), config_.broadcast_timeout);
    return json_answer(*block);
}

Answer NodeApp::api_block(const json::Value& block) {
    if (!block.is_object()) {
        return json_error(400, "Block must be a JSON object");
    }
    const json::Value* index = block.find("index");
    // A missing index is looked up as JSON null. The match is by height and not by hash, so a
    // different block at a held height also ends here, and note_unfitting_block() decides whether
    // it hints at another branch.
    if (bc_.has_block_with_index(index != nullptr ? *index : json::Value())) {
        note_unfitting_block(block);
        return json_answer(json::Object{{"status", "already exists"}});
    }
    ledger::BlockVerdict verdict = bc_.append_peer_block(block);
    if (!verdict.accepted) {
        note_unfitting_block(block);
        return json_error(400, verdict.reason);
    }
    // A block that comes back from a peer stops at the index check above, which keeps it from
    // being relayed round and round.
    if (config_.relay) {
        relay_->relay("/api/block", json::to_text(block, json::Style::Compact));
    }
    return json_answer(status_ok());
}

void NodeApp::note_unfitting_block(const json::Value& block) {
    const json::Value* index = block.find("index");
    const json::Value* hash = block.find("hash");
    const json::Value* previous = block.find("previous_hash");
    // Blocks without a usable index and both hashes are ignored. Ruling out negative indexes here
    // is what allows the conversion to an unsigned height further down.
    if (index == nullptr || !index->is_integer() || index->as_integer().sign() < 0 ||
        hash == nullptr || !hash->is_string() || previous == nullptr || !previous->is_string()) {
        return;
    }
    // Length and hash come from one call, so they describe the same tip. With length 100, index
    // 105 is ahead, index 100 must name the tip's hash as its previous one, and index 40 is
    // compared with the hash held at 40.
    const ledger::ChainTip tip = bc_.tip();
    const json::Integer length(static_cast<std::int64_t>(tip.length));
    bool news = false;
    if (index->as_integer() > length) {
        news = true;  // ahead of the chain
    } else if (index->as_integer() == length) {
        news = !(tip.hash == *previous);  // follows a block this node lacks
    } else {
        // Another block at a height held: another branch.
        const auto at = static_cast<std::size_t>(*index->as_integer().to_int64());
        news = bc_.hash_at(at) != hash->as_string();
    }
    // One hash decides whether the sender did work for it, so junk never
    // sends the node looking.
    if (news && ledger::rules::proves_work(block)) {
        catch_up_->look_soon();
    }
}

Answer NodeApp::api_tip(const Request&, std::string_view) {
    const ledger::ChainTip tip = bc_.tip();
    // The length is made signed before 1 is taken off, so an empty chain gives index -1 and not a
    // huge number. Work above INT64_MAX is shown as INT64_MAX, since the cast could not hold it.
    return json_answer(json::Object{
        {"hash", tip.hash},
        {"index", json::Integer(static_cast<std::int64_t>(tip.length) - 1)},
        {"work",
         json::Integer(static_cast<std::int64_t>(std::min<ledger::Work>(tip.work, INT64_MAX)))}});
}

Answer NodeApp::api_search_rate(const Request&, std::string_view) {
    const ledger::SearchRate rate = bc_.search_rate();
    // Tries are capped like the work in api_tip(), so a very large count cannot turn negative.
    return json_answer(json::Object{
        {"searches", json::Integer(static_cast<std::int64_t>(rate.searches))},
        {"seconds", rate.seconds},
        {"tries", json::Integer(
                      static_cast<std::int64_t>(std::min<std::uint64_t>(rate.tries, INT64_MAX)))}});
}

Answer NodeApp::api_blocks(const Request&, std::string_view from) {
    // The 18-digit limit keeps stoull() from throwing, which run() would answer with a 500 where a
    // 400 is due.
    if (from.empty() || from.size() > 18 ||
        from.find_first_not_of("0123456789") != std::string_view::npos) {
        return json_error(400, "Block index must be a whole number");
    }
    Answer a;
    a.content_type = kJsonType;
    a.body = bc_.blocks_text(std::stoull(std::string(from)), kPageBlocks, kPageBytes);
    a.body += '\n';
    return a;
}

Answer NodeApp::api_locate(const json::Value& body) {
    const json::Value* locator = body.find("locator");
    // The length is checked before any lookup, which bounds the work one request can cause.
    if (locator == nullptr || !locator->is_array() ||
        locator->as_array().size() > kMaxLocatorEntries) {
        return json_error(400, "A locator is a list of at most " +
                                   std::to_string(kMaxLocatorEntries) + " block hashes");
    }
    // The first hash found on this chain wins, so a locator listed from the tip backwards yields
    // its newest shared block. Entries are checked as they are reached: a wrong type after a match
    // goes unnoticed.
    for (const json::Value& hash : locator->as_array()) {
        if (!hash.is_string()) {
            return json_error(400, "A locator is a list of block hashes");
        }
        if (auto at = bc_.find_block(hash.as_string())) {
            return json_answer(json::Object{
                {"hash", hash}, {"index", json::Integer(static_cast<std::int64_t>(*at))}});
        }
    }
    return json_error(404, "No block of the locator is on this chain");
}

Answer NodeApp::api_history(const Request& request, std::string_view address) {
    if (!crypto::is_utf8(address)) {
        return json_error(400, "Address is not valid UTF-8");
    }
    std::size_t limit = kHistoryPageEntries;
    // An absent limit means a full page. "limit=" is present but empty and is refused, as are 0
    // and 1001.
    if (auto text = query_value(request.query, "limit")) {
        auto n = whole_number(*text);
        if (!n || *n == 0 || *n > kHistoryPageEntries) {
            return json_error(400, "limit must be a whole number from 1 to " +
                                       std::to_string(kHistoryPageEntries));
        }
        limit = static_cast<std::size_t>(*n);
    }
    std::optional<ledger::HistoryCursor> after;
    if (auto text = query_value(request.query, "after")) {
        // "120:3" splits into 120 and 3. Without a colon position stays nullopt and the cursor is
        // refused; since the query is not decoded, "120%3A3" is refused too. The UINT32_MAX test
        // keeps the cast below from cutting off high bits.
        const std::size_t colon = text->find(':');
        auto height = whole_number(text->substr(0, colon));
        auto position = colon == std::string_view::npos ? std::nullopt
                                                         : whole_number(text->substr(colon + 1));
        if (!height || !position || *position > UINT32_MAX) {
            return json_error(400, "after must be a cursor such as 120:3");
        }
        after = ledger::HistoryCursor{*height, static_cast<std::uint32_t>(*position)};
    }
    ledger::HistoryPage page = bc_.history(std::string(address), after, limit);
    json::Array entries;
    std::size_t bytes = 0;
    // Starts as the ledger's own continuation, null on the last page, and is replaced if the byte
    // bound ends this page sooner.
    std::optional<ledger::HistoryCursor> next = page.next;
    for (ledger::HistoryEntry& e : page.entries) {
        const std::string cursor = cursor_text(e.height, e.position);
        json::Value entry = json::Object{{"block", std::move(e.block)},
                                         {"cursor", cursor},
                                         {"time", std::move(e.time)},
                                         {"tx", std::move(e.tx)}};
        // The entry is added before the bound is tested, so a single oversized entry still goes
        // out and paging moves on. With entries of 400000 bytes the sums are 400000, 800000 and
        // 1200000; the third passes 1048576 and closes the page.
        bytes += json::to_text(entry, json::Style::Compact).size();
        entries.push_back(std::move(entry));
        if (bytes >= kHistoryPageBytes) {
            // The answer stays bounded: the next page starts after this entry.
            next = ledger::HistoryCursor{e.height, e.position};
            break;
        }
    }
    return json_answer(json::Object{
        {"address", json::Value(std::string(address))},
        {"entries", std::move(entries)},
        {"next", next ? json::Value(cursor_text(next->first, next->second)) : json::Value()}});
}

Answer NodeApp::api_add_peer(const json::Value& body) {
    const json::Value* url = body.find("url");
    if (url != nullptr) {
        if (!url->is_string()) {
            return json_error(400, "Peer URL must be a text");
        }
        // The catch-up is told just about peers that are new to the list, so posting a known URL
        // again does not set off another look.
        if (add_peer(url->as_string())) {
            // A new peer may hold blocks this node lacks, and payments.
            catch_up_->peer_added(url->as_string());
        }
    }
    // "ok" means the request was handled: a missing url, a known peer and a full list are answered
    // this way too.
    return json_answer(status_ok());
}

std::optional<std::string> NodeApp::read_page(std::string_view name) const {
    // pages_dir comes first, so a page placed there takes precedence over an installed one of the
    // same name.
    std::vector<std::filesystem::path> folders{config_.pages_dir};
    folders.insert(folders.end(), config_.more_pages_dirs.begin(), config_.more_pages_dirs.end());
    const auto file = paths::find_shared_file(name, folders);
    return file ? read_page_file(*file) : std::nullopt;
}

Answer NodeApp::home(const Request&, std::string_view) {
    auto text = read_page("index.html");
    // The home page falls back to a built-in text with status 200, while a missing wallet page is
    // answered 404.
    return html_answer(200, text ? std::move(*text) : std::string(kHomeFallback));
}

Answer NodeApp::wallet_page(const Request&, std::string_view) {
    auto text = read_page("wallet.html");
    if (!text) {
        return html_answer(404, std::string(kWalletMissing));
    }
    return html_answer(200, std::move(*text));
}

Answer NodeApp::block_explorer(const Request&, std::string_view) {
    // Every block is shown, so every block is read, once, from the view of
    // "/api/chain" taken now: no copy of the chain is held, and a
    // reorganisation meanwhile makes the page start again on the new chain.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ledger::ChainSnapshot snapshot = bc_.chain_snapshot();
        // Stream and writer are new in each attempt, so no blocks from a view that broke off get
        // into the next page.
        json::ArrayStream stream;
        bool cut = false;
        try {
            ExplorerWriter writer;
            std::size_t at = 0;
            while (at < snapshot.size()) {
                // A piece may end in the middle of a block. The stream lives across pieces and
                // hands over whole elements, so one block at a time is parsed and written.
                const std::string_view piece = snapshot.read(at, 256 * 1024);
                if (piece.empty()) {
                    // An empty read before the end means this view of the chain can no longer be
                    // had; the next attempt takes a fresh one.
                    cut = true;
                    break;
                }
                at += piece.size();
                stream.feed(piece, [&](std::string_view text) {
                    writer.add(json::parse(text));
                    return true;
                });
            }
            if (cut) {
                continue;
            }
            return html_answer(200, writer.finish());
        } catch (const ExplorerError& e) {
            // Failures of the page writer get an HTML error page and no second attempt. Other
            // exceptions pass up to run(), which answers with its JSON 500.
            return html_answer(500, explorer_error_page(e.what()));
        }
    }
    // Reached after three views in a row broke off; 503 tells the browser that trying again may
    // work.
    return html_answer(503, explorer_error_page("the chain changed while the page was built"));
}

}  // namespace vrax::node
