// Reading another node's blocks as its answer arrives, one block at a time.
//
// A whole chain can be hundreds of megabytes: it is never held as text, and a
// block is parsed only once its text is complete, within a size bound, and
// not made of a flood of tiny values (json::too_dense). What the caller keeps
// is its own choice, so junk costs no more than one block's memory.
//
// Thread-safety: no shared state; the callback runs on the calling thread.
#pragma once

#include "json/array_stream.h"
#include "json/value.h"
#include "net/http_client.h"
#include "node/node_app.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vrax::node {

struct BlockStreamLimits {
    std::chrono::milliseconds deadline;  // for the whole answer
    std::size_t max_bytes;               // for the whole answer
    // One block: a node takes no larger body at /api/block, so no block of
    // a chain that grew block by block can be larger.
    std::size_t max_block_bytes = kMaxBodyBytes;
};

struct BlockStream {
    net::HttpOutcome http;   // the request's failure, or the answer's status (no body for 200)
    std::size_t blocks = 0;  // blocks handed on
    std::string error;       // a 200 answer that is no array of JSON objects: why
    bool stopped = false;    // the callback asked to stop
    // A 200 answer read to its end as an array of objects, never stopped.
    bool complete() const;
    // One line for a person: the network failure, the status, or the error.
    std::string describe(std::string_view url) const;
};

// Receives each block, parsed, with its position in the answer's array and
// the size of its text; false stops the download.
using BlockFn = std::function<bool(json::Value&& block, std::size_t position, std::size_t bytes)>;

// The blocks of an answer's text, taken piece by piece as it arrives: frames
// the array's elements (json::ArrayStream), parses each one once it is whole,
// and hands it on. Elements larger than max_block_bytes, too dense in values
// (json::too_dense at kMinRecordBytesPerValue), not JSON or not objects end
// the reading with an error. What is handed on is the same however the text
// is cut into pieces. Not synchronised: one reader per answer.
class BlockPageReader {
public:
    BlockPageReader(std::size_t max_block_bytes, BlockFn on_block);

    // Takes the next piece of the text. False once the text cannot be an
    // array of blocks (error() says why) or on_block gave false (stopped());
    // later calls then do nothing and give false.
    bool feed(std::string_view piece);
    // After the last piece: true when the array was closed with nothing but
    // white space after it and every block was taken; else false, with
    // error() saying why unless the reader was stopped.
    bool finish();

    std::size_t blocks() const { return blocks_; }  // blocks handed on
    const std::string& error() const { return error_; }
    bool stopped() const { return stopped_; }

private:
    bool take(std::string_view text);

    json::ArrayStream array_;
    BlockFn on_block_;
    std::size_t blocks_ = 0;
    std::string error_;
    bool stopped_ = false;
};

// GETs base + path and hands on the blocks of a 200 answer as they arrive.
// Never throws except bad_alloc.
BlockStream stream_blocks(const net::BaseUrl& base, std::string_view path,
                          const BlockStreamLimits& limits, const BlockFn& on_block,
                          net::RequestCanceller* canceller = nullptr);

}  // namespace vrax::node
