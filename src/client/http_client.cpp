/*
 * Sends GET and POST requests to a node by way of the net layer. Both public calls pass through
 * one helper, which parses the base URL and then hands path, optional body and limits to
 * net::request; having no body is what marks a GET. Nothing is kept between calls, so each one
 * parses its URL afresh.
 */
#include "client/http_client.h"

#include <cctype>

namespace vrax::client {
namespace {

HttpOutcome perform(std::string_view base_url, std::string_view path,
                    std::optional<std::string_view> json_body, const net::Limits& limits,
                    RequestCanceller* canceller) {
    std::string error;
    auto base = net::parse_base_url(base_url, {}, &error);
    // A bad URL is reported in the same outcome type as a network failure, so callers have one
    // result to test and no connection is tried.
    if (!base) {
        HttpOutcome out;
        out.failure = net::Failure::BadUrl;
        out.error = "Invalid node URL '" + std::string(base_url) + "': " + error;
        return out;
    }
    return net::request(*base, path, json_body, limits, canceller);
}

}  // namespace

std::optional<BaseUrl> parse_base_url(std::string_view url, std::string* error) {
    auto base = net::parse_base_url(url, {}, error);
    if (!base) {
        return std::nullopt;
    }
    return BaseUrl{base->scheme_host_port(), base->path};
}

HttpOutcome http_get(std::string_view base_url, std::string_view path, std::chrono::seconds limit,
                     RequestCanceller* canceller, std::size_t max_answer_bytes) {
    return perform(base_url, path, std::nullopt, {limit, max_answer_bytes}, canceller);
}

HttpOutcome http_post_json(std::string_view base_url, std::string_view path,
                           std::string_view json_body, std::chrono::seconds limit,
                           RequestCanceller* canceller) {
    return perform(base_url, path, json_body, {limit, net::kMaxAnswerBytes}, canceller);
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a negative char would be invalid for isalnum and would index kHex
    // out of range. Bytes are escaped singly, so the two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

}  // namespace vrax::client
