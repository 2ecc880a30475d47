// Payment links opened in the window (from the command line or handed over
// by a second vrax-wallet): the Wallet tab's form is filled and nothing is
// sent; a refused link shows why and fills nothing.
#include "harness.h"

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;

// Opens payment links in a window built on Harness and checks what they do to the Wallet tab's
// form. One node process, started in initTestCase, serves all the tests, while each test builds
// its own Harness, so typed values and recorded prompts do not carry over. A link goes in through
// open_payment_link; the result is read from the two form fields, the prompter's boxes and
// questions, the log and the selected tab. The prompter's answers must be set before the call that
// asks for them.
class PaymentLinkTest : public QObject {
    Q_OBJECT

    vrax::testing::TempDir node_dir_;
    // Declared after node_dir_, so it is destroyed first and the process is gone before its data
    // folder.
    std::unique_ptr<testing::NodeProcess> node_;
    std::string stored_wallet_;
    QString payee_;

    QString current_tab(Harness& h) {
        auto* tabs = h.field<QTabWidget>("tab_view");
        return tabs->tabText(tabs->currentIndex());
    }

private Q_SLOTS:
    void initTestCase() {
        node_ = testing::start_node(node_dir_ / "data");
        stored_wallet_ = stored_wallet_text();
        payee_ = QString::fromStdString(
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key()));
    }
    void cleanupTestCase() { node_.reset(); }

    // With a wallet open, so that a payment could go out at once: the link
    // only fills the form, and the node's mempool stays empty.
    void aLinkFillsTheFormAndSendsNothing() {
        Harness h(node_->url(), {}, stored_wallet_);
        h.prompter.answers = {kPass};
        h.app->load_wallet();
        h.idle();
        // Without an open wallet no payment could be signed, and the empty mempool at the end
        // would prove nothing.
        QVERIFY(!h.app->miner().address().empty());
        QCOMPARE(current_tab(h), QString("Dashboard"));

        // One link covers several rules: the scheme matches in capitals, "007" is read as 7,
        // %C3%A9 are the two UTF-8 bytes of "é", and %0A4 is a line feed followed by the digit 4.
        h.app->open_payment_link(("VRAX:" + payee_ + "?amount=007&label=Caf%C3%A9&message=Table%0A4")
                                     .toStdString());
        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        QCOMPARE(h.text("send_recipient"), payee_);
        QCOMPARE(h.text("send_amount"), QString("7"));
        QCOMPARE(current_tab(h), QString("Wallet"));
        // The line feed is logged as the visible text \x0a, so a message from a link cannot start
        // a log line of its own; the 4 after it is the message's own.
        QVERIFY(logged(h, QString::fromUtf8("🔗 Payment link: ") + payee_ +
                              QString::fromUtf8(", 7 VRAX; label \"Café\"; message "
                                                "\"Table\\x0a4\". Check it, then press Send.")));

        // A later link without an amount leaves no amount behind, once the
        // user agreed to replace the amount the form holds.
        h.prompter.confirm_answers = {true};
        // The recipient is the same as before, but the form still holds 7 and this link has no
        // amount. Clearing that 7 counts as replacing it, hence exactly one question.
        h.app->open_payment_link(("vrax:" + payee_).toStdString());
        QCOMPARE(h.prompter.questions.size(), 1);
        QCOMPARE(h.text("send_recipient"), payee_);
        QCOMPARE(h.text("send_amount"), QString());

        // Gives a payment sent by mistake time to reach the node; read at once, the mempool could
        // be empty merely because the post was still on its way.
        h.settle();
        QTest::qWait(200);
        QCOMPARE(get_json(*node_, "/api/mempool").as_array().size(), std::size_t{0});
        QVERIFY(h.popup("Sending Transaction") == nullptr);
        QVERIFY(h.popup("Transaction Sent") == nullptr);
    }

    // A link never replaces what the user typed unasked: the question shows
    // the link's whole address and amount, "no" keeps the typed values, "yes"
    // takes the link's. A form that is empty, or holds the link's own values,
    // is filled without a question.
    void aLinkAsksBeforeItReplacesTypedValues_data() {
        QTest::addColumn<QString>("typed_recipient");
        QTest::addColumn<QString>("typed_amount");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("yes");
        // A key pair made for this run, so the address differs from payee_.
        const QString other =
            QString::fromStdString(crypto::address_from_vk(crypto::generate_keypair().second));
        QTest::newRow("another recipient, no") << other << "5" << true << false;
        QTest::newRow("another recipient, yes") << other << "5" << true << true;
        // The recipient is empty here: a typed amount alone is enough to make the link ask.
        QTest::newRow("another amount only, no") << ""
                                                 << "900" << true << false;
        QTest::newRow("empty form") << ""
                                    << "" << false << false;
        // "=" is a marker that the test body swaps for payee_.
        QTest::newRow("the link's own values") << "="
                                               << "12" << false << false;
    }
    void aLinkAsksBeforeItReplacesTypedValues() {
        QFETCH(QString, typed_recipient);
        QFETCH(QString, typed_amount);
        QFETCH(bool, asked);
        QFETCH(bool, yes);
        Harness h(node_->url());
        const QString recipient = typed_recipient == "=" ? payee_ : typed_recipient;
        h.field<QLineEdit>("send_recipient")->setText(recipient);
        h.field<QLineEdit>("send_amount")->setText(typed_amount);
        // Rows that expect no question carry "no", so a question asked by mistake would also leave
        // the form unfilled.
        h.prompter.confirm_answers = {yes};
        h.app->open_payment_link(("vrax:" + payee_ + "?amount=12").toStdString());
        QCOMPARE(h.prompter.questions.size(), asked ? 1 : 0);
        if (asked) {
            const QString question = h.prompter.questions[0];
            // The line break in the searched text marks where the address ends, so a shortened
            // address does not match.
            QVERIFY2(question.contains("Recipient: " + payee_ + "\n"), qPrintable(question));
            QVERIFY2(question.contains("Amount: 12 VRAX"), qPrintable(question));
        }
        // Not asked, or asked and answered "yes", means the link's values; after "no" both fields
        // must be as typed, such as an empty recipient with 900.
        const bool filled = !asked || yes;
        QCOMPARE(h.text("send_recipient"), filled ? payee_ : recipient);
        QCOMPARE(h.text("send_amount"), filled ? QString("12") : typed_amount);
        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
    }

    void aRefusedLinkSaysWhyAndFillsNothing_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("reason");
        const QString a = QString::fromStdString(
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key()));
        QString bad = a;
        // 'y' and 'z' are both Base58 characters, so the changed address still decodes and fails
        // on its checksum, not on its alphabet.
        bad[bad.size() - 1] = bad.back() == 'z' ? 'y' : 'z';
        QTest::newRow("another scheme") << "bitcoin:" + a << "it does not begin with \"vrax:\"";
        QTest::newRow("no address") << "vrax:?amount=5" << "it names no address";
        QTest::newRow("wrong checksum")
            << "vrax:" + bad << "'" + bad + "' is not an address (Base58Check with version byte 0)";
        QTest::newRow("fraction") << "vrax:" + a + "?amount=2.5"
                                  << "the amount \"2.5\" is not a positive whole number";
        QTest::newRow("zero") << "vrax:" + a + "?amount=0"
                              << "the amount \"0\" is not a positive whole number";
        // The address and the amount 5 are fine by themselves; the unknown required parameter
        // alone refuses the whole link.
        QTest::newRow("req- parameter")
            << "vrax:" + a + "?amount=5&req-lightning=x"
            << "it requires \"req-lightning\", which this wallet does not know";
        // The percent sign ends the link, with no hex digits after it.
        QTest::newRow("bad escape") << "vrax:" + a + "?label=100%" << "a bad percent-escape in \"label\"";
    }
    void aRefusedLinkSaysWhyAndFillsNothing() {
        QFETCH(QString, link);
        QFETCH(QString, reason);
        Harness h(node_->url());
        // Values that no link in the table contains, so even a partly filled form shows up below.
        h.field<QLineEdit>("send_recipient")->setText("typed before");
        h.field<QLineEdit>("send_amount")->setText("3");
        h.app->open_payment_link(link.toStdString());
        QCOMPARE(h.prompter.boxes.size(), std::size_t{1});
        QCOMPARE(h.prompter.boxes[0].kind, MessageKind::Error);
        QCOMPARE(h.prompter.boxes[0].title, QString("Error"));
        QCOMPARE(h.prompter.boxes[0].text, "Invalid payment link: " + reason);
        QCOMPARE(h.text("send_recipient"), QString("typed before"));
        QCOMPARE(h.text("send_amount"), QString("3"));
        // An accepted link switches to the Wallet tab; a refused one leaves the tab alone.
        QCOMPARE(current_tab(h), QString("Dashboard"));
    }
};

// The .moc include below has to stay, because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(PaymentLinkTest)
#include "payment_link_test.moc"
