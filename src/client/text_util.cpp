#include "client/text_util.h"

#include <array>

namespace vrax::client {
namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length in bytes of the Unicode white-space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        return 1;
    }
    static constexpr std::array<std::string_view, 6> kWide = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE3\x80\x80", "\xE2\x80\xAF", "\xE2\x81\x9F"};
    for (auto w : kWide) {
        if (s.starts_with(w)) {
            return w.size();
        }
    }
    // U+2000..U+200A, U+2028, U+2029.
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
        const auto d = static_cast<unsigned char>(s[2]);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9) {
            return 3;
        }
    }
    return 0;
}

// Length in bytes of the Unicode white-space character at the end of s, or 0.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (leading_space(s.substr(s.size() - len)) == len) {
            return len;
        }
    }
    return 0;
}

// Length in bytes of the bidirectional embedding, override or isolate control
// at the start of s (U+202A..U+202E, U+2066..U+2069), or 0. These reorder the
// text around them, so "1abc" could be shown as another address.
std::size_t bidi_control(std::string_view s) {
    if (s.size() < 3 || static_cast<unsigned char>(s[0]) != 0xE2) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        return 3;
    }
    return 0;
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += is_continuation(c) ? 0 : 1;
    }
    return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (chars == n) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

std::string_view trim(std::string_view text) {
    while (auto len = leading_space(text)) {
        text.remove_prefix(len);
    }
    while (auto len = trailing_space(text)) {
        text.remove_suffix(len);
    }
    return text;
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escape(out, c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // C1 controls such as U+009B (CSI) act as escapes on some terminals.
            escape(out, c);
            escape(out, next);
            ++i;
        } else if (const std::size_t n = bidi_control(text.substr(i))) {
            for (std::size_t k = 0; k < n; ++k) {
                escape(out, static_cast<unsigned char>(text[i + k]));
            }
            i += n - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace vrax::client
