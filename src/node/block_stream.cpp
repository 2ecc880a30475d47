/*
 * Feeds the body of a streamed answer through a BlockPageReader and sums up the outcome in a
 * BlockStream. Pieces go from the request's sink to feed, which lets the array stream frame
 * elements; take parses each one and passes it to the callback. A false from the callback or a bad
 * element travels back the same way and stops the request. The reader's error and stopped flag
 * then tell these two causes apart.
 */
#include "node/block_stream.h"

#include "json/reader.h"

#include <optional>
#include <utility>

namespace vrax::node {

// Status 200 alone proves nothing here, since stream_blocks also fills in a 200 answer when the
// reader stopped the exchange.
bool BlockStream::complete() const {
    return http.answer && http.answer->status == 200 && error.empty() && !stopped;
}

std::string BlockStream::describe(std::string_view url) const {
    // Failure::Stopped is left out because its cause lies with the reader: error if a block was
    // bad, otherwise the callback's refusal.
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

BlockPageReader::BlockPageReader(std::size_t max_block_bytes, BlockFn on_block)
    : array_({.max_element_bytes = max_block_bytes,
              .min_bytes_per_value = json::kMinRecordBytesPerValue}),
      on_block_(std::move(on_block)) {}

// blocks_ grows only after the callback accepts, so during the call it is the zero-based position
// of the current block. If the third element is not JSON, the error names block 2 and blocks()
// stays 2.
bool BlockPageReader::take(std::string_view text) {
    std::string why;
    std::optional<json::Value> block = json::try_parse(text, &why);
    if (!block) {
        error_ = "block " + std::to_string(blocks_) + " is not JSON: " + why;
        return false;
    }
    if (!block->is_object()) {
        error_ = "block " + std::to_string(blocks_) + " is not a JSON object";
        return false;
    }
    if (!on_block_(std::move(*block), blocks_, text.size())) {
        stopped_ = true;
        return false;
    }
    ++blocks_;
    return true;
}

bool BlockPageReader::feed(std::string_view piece) {
    if (array_.feed(piece, [this](std::string_view text) { return take(text); })) {
        return true;
    }
    // When take() refused a block or the callback stopped, the stream has no
    // error of its own and the reason is in place already.
    if (error_.empty() && !stopped_) {
        error_ = array_.error();
    }
    return false;
}

bool BlockPageReader::finish() {
    // Keeps the first cause: asking the array stream to finish after a refusal could replace it
    // with a later error.
    if (!error_.empty() || stopped_) {
        return false;
    }
    if (!array_.finish()) {
        error_ = array_.error();
        return false;
    }
    return true;
}

BlockStream stream_blocks(const net::BaseUrl& base, std::string_view path,
                          const BlockStreamLimits& limits, const BlockFn& on_block,
                          net::RequestCanceller* canceller) {
    BlockStream result;
    BlockPageReader reader(limits.max_block_bytes, on_block);
    result.http = net::request_streamed(
        base, path, std::nullopt, {limits.deadline, limits.max_bytes},
        [&](std::string_view piece) { return reader.feed(piece); }, canceller);
    const bool ok_status = result.http.answer && result.http.answer->status == 200;
    // Other statuses keep their body out of the reader, and a failed exchange may have cut the
    // array short. Finishing in those cases would add a misleading array error to the real cause.
    if (ok_status) {
        reader.finish();
    }
    result.blocks = reader.blocks();
    result.error = reader.error();
    result.stopped = reader.stopped();
    if (result.http.failure == net::Failure::Stopped) {
        // Stopped by the reader or the callback: the outcome above says why.
        // The status was 200, or the sink would not have run.
        result.http.answer = net::HttpAnswer{200, {}};
    }
    return result;
}

}  // namespace vrax::node
