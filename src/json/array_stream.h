// Reading a large JSON array one element at a time.
//
// A chain answer can be hundreds of megabytes, and parsed whole a text of
// tiny values ("[{},{},...]") takes twenty times its size in memory. The
// stream frames the array's elements by following only strings and brackets,
// as the pieces of the text arrive, and hands on each element's text to be
// parsed and judged on its own; what is kept is then the caller's choice.
//
// Not synchronised: one stream per reader.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vrax::json {

// An upper bound on the number of values in a JSON text, found without
// parsing it (brackets, braces and commas outside strings, plus one). Together
// with the text's size it bounds the memory the parsed value will take.
std::size_t value_count_bound(std::string_view text);

// Whether a text holds more values than one per `min_bytes_per_value` bytes
// (with an allowance of a few thousand for short texts): the mark of a text made to take
// far more memory parsed than its size. Real records are not near it.
bool too_dense(std::string_view text, std::size_t min_bytes_per_value);

// Values per byte beyond which a ledger record's text is taken for junk:
// blocks and payments hold one value per 20 bytes or more.
inline constexpr std::size_t kMinRecordBytesPerValue = 8;

class ArrayStream {
public:
    struct Limits {
        std::size_t max_element_bytes = std::numeric_limits<std::size_t>::max();
        // 0: no check; else elements for which too_dense holds are refused.
        std::size_t min_bytes_per_value = 0;
    };
    // Receives each element's text (without the white space around it);
    // false ends the stream.
    using ElementFn = std::function<bool(std::string_view element)>;

    explicit ArrayStream(Limits limits);
    ArrayStream() : ArrayStream(Limits{}) {}

    // Takes the next piece of the text. False once the text cannot be one
    // array within the limits (error() says why) or on_element gave false
    // (error() stays empty); later calls then do nothing and give false.
    bool feed(std::string_view piece, const ElementFn& on_element);

    // After the last piece: true when the array was closed and only white
    // space followed it; else false with error() saying why.
    bool finish();

    const std::string& error() const { return error_; }
    std::size_t elements() const { return elements_; }

private:
    enum class State { before, first_or_end, element_or_end, in_element, after_element, after };

    bool fail(std::string why);
    // Fails (and gives true) once the element read so far exceeds its bound.
    bool oversized();
    bool end_element(const ElementFn& on_element);

    Limits limits_;
    State state_ = State::before;
    std::string element_;  // the element read so far
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool scalar_ = false;  // the element is a number or a word
    std::size_t elements_ = 0;
    bool stopped_ = false;
    std::string error_;
};

}  // namespace vrax::json
