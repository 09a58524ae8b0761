/*
 * Checks the SMTP text handling on byte strings alone, with no connection. On the receiving side,
 * bytes are fed to a parser and complete replies are pulled out until none is left. On the sending
 * side, the tests compare the exact bytes built for message data and for the PLAIN login, and
 * check which addresses and domains may go into a command line.
 */
#include "app/net/smtp/smtp_wire.h"

#include <gtest/gtest.h>

using namespace vostel::smtp;

namespace {

// Drains the parser until next() has no complete reply to give. A ReplyFormatError passes straight
// through, which the malformed cases rely on.
std::vector<Reply> parseAll(ReplyParser& p) {
    std::vector<Reply> out;
    while (auto r = p.next())
        out.push_back(*r);
    return out;
}

} // namespace

TEST(ReplyParser, SingleAndMultiLineReplies) {
    struct Case {
        QByteArray input;
        int code;
        QList<QByteArray> lines;
    };
    // A bare code such as "220" still yields one line, an empty one, so the list of lines isn't
    // empty.
    const Case cases[] = {
        {"250 OK\r\n", 250, {"OK"}},
        {"220\r\n", 220, {""}},
        {"250-mail.vostel.test\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n",
         250,
         {"mail.vostel.test", "PIPELINING", "AUTH PLAIN"}},
        {"550 5.1.1 unknown\n", 550, {"5.1.1 unknown"}}, // bare LF tolerated
    };
    for (const auto& c : cases) {
        ReplyParser p;
        p.feed(c.input);
        auto replies = parseAll(p);
        ASSERT_EQ(replies.size(), 1u) << c.input.constData();
        EXPECT_EQ(replies[0].code, c.code);
        EXPECT_EQ(replies[0].lines, c.lines);
        EXPECT_FALSE(p.hasPendingBytes());
    }
}

TEST(ReplyParser, WaitsForTheLastLineAcrossFeeds) {
    ReplyParser p;
    // The cuts fall inside a reply code ("25" + "0") and inside the text ("th" + "ird"), so the
    // parser has to hold partial lines between feeds.
    p.feed("250-first\r\n25");
    EXPECT_FALSE(p.next());
    p.feed("0-second\r\n250 th");
    EXPECT_FALSE(p.next());
    // This feed completes the first reply and also brings a whole second one; each next() must
    // hand out just one of them.
    p.feed("ird\r\n354 go ahead\r\n");
    auto a = p.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->lines.size(), 3);
    auto b = p.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, 354);
    EXPECT_TRUE(b->intermediate());
    EXPECT_FALSE(p.next());
}

TEST(ReplyParser, RefusesMalformedReplies) {
    // Covers bad codes, a bad separator and length. The last input never ends its line, so it must
    // be refused by its buffered length; waiting for more would let the buffer grow without bound.
    const QByteArray cases[] = {
        "hello\r\n",
        "25\r\n",
        "099 too low\r\n",
        "650 too high\r\n",
        "250xOK\r\n",
        "250-a\r\n251 b\r\n", // codes differ inside one reply
        "\r\n",
        QByteArray("250 ") + QByteArray(ReplyParser::maxLineLength, 'x') + "\r\n",
        QByteArray(ReplyParser::maxLineLength + 1, '2'), // no line end in sight
    };
    for (const auto& input : cases) {
        ReplyParser p;
        p.feed(input);
        // Feeding happens outside the expectation, so the error has to come from next() and not
        // from feed().
        EXPECT_THROW(parseAll(p), ReplyFormatError) << input.left(40).constData();
    }
}

TEST(ReplyParser, BoundsTheNumberOfLines) {
    ReplyParser p;
    QByteArray many;
    // maxLines continuation lines plus the final one make maxLines + 1, just over the limit.
    for (int i = 0; i < ReplyParser::maxLines; ++i)
        many += "250-x\r\n";
    many += "250 end\r\n";
    p.feed(many);
    EXPECT_THROW(p.next(), ReplyFormatError);
}

TEST(DataPayload, LineEndsDotStuffingAndTerminator) {
    // Line ends become CRLF, a missing last one is added, and a dot at the start of a line is
    // doubled. The body line "." thus becomes "..", and only the terminator is a lone dot. A dot
    // inside a line, as in "a.b", stays single.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"", ".\r\n"},
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"a\rb\r\n", "a\r\nb\r\n.\r\n"},           // bare CR is a line end too
        {"a\n\n\nb\n", "a\r\n\r\n\r\nb\r\n.\r\n"}, // empty lines survive
        {"x\n\n.\n", "x\r\n\r\n..\r\n.\r\n"},      // a lone dot would end the data early
        {"x\n\n.hidden\n..two\n", "x\r\n\r\n..hidden\r\n...two\r\n.\r\n"},
        {"x\n\na.b\n", "x\r\n\r\na.b\r\n.\r\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(dataPayload(in), out) << in.constData();
}

TEST(DataPayload, RemovesBccFieldsFromTheHeaderOnly) {
    // A folded Bcc field goes together with its tab-indented continuation, and "BCC :" matches
    // despite its case and the space. The folded Subject stays whole, and after the blank line
    // nothing is treated as a field.
    const QByteArray message = "From: a@vostel.test\n"
                               "Bcc: hidden@vostel.test,\n"
                               "\tother@vostel.test\n"
                               "To: b@vostel.test\n"
                               "BCC : shout@vostel.test\n"
                               "Subject: Bcc: is not a field here\n"
                               " continued\n"
                               "\n"
                               "Bcc: body text stays\n";
    EXPECT_EQ(dataPayload(message), QByteArray("From: a@vostel.test\r\n"
                                               "To: b@vostel.test\r\n"
                                               "Subject: Bcc: is not a field here\r\n"
                                               " continued\r\n"
                                               "\r\n"
                                               "Bcc: body text stays\r\n"
                                               ".\r\n"));
}

TEST(PlainInitialResponse, EncodesBothIdentitiesAndThePassword) {
    // RFC 4616 example without an authorization identity.
    EXPECT_EQ(plainInitialResponse("", "tim", "tanstaaftanstaaf"),
              QByteArray("AHRpbQB0YW5zdGFhZnRhbnN0YWFm"));
    // The explicit length is needed because the literal contains NUL separators: 13 + 1 + 13 + 1 +
    // 6 = 34, with ä taking two bytes.
    EXPECT_EQ(QByteArray::fromBase64(plainInitialResponse("a@vostel.test", "a@vostel.test", "pä ss")),
              QByteArray("a@vostel.test\0a@vostel.test\0p\xC3\xA4 ss", 34));
    // NUL separates the three parts, so a password containing one would shift them; an empty
    // second argument is refused as well.
    EXPECT_THROW(plainInitialResponse("a", "a", QString("p") + QChar(0) + "w"), std::invalid_argument);
    EXPECT_THROW(plainInitialResponse("a", "", "pw"), std::invalid_argument);
}

TEST(EnvelopeChecks, KeepCommandLinesWhole) {
    // A CR or LF would end the command and start another, and an angle bracket would break the
    // <address> form. Spaces, DEL and the empty string are refused too.
    const std::pair<QString, bool> addresses[] = {
        {"alice@vostel.test", true},
        {"o'neil+tag@vostel.test", true},
        {"", false},
        {"a@b\r\nRCPT TO:<x@y>", false},
        {"a@b\n", false},
        {"a@b>", false},
        {"<a@b", false},
        {"a b@c", false},
        {QString("a@b") + QChar(0x7F), false},
    };
    for (const auto& [address, ok] : addresses)
        EXPECT_EQ(safeEnvelopeAddress(address), ok) << address.toStdString();

    EXPECT_TRUE(safeClientDomain("webmail.vostel.test"));
    EXPECT_FALSE(safeClientDomain(""));
    EXPECT_FALSE(safeClientDomain("a b"));
    EXPECT_FALSE(safeClientDomain("a\r\nQUIT"));
}

TEST(EightBit, DetectsHighBytes) {
    EXPECT_FALSE(hasEightBitBytes("plain ascii\r\n"));
    EXPECT_TRUE(hasEightBitBytes("caf\xC3\xA9"));
}
