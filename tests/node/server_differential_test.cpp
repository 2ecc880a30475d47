// One table of raw requests, well formed and malformed, and the answers the
// server gives: status, the headers that clients read (Content-Type,
// Content-Length, Allow, Connection), body, and whether the connection goes
// on. The table was recorded from the thread-per-connection server (on
// cpp-httplib) that this one replaced, and checked against both while both
// existed; where the two differ, a row keeps what the old one answered and
// says why this one does not.
#include "node/server.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace vrax::node {
namespace {

// One answer as read off the wire.
struct Reply {
    bool ok = false;         // a whole answer came
    bool continued = false;  // an interim "100 Continue" came first
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // An absent header reads as an empty one, which is why an Expect with an empty allow means
    // that no Allow header came. The name must be given in lower case, as the map stores it.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A blocking client on one raw TCP connection, so that malformed requests go out byte for byte.
// Bytes received beyond the current answer stay in buffer_ for the next read, which lets pipelined
// answers be taken one at a time.
class Wire {
public:
    explicit Wire(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only recorded here, since a fatal gtest assertion cannot be used in a constructor; check
        // asserts it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Five seconds without data make recv fail instead of blocking for good. ended_by_server
        // also relies on this to tell a quiet connection from a closed one.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Wire() { ::close(fd_); }
    // The descriptor is owned, so a copy would close it twice.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool connected() const { return connected_; }

    // Sends everything; a server that closed early may refuse the rest.
    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // send may take only part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }

    // Reads one final answer, passing over interim 100s. An answer to HEAD declares a length but
    // carries no body, so the caller must say which it is: waiting for that body would run into
    // the receive timeout. On any failure the Reply comes back with ok still false.
    Reply read_reply(bool head_request) {
        Reply r;
        for (;;) {
            std::size_t end;
            // The buffer is searched before anything is received, because a pipelined answer may
            // have arrived whole with the one before it.
            while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
                if (!fill()) {
                    return r;
                }
            }
            std::string head = buffer_.substr(0, end);
            // Takes away the head and the 4 bytes of the blank line, so the buffer now begins with
            // the body or the next answer.
            buffer_.erase(0, end + 4);
            // "HTTP/1.1 " is 9 characters and the status 3 more, hence 12. The answers to HTTP/1.0
            // requests pass through here too, so they must also carry an HTTP/1.1 status line.
            if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) {
                return r;
            }
            r.status = std::stoi(head.substr(9, 3));
            if (r.status == 100) {
                // An interim answer has no body, so the loop goes straight on to the next head.
                // Its own headers are dropped.
                r.continued = true;
                continue;
            }
            // Starts at the end of the status line. A head without headers has no line break left
            // in it, and the loop does not run.
            std::size_t at = head.find("\r\n");
            while (at != std::string::npos) {
                std::size_t next = head.find("\r\n", at + 2);
                // A line lies between two breaks. The last one has no break after it, since the
                // head was cut before the blank line, so it runs to the end.
                std::string line = head.substr(
                    at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                // Moved on before the colon test, because the continue below would otherwise look
                // at the same line forever.
                at = next;
                auto colon = line.find(':');
                if (colon == std::string::npos) {
                    continue;
                }
                std::string name = line.substr(0, colon);
                // Header names are case-insensitive, so they are stored in one case. The unsigned
                // char parameter matters: tolower is undefined for negative char values.
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                // For a value that is empty or only spaces the search gives npos, and erasing that
                // many clears it.
                value.erase(0, value.find_first_not_of(' '));
                // When a header is repeated, the last value replaces the earlier ones.
                r.headers[name] = value;
            }
            break;
        }
        // Content-Length is the only framing understood here. Without it the body is taken as
        // empty, and whatever follows stays in the buffer, where ended_by_server or the next read
        // will meet it.
        std::size_t length = 0;
        if (!r.header("content-length").empty()) {
            length = std::stoul(r.header("content-length"));
        }
        if (!head_request) {
            while (buffer_.size() < length) {
                if (!fill()) {
                    return r;
                }
            }
            r.body = buffer_.substr(0, length);
            // Only this answer's bytes go; what follows belongs to the next one.
            buffer_.erase(0, length);
        }
        // Set last, so a body cut short by a close or a timeout never passes as a whole answer.
        r.ok = true;
        return r;
    }

    // True when the server ended the connection (not merely went quiet).
    bool ended_by_server() {
        // Unread bytes mean the server sent more than the answers taken so far, which is not the
        // clean end asked about.
        if (!buffer_.empty()) {
            return false;
        }
        // The byte is consumed, not peeked at, so no answer can be read reliably after this call.
        // On an open, quiet connection it waits out the receive timeout.
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        // 0 is an orderly close, and an error such as a reset also counts as ended. EAGAIN and
        // EWOULDBLOCK are the timeout expiring on a connection that is still open.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    // Appends whatever one recv gives, up to 64 KiB. A close, an error and a timeout all return
    // false alike, as its callers only need to know that no more came.
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// What one answer must look like. The defaults describe the common case: JSON, no Allow header, no
// interim answer, connection kept. Rows fill the fields by position, so changing their order would
// change what existing rows mean.
struct Expect {
    int status;
    std::string body;  // for HEAD: what GET would get (Content-Length tells its size)
    // Covers both the "Connection: close" header and the actual end of the connection. check
    // honours it only on a row's last answer.
    bool closes = false;
    std::string allow = "";
    std::string type = "application/json";
    bool continued = false;  // a "100 Continue" comes before the answer
};

// One row of the table. Only now is compared with the server; before is never read by check, and
// why goes into the failure message.
struct Case {
    std::string name;
    std::string request;
    // Must not be empty, as check looks at the last element without testing for one. Pipelined
    // requests have one entry each.
    std::vector<Expect> now;  // the answers, in order
    // Where the server before this one answered otherwise: its answers (for
    // the record), and why this one does not.
    std::optional<std::vector<Expect>> before = std::nullopt;
    std::string why = "";
};

// Ends with its line break, so more header lines can be appended directly.
const std::string J = "Content-Type: application/json\r\n";
// The final newline in these JSON bodies is part of the answer and counts towards Content-Length:
// this one is 16 bytes.
const std::string kOk = "{\"status\":\"ok\"}\n";
const std::string kBad = "{\"error\":\"Bad request\"}\n";
const std::string kNotFound = "{\"error\":\"Not found\"}\n";
const std::string kNotAllowed = "{\"error\":\"Method not allowed\"}\n";
const std::string kTooLarge = "{\"error\":\"Request body too large\"}\n";
const std::string kNoBody = "{\"error\":\"Missing request body\"}\n";
const std::string kBadLength = "{\"error\":\"Invalid Content-Length\"}\n";
const std::string kBadBody = "{\"error\":\"Could not read the request body\"}\n";
// The type of the HTML pages, whose bodies, unlike the JSON ones, end without a newline.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kForbidden =
    "{\"error\":\"Host not allowed: this node answers requests addressed to it by a name it "
    "was given (vrax-node --allowed-host)\"}\n";
const std::string kRebindingWhy =
    "a page whose name resolves to this machine must not drive its node";
const std::string kFramingWhy =
    "a request that cannot be read leaves the connection where the next one "
    "cannot be found: it ends (the old server read on from there)";

// A 200 with JSON after which the connection carries on. Rows that expect the connection to end
// spell out the Expect instead.
Expect ok(std::string body) {
    return {200, std::move(body)};
}
Expect balance(const std::string& address_json) {
    return {200, "{\"address\":" + address_json + ",\"balance\":0}\n"};
}
// A refusal after which the server ends the connection, as when it cannot tell where the next
// request would begin.
Expect bad(std::string body = kBad, int status = 400) {
    return {status, std::move(body), true};
}
// A refusal that leaves the connection usable: the request was read to its end and only its
// content was turned down.
Expect open_bad(std::string body = kBad, int status = 400) {
    return {status, std::move(body), false};
}

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}
// Adds no length by itself: the row chooses the framing through its headers, which is how lengths
// that are wrong, doubled or absent get tested.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}
// Pass the same body to post, or the declared length will not match what is sent: for "{}" it
// declares 2.
std::string with_length(const std::string& body) {
    return J + "Content-Length: " + std::to_string(body.size()) + "\r\n";
}
// Encodes a body in chunks of piece bytes, the last one perhaps shorter. "{}" in pieces of 1
// becomes two chunks of size 1 and then the closing 0 chunk; an empty body gives the closing chunk
// alone. piece must not be 0, or the loop would never advance.
std::string chunks(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 65536 bytes is announced as 10000.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::vector<Case> cases() {
    // Tests the middle range: too large to accept, yet still read and dropped, so the 413 leaves
    // the connection open.
    const std::string big(5 * 1024 * 1024, ' ');    // over 4 MiB, under 16 MiB
    // Beyond what the server will read at all, so here the 413 comes with a close. The row
    // declaring 16777217 bytes, one more than 16 MiB, gets the same answer without sending any
    // body.
    const std::string huge(17 * 1024 * 1024, ' ');  // over 16 MiB
    const std::string chunked = J + "Transfer-Encoding: chunked\r\n";
    // The braces in the rows follow from the types. In the answers the outer pair is the vector
    // and an inner pair an Expect. The fourth field is an optional around such a vector, so it
    // takes one pair more. Requests containing a NUL need an explicit length (28 in
    // nul_in_target), because a string built from the bare literal would stop at the NUL.
    std::vector<Case> c = {
        // Routes, methods, HEAD and keep-alive.
        {"get", get("/api/peers"), {ok("[]\n")}},
        {"get_without_host", "GET /api/mempool HTTP/1.1\r\n\r\n", {ok("[]\n")}},
        {"http_1_0_closes", "GET /api/mempool HTTP/1.0\r\n\r\n", {{200, "[]\n", true}}},
        {"http_1_0_keep_alive_still_closes",
         "GET /api/mempool HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {{200, "[]\n", true}}},
        {"connection_close", get("/api/peers", "Connection: close\r\n"), {{200, "[]\n", true}}},
        {"connection_close_any_case",
         get("/api/peers", "Connection: Close\r\n"),
         {{200, "[]\n", true}},
         {{ok("[]\n")}},
         "connection options are case-insensitive tokens"},
        {"connection_close_in_a_list",
         get("/api/peers", "Connection: keep-alive, close\r\n"),
         {{200, "[]\n", true}},
         {{ok("[]\n")}},
         "\"close\" anywhere in the list ends the connection"},
        {"pipelined",
         get("/api/peers") + get("/api/mempool") + get("/nowhere"),
         {ok("[]\n"), ok("[]\n"), {404, kNotFound}},
         {{ok("[]\n")}},
         "the old server dropped every request after the first of a read"},
        {"head_of_a_route",
         "HEAD /api/chain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {{405, kNotAllowed, false, "GET"}}},
        {"head_of_nothing", "HEAD /nope HTTP/1.1\r\n\r\n", {{404, kNotFound}}},
        {"put_with_body",
         "PUT /api/chain HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         {{405, kNotAllowed, false, "GET"}}},
        {"options", "OPTIONS /api/mine HTTP/1.1\r\n\r\n", {{405, kNotAllowed, false, "POST"}}},
        {"trace", "TRACE /api/peers HTTP/1.1\r\n\r\n", {{405, kNotAllowed, false, "GET"}}},
        {"pri", "PRI /api/peers HTTP/1.1\r\n\r\n", {{405, kNotAllowed, false, "GET"}}},
        {"patch_with_body",
         "PATCH /api/mine HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         {{405, kNotAllowed, false, "POST"}}},
        {"delete_with_body",
         "DELETE /nope HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         {{404, kNotFound}}},
        {"connect", "CONNECT x:1 HTTP/1.1\r\n\r\n", {{404, kNotFound}}},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", {{404, kNotFound}}},
        {"absolute_form", get("http://x/api/peers"), {{404, kNotFound}}},
        {"dot_segments", get("/api/../api/peers"), {{404, kNotFound}}},
        {"page", get("/"), {{200, "<h1>VRAX Node Running</h1>", false, "", kHtml}}},
        {"missing_page", get("/wallet"), {{404, "<h1>Wallet not found</h1>", false, "", kHtml}}},
        {"upgrade_ignored",
         get("/api/peers", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
         {ok("[]\n")}},
        {"two_hosts",
         "GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n",
         {ok("[]\n")}},
        {"range_ignored",
         get("/api/peers", "Range: bytes=0-1\r\n"),
         {ok("[]\n")},
         {{ok("[]")}},
         "the old server sent part of the body with status 200; a range is now ignored"},
        {"gzip_not_sent",
         get("/api/peers", "Accept-Encoding: gzip\r\n"),
         {ok("[]\n")},
         std::nullopt,
         "the old server compressed what a client accepted in gzip; answers are "
         "sent as they are (compressing a chain per request would cost more than "
         "answering it)"},

        // Whom a server on loopback answers (a page's own name is refused:
        // DNS rebinding).
        {"host_localhost", "GET /api/peers HTTP/1.1\r\nHost: LocalHost:8080\r\n\r\n", {ok("[]\n")}},
        {"host_ipv6_loopback", "GET /api/peers HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {ok("[]\n")}},
        {"host_in_127_8", "GET /api/peers HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", {ok("[]\n")}},
        {"host_of_a_page",
         "GET /api/peers HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         {bad(kForbidden, 403)},
         {{ok("[]\n")}},
         kRebindingWhy},
        {"host_that_looks_local",
         "GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1.evil.example:8080\r\n\r\n",
         {bad(kForbidden, 403)},
         {{ok("[]\n")}},
         kRebindingWhy},
        {"second_host_of_a_page",
         "GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
         {bad(kForbidden, 403)},
         {{ok("[]\n")}},
         kRebindingWhy},
        {"mining_for_a_page",
         "POST /api/mine HTTP/1.1\r\nHost: evil.example:8080\r\n" + with_length("{}") + "\r\n{}",
         {bad(kForbidden, 403)},
         {{open_bad("{\"error\":\"Missing address\"}\n")}},
         kRebindingWhy},

        // Paths and queries.
        {"escapes", get("/api/balance/1%41b"), {balance("\"1Ab\"")}},
        {"escaped_slash", get("/api/balance/a%2Fb"), {{404, kNotFound}}},
        {"escaped_question_mark", get("/api/balance/a%3Fb"), {balance("\"a?b\"")}},
        {"plus_kept", get("/api/balance/a+b"), {balance("\"a+b\"")}},
        {"bad_escape_kept", get("/api/balance/a%zzb"), {balance("\"a%zzb\"")}},
        {"short_escape_kept", get("/api/balance/%41%4"), {balance("\"A%4\"")}},
        {"unicode_escape", get("/api/balance/%u0041"), {balance("\"A\"")}},
        {"escaped_nul", get("/api/balance/%00"), {balance("\"\\u0000\"")}},
        {"escaped_bad_utf8",
         get("/api/balance/%ff"),
         {open_bad("{\"error\":\"Address is not valid UTF-8\"}\n")}},
        {"raw_utf8", get("/api/balance/\xc3\xa9"), {balance("\"\\u00e9\"")}},
        {"raw_bad_utf8",
         get("/api/balance/\xff"),
         {open_bad("{\"error\":\"Address is not valid UTF-8\"}\n")}},
        {"query", get("/api/peers?x=1&y"), {ok("[]\n")}},
        {"query_then_fragment", get("/api/balance/x?y#z"), {balance("\"x\"")}},
        {"fragment_then_query", get("/api/balance/x#z?y"), {balance("\"x\"")}},
        {"fragment", get("/api/peers#frag"), {ok("[]\n")}},

        // Request lines and headers that cannot be read.
        {"unknown_method", "FOO /api/chain HTTP/1.1\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"lower_case_method",
         "get /api/peers HTTP/1.1\r\n\r\n",
         {bad()},
         {{open_bad()}},
         kFramingWhy},
        {"garbage", "garbage\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"bare_line_feeds",
         "GET /api/peers HTTP/1.1\nHost: x\n\n",
         {bad()},
         {{open_bad()}},
         kFramingWhy},
        {"no_version", "GET /api/peers\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"http_2_0", "GET /api/peers HTTP/2.0\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"http_1_2", "GET /api/peers HTTP/1.2\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"empty_lines_first", "\r\n\r\n" + get("/api/peers"), {bad()}, {{open_bad()}}, kFramingWhy},
        {"nul_in_target",
         std::string("GET /api/pe\0ers HTTP/1.1\r\n\r\n", 28),
         {bad()},
         {{open_bad()}},
         kFramingWhy},
        {"tabs_between", "GET\t/api/peers\tHTTP/1.1\r\n\r\n", {bad()}, {{open_bad()}}, kFramingWhy},
        {"two_spaces",
         "GET  /api/peers HTTP/1.1\r\n\r\n",
         {bad()},
         {{ok("[]\n")}},
         "a request line is read to the letter"},
        {"request_line_at_limit",
         "GET /" + std::string(8176, 'a') + " HTTP/1.1\r\n\r\n",
         {{404, kNotFound}}},
        {"request_line_beyond_limit",
         "GET /" + std::string(8177, 'a') + " HTTP/1.1\r\n\r\n",
         {bad("{\"error\":\"Request URI too long\"}\n", 414)},
         {{open_bad("{\"error\":\"Request URI too long\"}\n", 414)}},
         kFramingWhy},
        {"header_line_at_limit",
         get("/api/peers", "X: " + std::string(8187, 'a') + "\r\n"),
         {ok("[]\n")}},
        {"header_line_beyond_limit",
         get("/api/peers", "X: " + std::string(8188, 'a') + "\r\n"),
         {bad()},
         {{open_bad()}},
         kFramingWhy},
        {"many_headers",
         [] {
             // 200 headers, yet under 2 KiB together, so this row tests their number and not their
             // size. The size of a single line is bounded by the rows above: with its line break,
             // the longest accepted request line or header line is 8192 bytes.
             std::string h;
             for (int i = 0; i < 200; ++i) {
                 h += "X-" + std::to_string(i) + ": y\r\n";
             }
             return get("/api/peers", h);
         }(),
         {ok("[]\n")}},
        {"head_beyond_64_kib",
         [] {
             // Each line is about 4 KiB, well within the limit for one line, but the 30 together
             // come to some 120 KB. Only the bound on the whole head can refuse this request.
             std::string h;
             for (int i = 0; i < 30; ++i) {
                 h += "X-" + std::to_string(i) + ": " + std::string(4000, 'y') + "\r\n";
             }
             return get("/api/peers", h);
         }(),
         {bad("{\"error\":\"Request header too large\"}\n", 431)},
         {{ok("[]\n")}},
         "a head is held whole until it ends, so its size is bounded"},
        {"header_without_colon",
         get("/api/peers", "Bogus\r\n"),
         {bad()},
         {{ok("[]\n")}},
         "a header line is read to the letter"},
        {"space_in_header_name",
         get("/api/peers", "X A: a\r\n"),
         {bad()},
         {{ok("[]\n")}},
         "a header line is read to the letter"},
        {"folded_header", get("/api/peers", "X-A: a\r\n b\r\n"), {ok("[]\n")}},

        // Bodies.
        {"post", post("/api/peers/add", with_length("{}"), "{}"), {ok(kOk)}},
        {"post_json_with_charset",
         post("/api/peers/add",
              "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n", "{}"),
         {ok(kOk)}},
        {"post_without_type",
         post("/api/peers/add", "Content-Length: 2\r\n", "{}"),
         {open_bad("{\"error\":\"Content-Type must be application/json\"}\n", 415)}},
        {"post_without_body", post("/api/mine", J, ""), {open_bad(kNoBody)}},
        {"post_length_0", post("/api/mine", J + "Content-Length: 0\r\n", ""), {open_bad(kNoBody)}},
        {"chunked", post("/api/peers/add", chunked, chunks("{}", 1)), {ok(kOk)}},
        {"chunked_empty", post("/api/peers/add", chunked, "0\r\n\r\n"), {open_bad(kNoBody)}},
        {"chunk_extension", post("/api/peers/add", chunked, "2;a=b\r\n{}\r\n0\r\n\r\n"), {ok(kOk)}},
        {"chunked_any_case",
         post("/api/peers/add", J + "Transfer-Encoding: Chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"),
         {ok(kOk)}},
        {"chunk_trailer",
         post("/api/peers/add", chunked, "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n"),
         {ok(kOk)},
         {{bad(kBadBody)}},
         "trailers are part of a chunked body, now read"},
        {"bad_chunk_size",
         post("/api/peers/add", chunked, "zz\r\n{}\r\n0\r\n\r\n"),
         {bad(kBadBody)}},
        {"other_transfer_coding",
         post("/api/peers/add", J + "Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"),
         {bad("{\"error\":\"Unsupported Transfer-Encoding\"}\n")},
         {{open_bad(kNoBody)}},
         "a body in a coding the server does not undo cannot be read, nor can "
         "what follows it"},
        {"length_and_chunked",
         post("/api/peers/add", J + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
              "2\r\n{}\r\n0\r\n\r\n"),
         {bad("{\"error\":\"Invalid Transfer-Encoding\"}\n")},
         {{ok(kOk)}},
         "a request that names two lengths is how requests are smuggled"},
        {"two_lengths",
         post("/api/peers/add", J + "Content-Length: 2\r\nContent-Length: 3\r\n", "{}"),
         {bad(kBadLength)},
         {{ok(kOk)}},
         "a request that names two lengths is how requests are smuggled"},
        {"same_length_twice",
         post("/api/peers/add", J + "Content-Length: 2\r\nContent-Length: 2\r\n", "{}"),
         {ok(kOk)}},
        {"negative_length",
         post("/api/peers/add", J + "Content-Length: -1\r\n", "{}"),
         {bad(kBadLength)}},
        {"signed_length",
         post("/api/peers/add", J + "Content-Length: +2\r\n", "{}"),
         {bad(kBadLength)}},
        {"length_overflows",
         post("/api/peers/add", J + "Content-Length: 99999999999999999999999\r\n", "{}"),
         {bad(kBadLength)}},
        {"empty_length",
         post("/api/peers/add", J + "Content-Length: \r\n", "{}"),
         {bad(kBadLength)},
         {{open_bad(kNoBody)}},
         "an empty length is no length (the old server read none and then the "
         "body as the next request)"},
        {"length_with_spaces",
         post("/api/peers/add", J + "Content-Length:  2 \r\n", "{}"),
         {ok(kOk)}},
        {"get_with_body",
         get("/api/peers", "Content-Length: 4\r\n") + "GET ",
         {{200, "[]\n", true}}},
        {"get_with_chunks",
         get("/api/peers", "Transfer-Encoding: chunked\r\n") + "2\r\nab\r\n0\r\n\r\n",
         {{200, "[]\n", true}}},
        {"options_with_body",
         "OPTIONS /api/peers HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         {{405, kNotAllowed, true, "GET"}}},
        {"head_with_body",
         "HEAD /api/peers HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
         {{405, kNotAllowed, true, "GET"}},
         {{{405, kNotAllowed, false, "GET"}}},
         "the old server said it would close and did not"},
        {"expect_continue",
         post("/api/peers/add", with_length("{}") + "Expect: 100-continue\r\n", "{}"),
         {{200, kOk, false, "", "application/json", true}}},
        {"expect_continue_without_body",
         get("/api/peers", "Expect: 100-continue\r\n"),
         {ok("[]\n")},
         {{{200, "[]\n", false, "", "application/json", true}}},
         "an interim answer only where a body is awaited"},
        {"expect_continue_too_large",
         post("/api/peers/add", J + "Expect: 100-continue\r\nContent-Length: 99999999\r\n", ""),
         {bad(kTooLarge, 413)},
         {{{413, kTooLarge, true, "", "application/json", true}}},
         "no point inviting a body that will not be read"},
        {"declared_beyond_reading",
         post("/api/mine", J + "Content-Length: 16777217\r\n", ""),
         {bad(kTooLarge, 413)}},
        {"too_large_read_and_dropped",
         post("/api/mine", with_length(big), big),
         {open_bad(kTooLarge, 413)}},
        {"too_large_in_chunks",
         post("/api/mine", chunked, chunks(big, 65536)),
         {open_bad(kTooLarge, 413)}},
        {"chunks_beyond_reading",
         post("/api/mine", chunked, chunks(huge, 1 << 20)),
         {bad(kTooLarge, 413)}},
    };
    return c;
}

// Sets only the pages directory and leaves the rest of the configuration at its defaults. Being a
// function, it can be used in the fixture's member initializer.
NodeConfig pages_in(const std::filesystem::path& dir) {
    NodeConfig config;
    config.pages_dir = dir;
    return config;
}

// Gives the table a node with a chain, a peer list and an app, all backed by a temporary
// directory. No wallet page is put there, which is why the missing_page row expects a 404.
class ServerDifferentialTest : public ::testing::Test {
protected:
    // Sends the case on a fresh connection and holds the answers to `want`.
    void check(int port, const Case& c) {
        // All rows run inside one test, so a failure has to name its row.
        SCOPED_TRACE(c.name +
                     (c.why.empty() ? "" : " (differs from the old server: " + c.why + ")"));
        const std::vector<Expect>& want = c.now;
        // A connection per row, so one that is ended or left out of step cannot affect the next
        // row.
        Wire wire(port);
        ASSERT_TRUE(wire.connected());
        // The whole request goes out before any answer is read, even where it asks for "100
        // Continue" first. If the server refuses a huge body early and closes, send just stops.
        wire.send(c.request);
        // Decided once from the start of the row, so a row cannot mix HEAD with other methods.
        const bool head = c.request.rfind("HEAD ", 0) == 0;
        for (const Expect& e : want) {
            Reply r = wire.read_reply(head);
            // A fatal failure leaves check only, so the caller's loop still goes on to the
            // remaining rows.
            ASSERT_TRUE(r.ok) << "no whole answer";
            EXPECT_EQ(r.status, e.status);
            EXPECT_EQ(r.continued, e.continued);
            EXPECT_EQ(r.header("content-type"), e.type);
            // Holds for HEAD as well: the length announced is that of the body the row gives,
            // though none is sent.
            EXPECT_EQ(r.header("content-length"), std::to_string(e.body.size()));
            EXPECT_EQ(r.header("allow"), e.allow);
            if (!head) {
                EXPECT_EQ(r.body, e.body);
            }
            // The addresses are compared to find the last answer. Earlier answers on the
            // connection must not announce a close, or the pipelined requests after them could not
            // be served.
            EXPECT_EQ(r.header("connection") == "close", e.closes && &e == &want.back());
        }
        if (want.back().closes) {
            // The header is only a promise, so the close itself is checked too.
            EXPECT_TRUE(wire.ended_by_server()) << "the connection stays open";
        } else {
            // Still usable, and nothing of the last request is left over.
            wire.send(get("/api/mempool"));
            // Had the server left a body such as "{}" unread, it would take those bytes as the
            // start of this request and refuse it. The probe is a GET even after a HEAD row, so
            // its body is read. It expects an empty mempool, so no row may add a transaction.
            Reply r = wire.read_reply(false);
            EXPECT_TRUE(r.ok && r.status == 200 && r.body == "[]\n")
                << "the connection does not carry a next request: " << r.status << " " << r.body;
        }
    }

    // The order of these members matters: the chain is built from the directory's path, and the
    // app from the chain and the peers. Destruction runs in reverse, so the app goes first and the
    // directory last.
    vrax::testing::TempDir dir_;
    ledger::Blockchain bc_{dir_.path(), 1};
    Peers peers_;
    NodeApp app_{bc_, peers_, pages_in(dir_.path())};
};

TEST_F(ServerDifferentialTest, EveryRequestOfTheTableIsAnsweredAsRecorded) {
    NodeServer server(app_);
    // Port 0 lets the system choose a free one, and start returns the port to connect to. The rows
    // about Host expect the rules for a server on loopback, so the address matters.
    const int port = server.start("127.0.0.1", 0);
    // The table is built once and lives for the whole loop. It holds bodies of several megabytes,
    // so it is better not built per row.
    for (const Case& c : cases()) {
        check(port, c);
    }
    // Shared by all the rows, the node must end as it began. Rows that post "{}" to /api/peers/add
    // are answered with ok but list no peer, and none of the mining requests adds a block.
    EXPECT_EQ(peers_.snapshot().size(), 0u);
    EXPECT_EQ(bc_.chain_length(), 1u);
}

}  // namespace
}  // namespace vrax::node
