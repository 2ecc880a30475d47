#include "node/block_stream.h"

#include "json/array_stream.h"
#include "json/reader.h"

namespace vrax::node {

bool BlockStream::complete() const {
    return http.answer && http.answer->status == 200 && error.empty() && !stopped;
}

std::string BlockStream::describe(std::string_view url) const {
    if (!http.answer && http.failure != net::Failure::Stopped) {
        return net::describe_failure(url, http);
    }
    if (http.answer && http.answer->status != 200) {
        return std::string(url) + " answered with status " + std::to_string(http.answer->status);
    }
    if (!error.empty()) {
        return "bad answer from " + std::string(url) + ": " + error;
    }
    return "the blocks from " + std::string(url) + " were not taken";
}

BlockStream stream_blocks(const net::BaseUrl& base, std::string_view path,
                          const BlockStreamLimits& limits, const BlockFn& on_block,
                          net::RequestCanceller* canceller) {
    BlockStream result;
    json::ArrayStream array({.max_element_bytes = limits.max_block_bytes,
                             .min_bytes_per_value = json::kMinRecordBytesPerValue});
    auto on_element = [&](std::string_view text) {
        std::string why;
        std::optional<json::Value> block = json::try_parse(text, &why);
        if (!block) {
            result.error = "block " + std::to_string(result.blocks) + " is not JSON: " + why;
            return false;
        }
        if (!block->is_object()) {
            result.error = "block " + std::to_string(result.blocks) + " is not a JSON object";
            return false;
        }
        if (!on_block(std::move(*block), result.blocks, text.size())) {
            result.stopped = true;
            return false;
        }
        ++result.blocks;
        return true;
    };
    result.http = net::request_streamed(
        base, path, std::nullopt, {limits.deadline, limits.max_bytes},
        [&](std::string_view piece) {
            if (!array.feed(piece, on_element)) {
                if (result.error.empty() && !result.stopped) {
                    result.error = array.error();
                }
                return false;
            }
            return true;
        },
        canceller);
    const bool ok_status = result.http.answer && result.http.answer->status == 200;
    if (ok_status && result.error.empty() && !result.stopped && !array.finish()) {
        result.error = array.error();
    }
    if (result.http.failure == net::Failure::Stopped) {
        // Stopped by the array or the callback: the outcome above says why.
        // The status was 200, or the sink would not have run.
        result.http.answer = net::HttpAnswer{200, {}};
    }
    return result;
}

}  // namespace vrax::node
