// Payment links: "vrax:ADDRESS?amount=N&label=...&message=...", the form web
// pages and other programs use to ask for a payment (after Bitcoin's BIP 21).
// One parser for the desktop window and vrax-cli. Pure functions; thread-safe.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vrax::client {

// The scheme, matched without regard to letter case.
inline constexpr std::string_view PAYMENT_LINK_SCHEME = "vrax";

// The longest link taken, in bytes. It keeps an amount far inside what the
// Send form's entry holds and the node reads (whole numbers of up to 4300
// digits), and bounds what a running window reads from another process.
inline constexpr std::size_t MAX_PAYMENT_LINK_BYTES = 4096;

// The words in front of every refusal's reason, as the window and vrax-cli
// show it: "Invalid payment link: {reason}".
inline constexpr std::string_view INVALID_PAYMENT_LINK = "Invalid payment link: ";

struct PaymentLink {
    std::string address;                // an address (Base58Check, version byte 0)
    std::optional<json::Integer> amount;  // > 0, when the link names one
    // Percent-decoded UTF-8, exactly as the link gives them: for showing only
    // (escape them with printable() first), never interpreted.
    std::optional<std::string> label;
    std::optional<std::string> message;
};

// Why a link was refused, in a few words that name the part at fault.
struct PaymentLinkRefusal {
    std::string reason;
};

// Reads a payment link. Refused: a link longer than MAX_PAYMENT_LINK_BYTES,
// another scheme, an address that is missing or not an address (the check of
// vrax-cli send), an amount that is not a positive whole number as the Send
// form reads one, a bad percent-escape or text that is not UTF-8 in a value
// the wallet uses, a parameter of the wallet's given twice, and any parameter
// whose name begins with "req-". Other parameters are ignored.
std::variant<PaymentLink, PaymentLinkRefusal> parse_payment_link(std::string_view text);

// "vrax:ADDRESS", the link that asks for a payment to address.
std::string payment_link_for(std::string_view address);

}  // namespace vrax::client
