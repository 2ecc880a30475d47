#include "json/array_stream.h"

#include "json/reader.h"

#include <algorithm>

namespace vrax::json {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::size_t value_count_bound(std::string_view text) {
    std::size_t count = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{' || c == ',') {
            ++count;
        }
    }
    return count;
}

bool too_dense(std::string_view text, std::size_t min_bytes_per_value) {
    // The allowance keeps small texts (a few deeply nested brackets, say) out
    // of it; they cannot take much memory however they are made.
    return min_bytes_per_value != 0 &&
           value_count_bound(text) > text.size() / min_bytes_per_value + 4096;
}

ArrayStream::ArrayStream(Limits limits) : limits_(limits) {}

bool ArrayStream::fail(std::string why) {
    stopped_ = true;
    error_ = std::move(why);
    return false;
}

bool ArrayStream::oversized() {
    if (element_.size() <= limits_.max_element_bytes) {
        return false;
    }
    fail("element " + std::to_string(elements_) + " is larger than " +
         std::to_string(limits_.max_element_bytes) + " bytes");
    return true;
}

bool ArrayStream::end_element(const ElementFn& on_element) {
    // The byte that closes a container or a string may be the one beyond the
    // bound; the check in feed() no longer sees an element once it is whole.
    if (oversized()) {
        return false;
    }
    if (too_dense(element_, limits_.min_bytes_per_value)) {
        return fail("element " + std::to_string(elements_) + " holds too many values for its size");
    }
    ++elements_;
    state_ = State::after_element;
    const bool go_on = on_element(element_);
    element_.clear();
    if (!go_on) {
        stopped_ = true;
    }
    return go_on;
}

bool ArrayStream::feed(std::string_view piece, const ElementFn& on_element) {
    if (stopped_) {
        return false;
    }
    std::size_t i = 0;
    const std::size_t n = piece.size();
    while (i < n) {
        const char c = piece[i];
        switch (state_) {
            case State::before:
                if (is_space(c)) {
                    ++i;
                    continue;
                }
                if (c != '[') {
                    return fail("not a JSON array");
                }
                state_ = State::first_or_end;
                ++i;
                continue;
            case State::first_or_end:
            case State::element_or_end:
                if (is_space(c)) {
                    ++i;
                    continue;
                }
                if (c == ']' && state_ == State::first_or_end) {
                    state_ = State::after;
                    ++i;
                    continue;
                }
                if (c == ']' || c == ',') {
                    return fail("expected an element at element " + std::to_string(elements_));
                }
                state_ = State::in_element;
                scalar_ = c != '[' && c != '{' && c != '"';
                depth_ = 0;
                in_string_ = false;
                escaped_ = false;
                continue;  // the element's first byte is read below
            case State::in_element: {
                if (scalar_) {
                    if (is_space(c) || c == ',' || c == ']') {
                        if (!end_element(on_element)) {
                            return false;
                        }
                        continue;  // the delimiter is read in after_element
                    }
                    element_ += c;
                    ++i;
                    break;
                }
                if (in_string_) {
                    // Copy the plain run of the string at once.
                    const std::size_t run_end = static_cast<std::size_t>(
                        std::find_if(piece.begin() + static_cast<std::ptrdiff_t>(i), piece.end(),
                                     [](char x) { return x == '"' || x == '\\'; }) -
                        piece.begin());
                    if (escaped_) {
                        element_ += c;
                        escaped_ = false;
                        ++i;
                        break;
                    }
                    if (run_end > i) {
                        element_.append(piece.data() + i, run_end - i);
                        i = run_end;
                        break;
                    }
                    element_ += c;
                    ++i;
                    if (c == '\\') {
                        escaped_ = true;
                    } else {
                        in_string_ = false;
                        if (depth_ == 0 && !end_element(on_element)) {
                            return false;
                        }
                    }
                    break;
                }
                element_ += c;
                ++i;
                if (c == '"') {
                    in_string_ = true;
                } else if (c == '[' || c == '{') {
                    // The array around the element is one level already.
                    if (++depth_ >= kMaxDepth) {
                        return fail("element " + std::to_string(elements_) +
                                    " is nested too deeply");
                    }
                } else if (c == ']' || c == '}') {
                    // Whether the bracket matches is the element's parser's to
                    // say; a container element always starts at depth 1.
                    if (--depth_ == 0 && !end_element(on_element)) {
                        return false;
                    }
                }
                break;
            }
            case State::after_element:
                if (is_space(c)) {
                    ++i;
                    continue;
                }
                if (c == ',') {
                    state_ = State::element_or_end;
                } else if (c == ']') {
                    state_ = State::after;
                } else {
                    return fail("expected ',' or ']' after element " +
                                std::to_string(elements_ - 1));
                }
                ++i;
                continue;
            case State::after:
                if (!is_space(c)) {
                    return fail("text after the array");
                }
                ++i;
                continue;
        }
        // Checked as the element grows too, so that an oversized one is given
        // up as it arrives rather than held whole.
        if (state_ == State::in_element && oversized()) {
            return false;
        }
    }
    return true;
}

bool ArrayStream::finish() {
    if (!error_.empty()) {
        return false;
    }
    if (state_ == State::in_element && scalar_ && !stopped_) {
        // "[1" ends without its bracket; the element itself may be whole.
        return fail("the array is not closed");
    }
    if (state_ != State::after) {
        return fail(state_ == State::before ? "empty text" : "the array is not closed");
    }
    return true;
}

}  // namespace vrax::json
