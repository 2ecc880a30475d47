/*
 * Checks the reading of "vrax:" payment links and the writing of a bare one. Parsing yields a
 * variant, either a link with an address and optional amount, label and message, or a refusal with
 * its reason. One table drives both outcomes, and its exact refusal texts are part of what is
 * tested. The addresses in it come from a fixed private key, so that their checksums are real.
 */
#include "client/payment_link.h"

#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vrax::client {
namespace {

// Goes from hex to private key, to public key, to address, the same steps a wallet's own address
// takes.
std::string address_of(const char* key_hex) {
    return crypto::address_from_vk(crypto::PrivateKey::from_hex(key_hex).public_key());
}

const std::string A =
    address_of("00000000000000000000000000000000000000000000000000000000000000a7");

// A with its last character changed: Base58 still, the checksum no longer fits.
std::string bad_checksum() {
    std::string s = A;
    // Picks 'y' when the address already ends in 'z', so the result differs from A in every case.
    s.back() = s.back() == 'z' ? 'y' : 'z';
    return s;
}

TEST(PaymentLink, GoodAndBadLinks) {
    // Both preconditions are settled first: if either failed, the table's verdicts on addresses
    // would mean nothing.
    ASSERT_TRUE(crypto::is_address(A));
    ASSERT_FALSE(crypto::is_address(bad_checksum()));
    // Scheme letters may be in any case, but parameter names may not: "Amount=9" is skipped as
    // unknown, and amount stays 3. Unknown names are ignored unless they begin with "req-", which
    // refuses the link. Values are decoded before they are checked, so "%35" is the amount 5 while
    // "%205" becomes " 5" and is refused untrimmed. A plus sign stays a plus sign. "%ED%A0%80"
    // encodes a surrogate, which UTF-8 does not allow.
    const struct {
        std::string link;
        // Accepted: the amount ("" none), label and message ("<none>" none).
        // Refused: refusal holds the reason.
        const char* amount;
        const char* label;
        const char* message;
        std::string refusal;
    } cases[] = {
        {"vrax:" + A, "", "<none>", "<none>", ""},
        {"VRAX:" + A, "", "<none>", "<none>", ""},
        {"vRaX:" + A + "?amount=5", "5", "<none>", "<none>", ""},
        {"vrax:" + A + "?amount=007", "7", "<none>", "<none>", ""},
        {"vrax:" + A + "?amount=%35", "5", "<none>", "<none>", ""},
        {"vrax:" + A + "?amount=123456789012345678901234567890", "123456789012345678901234567890",
         "<none>", "<none>", ""},
        {"vrax:" + A + "?label=Caf%C3%A9%20Luna&message=Order%20%2342+x", "", "Café Luna",
         "Order #42+x", ""},
        {"vrax:" + A + "?label=&message", "", "", "", ""},
        {"vrax:" + A + "?amount=3&&foo=bar&Amount=9&", "3", "<none>", "<none>", ""},
        {"vrax:" + A + "?label=%E2%80%AEevil%0A", "", "\u202e" "evil\n", "<none>", ""},
        {"vrax:" + A + "?", "", "<none>", "<none>", ""},

        {"bitcoin:" + A, "", "", "", "it does not begin with \"vrax:\""},
        {"vraxx:" + A, "", "", "", "it does not begin with \"vrax:\""},
        {A, "", "", "", "it does not begin with \"vrax:\""},
        {"", "", "", "", "it does not begin with \"vrax:\""},
        {"vrax:", "", "", "", "it names no address"},
        {"vrax:?amount=5", "", "", "", "it names no address"},
        {"vrax://" + A, "", "", "", "'//" + A + "' is not an address (Base58Check with version byte 0)"},
        {"vrax:" + bad_checksum(), "", "", "",
         "'" + bad_checksum() + "' is not an address (Base58Check with version byte 0)"},
        {"vrax:1Someone\x1b[2J", "", "", "",
         "'1Someone\\x1b[2J' is not an address (Base58Check with version byte 0)"},
        {"vrax:" + A + "?amount=0", "", "", "", "the amount \"0\" is not a positive whole number"},
        {"vrax:" + A + "?amount=-3", "", "", "", "the amount \"-3\" is not a positive whole number"},
        {"vrax:" + A + "?amount=2.5", "", "", "", "the amount \"2.5\" is not a positive whole number"},
        {"vrax:" + A + "?amount=1e3", "", "", "", "the amount \"1e3\" is not a positive whole number"},
        {"vrax:" + A + "?amount=", "", "", "", "the amount \"\" is not a positive whole number"},
        {"vrax:" + A + "?amount=%205", "", "", "", "the amount \" 5\" is not a positive whole number"},
        {"vrax:" + A + "?amount=1&amount=1", "", "", "", "it gives \"amount\" twice"},
        {"vrax:" + A + "?label=a&label=b", "", "", "", "it gives \"label\" twice"},
        {"vrax:" + A + "?req-fee=1", "", "", "",
         "it requires \"req-fee\", which this wallet does not know"},
        {"vrax:" + A + "?amount=5&req-", "", "", "",
         "it requires \"req-\", which this wallet does not know"},
        {"vrax:" + A + "?label=50%", "", "", "", "a bad percent-escape in \"label\""},
        {"vrax:" + A + "?message=%4", "", "", "", "a bad percent-escape in \"message\""},
        {"vrax:" + A + "?label=%zz", "", "", "", "a bad percent-escape in \"label\""},
        {"vrax:" + A + "?label=%C3%28", "", "", "", "\"label\" is not UTF-8 text"},
        {"vrax:" + A + "?message=%ED%A0%80", "", "", "", "\"message\" is not UTF-8 text"},
        {"vrax:" + A + "?label=" + std::string(MAX_PAYMENT_LINK_BYTES, 'x'), "", "", "",
         "the link is longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        // Names the failing row; the cut matters for the one link that exceeds 4096 bytes.
        SCOPED_TRACE(c.link.substr(0, 120));
        const auto result = parse_payment_link(c.link);
        // An empty refusal marks a row that must be accepted. Refused rows leave the loop early,
        // as they have no link to compare.
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<PaymentLinkRefusal>(result));
            EXPECT_EQ(std::get<PaymentLinkRefusal>(result).reason, c.refusal);
            continue;
        }
        // The reason is fetched only if the assertion fails, and then the variant does hold a
        // refusal.
        ASSERT_TRUE(std::holds_alternative<PaymentLink>(result))
            << std::get<PaymentLinkRefusal>(result).reason;
        const PaymentLink& link = std::get<PaymentLink>(result);
        EXPECT_EQ(link.address, A);
        // An absent amount compares as "". Leading zeros are gone by now, so "007" gives "7".
        EXPECT_EQ(link.amount ? link.amount->to_string() : "", c.amount);
        // The marker keeps an absent label apart from one that is present but empty, as in
        // "?label=&message".
        EXPECT_EQ(link.label.value_or("<none>"), c.label);
        EXPECT_EQ(link.message.value_or("<none>"), c.message);
    }
}

TEST(PaymentLink, TheLongestLinkIsTakenAndOneByteMoreIsNot) {
    const std::string head = "vrax:" + A + "?label=";
    // The limit counts the whole link, so the label is filled with whatever the scheme, address
    // and parameter name leave over.
    const std::string link = head + std::string(MAX_PAYMENT_LINK_BYTES - head.size(), 'x');
    ASSERT_EQ(link.size(), MAX_PAYMENT_LINK_BYTES);
    EXPECT_TRUE(std::holds_alternative<PaymentLink>(parse_payment_link(link)));
    EXPECT_TRUE(std::holds_alternative<PaymentLinkRefusal>(parse_payment_link(link + "x")));
}

TEST(PaymentLink, LinkForAnAddressReadsBack) {
    const std::string link = payment_link_for(A);
    EXPECT_EQ(link, "vrax:" + A);
    // If the written link were refused, std::get would throw and fail the test.
    EXPECT_EQ(std::get<PaymentLink>(parse_payment_link(link)).address, A);
}

}  // namespace
}  // namespace vrax::client
