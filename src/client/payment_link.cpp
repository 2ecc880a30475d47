/*
 * Reads a payment link into an address and optional amount, label and message, or into the reason
 * for refusing it. The parser works from left to right: length, scheme, address, then the query
 * one parameter at a time, and the first fault ends it, so a refused link never yields a partly
 * filled result. Address and amount go through the same helpers as a typed payment, which keeps
 * both ways of entry to one rule.
 */
#include "client/payment_link.h"

#include "client/payment.h"
#include "client/text_util.h"
#include "crypto/encoding.h"
#include "net/url.h"

#include <array>
#include <utility>

namespace vrax::client {
namespace {

PaymentLinkRefusal refuse(std::string reason) {
    return PaymentLinkRefusal{std::move(reason)};
}

// Strict percent-decoding: "%" must be followed by two hex digits; "+" stays
// "+" (links are URIs, not form data). nullopt on a bad escape.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // i is below the size here, so the subtraction cannot wrap. For "a%4" it gives 3 - 1 = 2,
        // one character short.
        if (text.size() - i < 3) {
            return std::nullopt;  // fewer than two characters after "%"
        }
        const int high = crypto::hex_digit_value(text[i + 1]);
        const int low = crypto::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Yields one byte, not one character: "%C3" is 12 * 16 + 3 = 195. Whether the bytes
        // together form valid text is for the caller to check.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::variant<PaymentLink, PaymentLinkRefusal> parse_payment_link(std::string_view text) {
    // Comes first so that all the work below, and any text quoted in a refusal, is bounded by the
    // limit.
    if (text.size() > MAX_PAYMENT_LINK_BYTES) {
        return refuse("the link is longer than " + std::to_string(MAX_PAYMENT_LINK_BYTES) +
                      " bytes");
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos ||
        !net::equals_ignoring_case(text.substr(0, colon), PAYMENT_LINK_SCHEME)) {
        return refuse("it does not begin with \"vrax:\"");
    }
    std::string_view rest = text.substr(colon + 1);
    const std::size_t question = rest.find('?');
    // Without a "?" the position is npos and substr takes all that is left. The address is used as
    // it stands, neither trimmed nor percent-decoded.
    const std::string_view address = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    PaymentLink link;
    if (address.empty()) {
        return refuse("it names no address");
    }
    if (auto refusal = refuse_non_address(address)) {
        return refuse(*refusal);
    }
    link.address = std::string(address);

    // The parameters the wallet uses, each at most once.
    constexpr std::array<std::string_view, 3> known = {"amount", "label", "message"};
    // Runs parallel to known: seen[k] belongs to known[k].
    std::array<bool, known.size()> seen{};
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (param.empty()) {
            continue;  // "&&" or a trailing "&"
        }
        const std::size_t eq = param.find('=');
        const std::string_view name = param.substr(0, eq);
        // A name without "=" is treated as having an empty value, so a bare "label" sets an empty
        // label, while a bare "amount" is refused further down.
        const std::string_view raw =
            eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
        // Must come before the lookup below, which would otherwise skip such a name as merely
        // unknown.
        if (name.starts_with("req-")) {
            return refuse("it requires \"" + printable(name) +
                          "\", which this wallet does not know");
        }
        // Ends with k equal to known.size() when nothing matches. Names are compared exactly, in
        // their letter case and without decoding, so "Amount" is ignored.
        std::size_t k = 0;
        while (k < known.size() && known[k] != name) {
            ++k;
        }
        if (k == known.size()) {
            continue;  // another wallet's parameter, ignored
        }
        if (seen[k]) {
            return refuse("it gives \"" + std::string(name) + "\" twice");
        }
        seen[k] = true;
        // Decoding waits until the query has been split, so "%26" in a label becomes "&" without
        // ending the parameter.
        std::optional<std::string> value = percent_decode(raw);
        if (!value) {
            return refuse("a bad percent-escape in \"" + std::string(name) + "\"");
        }
        // Checked on the decoded bytes, since escapes can spell out sequences that are not valid
        // UTF-8.
        if (!crypto::is_utf8(*value)) {
            return refuse("\"" + std::string(name) + "\" is not UTF-8 text");
        }
        if (name == "amount") {
            // The Send form's rule: a whole number in base 10, above 0.
            auto amount = parse_amount(*value);
            if (!amount || amount->sign() <= 0) {
                return refuse("the amount \"" + printable(*value) +
                              "\" is not a positive whole number");
            }
            link.amount = *amount;
        } else if (name == "label") {
            link.label = std::move(*value);
        } else {
            link.message = std::move(*value);
        }
    }
    return link;
}

std::string payment_link_for(std::string_view address) {
    return std::string(PAYMENT_LINK_SCHEME) + ":" + std::string(address);
}

}  // namespace vrax::client
