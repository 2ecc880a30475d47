/*
 * Follows a payment from the typed form fields to the node's reply. The input check turns two
 * texts into a request or a message for the user, a separate check decides whether the recipient
 * is a real address, and building then signs the transaction that is finally posted. The stages
 * are tested one by one, so several use short recipients such as "1You" that the address check
 * would refuse.
 */
#include "client/payment.h"

#include "json/reader.h"
#include "stub_node.h"

#include <gtest/gtest.h>

#include <variant>

namespace vrax::client {
namespace {

// The order shows where two faults meet: a blank recipient with amount "abc" gets the message
// about missing input, not the one about numbers. Emptiness is judged after trimming, then the
// amount must be a whole number, then above zero, which is why "-0" fails only at the last step.
TEST(SendChecks, RefuseInOrderWithTheirTexts) {
    const struct {
        const char* recipient;
        const char* amount;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"", "5", "Enter recipient and amount"},
        {"   ", "abc", "Enter recipient and amount"},
        {"1You", "", "Enter recipient and amount"},
        {"1You", "2.5", "Amount must be a number"},
        {"1You", "abc", "Amount must be a number"},
        {"1You", "5e2", "Amount must be a number"},
        {"1You", "+", "Amount must be a number"},
        {"1You", "0", "Amount must be positive"},
        {"1You", "-3", "Amount must be positive"},
        {"1You", "-0", "Amount must be positive"},
        {"1You", "007", nullptr},
        {"1You", "+4", nullptr},
        {" 1You ", " 5 ", nullptr},
    };
    for (const auto& c : cases) {
        auto result = check_send_input(c.recipient, c.amount);
        if (c.message != nullptr) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.amount;
            EXPECT_EQ(std::get<std::string>(result), c.message) << c.recipient << "|" << c.amount;
        } else {
            ASSERT_TRUE(std::holds_alternative<SendRequest>(result)) << c.amount;
            // Holds for " 1You " as well, so the request carries the trimmed recipient.
            EXPECT_EQ(std::get<SendRequest>(result).recipient, "1You");
        }
    }
    EXPECT_EQ(std::get<SendRequest>(check_send_input("x", "007")).amount, json::Integer(7));
    // Thirty digits do not fit in 64 bits; the amount has to come through without rounding or
    // overflow.
    EXPECT_EQ(std::get<SendRequest>(check_send_input("x", "123456789012345678901234567890"))
                  .amount.to_string(),
              "123456789012345678901234567890");
}

// The one check every recipient passes before anything is signed or posted,
// in the window's Send form, in vrax-cli send and in payment links.
TEST(RecipientCheck, OnlyAnAddressIsARecipient) {
    const std::string good = "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG";
    std::string changed = good;
    changed.back() = 'H';  // a checksum character: a typo an eye misses
    // Unlike the form check, this one does not trim: a good address with spaces around it is
    // refused. A single changed character, at the end or in the middle, is caught by the checksum,
    // and the characters 0, O and l are not in the Base58 alphabet at all.
    const struct {
        const char* what;
        std::string recipient;
        bool accepted;
    } cases[] = {
        {"a good address", good, true},
        {"another good address", "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4", true},
        {"a typo", "1Friend", false},
        {"the last character cut", good.substr(0, good.size() - 1), false},
        {"a character added", good + "1", false},
        {"a checksum character changed", changed, false},
        {"a character in the middle changed", "1KGYN13Exrsyx7DnsEGMVbD8oUwHta2ZsG", false},
        {"a zero, outside Base58", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2Z0G", false},
        {"a capital O, outside Base58", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZOG", false},
        {"a lowercase l, outside Base58", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZlG", false},
        {"another version byte", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", false},
        {"empty", "", false},
        {"white space", " \t ", false},
        {"an address with white space around it", " " + good + " ", false},
        {"an address in a link", "vrax:" + good, false},
        {"a very long text", std::string(100000, '1'), false},
    };
    for (const auto& c : cases) {
        // An empty optional means accepted; otherwise it holds the text to show.
        const auto refusal = refuse_non_address(c.recipient);
        EXPECT_EQ(!refusal.has_value(), c.accepted) << c.what;
        // Leaves the wording for the 100000-character recipient unchecked; only its refusal is
        // tested.
        if (refusal && c.recipient.size() < 100) {
            EXPECT_EQ(*refusal,
                      "'" + c.recipient + "' is not an address (Base58Check with version byte 0)")
                << c.what;
        }
    }
    // Shown, never interpreted: a recipient that could rewrite a terminal
    // line comes back escaped.
    EXPECT_EQ(*refuse_non_address("1\x1b[2J"),
              "'1\\x1b[2J' is not an address (Base58Check with version byte 0)");
}

TEST(Transaction, IsBuiltInOrderAndSignedBySender) {
    // The key pair is new on each run, so the signature cannot be compared with a fixed text and
    // is verified instead.
    const auto [sk, vk] = crypto::generate_keypair();
    const std::string sender = crypto::address_from_vk(vk);
    const SendRequest request{"1You", json::Integer(7)};
    const json::Value tx = build_transaction(sender, request, 1700000000, sk);
    const auto& members = tx.as_object().members();
    // Stops here on a wrong count, because the loop reads five members by position.
    ASSERT_EQ(members.size(), 5u);
    const char* names[] = {"sender", "recipient", "amount", "timestamp", "signature"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(members[i].first, names[i]);
    }
    EXPECT_EQ(tx.find("amount")->as_integer(), json::Integer(7));
    EXPECT_EQ(tx.find("timestamp")->as_integer(), json::Integer(1700000000));
    // The signed text is sender, recipient, amount and timestamp run together without separators:
    // "1You", "7" and "1700000000" follow the sender. Changing that order or format would
    // invalidate the signature.
    EXPECT_TRUE(crypto::verify_signature(sender, sender + "1You71700000000",
                                         tx.find("signature")->as_string()));
}

TEST(PostTransaction, ReportsAcceptanceRefusalAndNetworkFailure) {
    std::string received;
    std::mutex received_mutex;  // guards received
    test::StubNode node([&](httplib::Server& s) {
        s.Post("/api/transaction", [&](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's side while the test thread reads the same string,
            // so both take the lock.
            std::lock_guard lock(received_mutex);
            received = req.body;
            res.set_content("{\"status\":\"ok\",\"txid\":\"unknown\"}\n", "application/json");
        });
        s.Post("/no/api/transaction", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content("{\"error\":\"Transaction rejected\"}\n", "application/json");
        });
    });
    const json::Value tx =
        json::parse(R"({"sender": "1Me", "recipient": "1YouAreTheRecipientOfThis", "amount": 5})");
    const SendRequest request{"1YouAreTheRecipientOfThis", json::Integer(5)};
    auto ok = post_transaction(node.url(), tx, request);
    EXPECT_TRUE(ok.ok);
    // The message shows the first 20 of the recipient's 25 characters, followed by dots.
    EXPECT_EQ(ok.message, "✅ Sent 5 VRAX to 1YouAreTheRecipientO...");
    {
        std::lock_guard lock(received_mutex);
        // The body must match the parsed text byte for byte, with member order and the spaces
        // after colons and commas kept.
        EXPECT_EQ(received,
                  R"({"sender": "1Me", "recipient": "1YouAreTheRecipientOfThis", "amount": 5})");
    }
    auto refused = post_transaction(node.url() + "/no", tx, request);
    EXPECT_FALSE(refused.ok);
    // The node's reply is quoted whole, including its final newline, rather than picked apart for
    // the error field.
    EXPECT_EQ(refused.message, "Transaction failed: {\"error\":\"Transaction rejected\"}\n");
    auto down = post_transaction(test::unreachable_url(), tx, request);
    EXPECT_FALSE(down.ok);
    // Without any reply the prefix differs, which tells a node that refused from one that could
    // not be reached.
    EXPECT_TRUE(down.message.starts_with("Network error: ")) << down.message;
}

}  // namespace
}  // namespace vrax::client
