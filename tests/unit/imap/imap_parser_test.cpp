// Response parser: captured Dovecot output and hand-written edge forms, fed whole, split at every
// byte boundary and one byte at a time; malformed and oversized input; typed readers.
#include "app/net/imap/imap_data.h"
#include "app/net/imap/imap_error.h"
#include "app/net/imap/imap_parser.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vostel::imap;

namespace {

// Turns a value into text so that the tables can hold plain strings. A literal gets "{}" before
// its opening quote; without that mark, a literal and a quoted string with the same bytes would
// compare equal.
std::string dump(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Nil:
        return "NIL";
    case Value::Kind::Atom:
        return v.text.toStdString();
    case Value::Kind::String: {
        std::string out = v.literal ? "{}\"" : "\"";
        for (char c : v.text) {
            // Where char is signed, the byte 0xC3 would be negative and print as ffffffc3 instead
            // of c3.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20 || u >= 0x7f) {
                // An escape such as \x0d takes four characters and the terminator, so eight bytes
                // are enough.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out += c;
            }
        }
        return out + '"';
    }
    // Nested lists recurse, so the parentheses in the output mirror the depth of the parsed tree.
    case Value::Kind::List: {
        std::string out = "(";
        for (size_t i = 0; i < v.list.size(); ++i)
            out += (i ? " " : "") + dump(v.list[i]);
        return out + ')';
    }
    }
    return "?";
}

// Status responses print as tag, status, optional code and text, with " | " before the text. Data
// responses print their values alone, so the two kinds cannot be mixed up in a comparison.
std::string dump(const Response& r) {
    // Indexed by the numeric value of Status below, so the entries must stay in the order of its
    // enumerators.
    static const char* statuses[] = {"", "OK", "NO", "BAD", "BYE", "PREAUTH"};
    std::string out;
    switch (r.type) {
    case Response::Type::Continuation:
        // A continuation has neither tag nor status to print, so it leaves here. With no text it
        // gives "+ ", the same for "+" and "+ " on the wire.
        return "+ " + r.text.toStdString();
    case Response::Type::Tagged:
        out = r.tag.toStdString();
        break;
    case Response::Type::Untagged:
        out = "*";
        break;
    }
    if (r.status == Response::Status::None) {
        for (const Value& v : r.data)
            out += ' ' + dump(v);
        return out;
    }
    out += ' ';
    out += statuses[static_cast<int>(r.status)];
    if (!r.code.isEmpty()) {
        out += " [" + r.code.toStdString();
        for (const Value& v : r.codeData)
            out += ' ' + dump(v);
        out += ']';
    }
    // The separator is printed even when the text is empty, which is why "V3 OK" is expected as
    // "V3 OK | ".
    return out + " | " + r.text.toStdString();
}

// Feeds the input in pieces and collects what comes out. The cuts are offsets from the start of
// the input, not piece lengths, and must ascend within its size: cuts 3 and 5 on eight bytes feed
// 0 to 3, 3 to 5 and 5 to 8. Without cuts, the feed after the loop hands over everything at once.
std::vector<std::string> parseInChunks(const QByteArray& input, const std::vector<qsizetype>& cuts,
                                       ParserLimits limits = {}) {
    ResponseParser p(limits);
    std::vector<std::string> out;
    qsizetype from = 0;
    // Runs after each piece and not only at the end, so the parser is also asked for a response
    // while it holds half of one and has to keep its place.
    auto drainAll = [&]() {
        while (auto r = p.next())
            out.push_back(dump(*r));
    };
    for (qsizetype cut : cuts) {
        p.feed(QByteArrayView(input.constData() + from, cut - from));
        drainAll();
        from = cut;
    }
    p.feed(QByteArrayView(input.constData() + from, input.size() - from));
    drainAll();
    return out;
}

std::vector<std::string> parseWhole(const QByteArray& input) {
    return parseInChunks(input, {});
}

// The expected strings are in the form that dump() writes, one for each response in the input.
struct Case {
    const char* name;
    QByteArray input;
    std::vector<std::string> expected;
};

// The table is built on the first call and then shared, so the reference stays valid for the whole
// run.
const std::vector<Case>& cases() {
    // Literal lengths count raw bytes, line breaks included: "Two\r\nlines )" is 3 + 2 + 7 = 12.
    // When changing such a text, change its number too, or the parser takes the wrong bytes. Some
    // entries guard against reading too much: if the {3} in the unclosed quote of the OK text
    // counted as a literal, it would swallow the start of the next response.
    static const std::vector<Case> table = {
        {"greeting with capability code",
         "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot (Debian) ready.\r\n",
         {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] | Dovecot (Debian) ready."}},
        {"tagged OK with code",
         "V7 OK [READ-WRITE] Select completed (0.003 + 0.000 secs).\r\n",
         {"V7 OK [READ-WRITE] | Select completed (0.003 + 0.000 secs)."}},
        {"tagged NO and BAD",
         "V1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\nV2 BAD Error in IMAP command\r\n",
         {"V1 NO [AUTHENTICATIONFAILED] | Authentication failed.", "V2 BAD | Error in IMAP command"}},
        {"status without text", "V3 OK\r\n* BYE\r\n", {"V3 OK | ", "* BYE | "}},
        {"select data",
         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
         "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n"
         "* 10 EXISTS\r\n* 10 RECENT\r\n* OK [UIDVALIDITY 1797592733] UIDs valid\r\n* OK [UIDNEXT 11] "
         "Predicted\r\n",
         {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
          "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] | Flags permitted.",
          "* 10 EXISTS", "* 10 RECENT", "* OK [UIDVALIDITY 1797592733] | UIDs valid",
          "* OK [UIDNEXT 11] | Predicted"}},
        {"list entries",
         "* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n* LIST (\\Noselect \\HasChildren) NIL "
         "\"[Gmail]\"\r\n"
         "* LIST () \"/\" {9}\r\nIn\"bo\\x/y\r\n",
         {"* LIST (\\HasNoChildren \\Trash) \"/\" Trash", "* LIST (\\Noselect \\HasChildren) NIL \"[Gmail]\"",
          "* LIST () \"/\" {}\"In\\\"bo\\\\x/y\""}},
        {"atom with brackets keeps its section",
         "* LIST () \"/\" [Gmail]/Sent\r\n",
         {"* LIST () \"/\" [Gmail]/Sent"}},
        {"quoted escapes and non-ASCII bytes",
         "* 1 FETCH (X \"a\\\\b\\\"c\" Y \"Gr\xc3\xbc\xc3\x9f\" Z \"\")\r\n",
         {"* 1 FETCH (X \"a\\\\b\\\"c\" Y \"Gr\\xc3\\xbc\\xc3\\x9f\" Z \"\")"}},
        {"literal of zero bytes and literal with line breaks and parentheses",
         "* 2 FETCH (BODY[] {0}\r\n BODY[TEXT] {7}\r\n(a)\r\n)\"  UID 4)\r\n",
         {"* 2 FETCH (BODY[] {}\"\" BODY[TEXT] {}\"(a)\\x0d\\x0a)\\\"\" UID 4)"}},
        {"literal inside an envelope",
         "* 3 FETCH (ENVELOPE (\"Mon, 1 Jan 2024 00:00:00 +0000\" {12}\r\nTwo\r\nlines ) ((NIL NIL \"a\" "
         "\"b.c\")) "
         "NIL NIL NIL NIL NIL NIL {4}\r\n<id>))\r\n",
         {"* 3 FETCH (ENVELOPE (\"Mon, 1 Jan 2024 00:00:00 +0000\" {}\"Two\\x0d\\x0alines )\" ((NIL NIL "
          "\"a\" \"b.c\")) "
          "NIL NIL NIL NIL NIL NIL {}\"<id>\"))"}},
        {"NIL everywhere",
         "* 4 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) FLAGS ())\r\n",
         {"* 4 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) FLAGS ())"}},
        {"section names with origins",
         "* 5 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] {3}\r\nx\r\n BODY[1.2]<0> "
         "\"part\")\r\n",
         {"* 5 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] {}\"x\\x0d\\x0a\" BODY[1.2]<0> "
          "\"part\")"}},
        {"continuations",
         "+ Ready for literal data\r\n+\r\n+ \r\n",
         {"+ Ready for literal data", "+ ", "+ "}},
        {"search results",
         "* SEARCH\r\n* SEARCH 1 2 4 5 9 10\r\n* SEARCH 3 (MODSEQ 77)\r\n",
         {"* SEARCH", "* SEARCH 1 2 4 5 9 10", "* SEARCH 3 (MODSEQ 77)"}},
        {"a literal marker inside a quoted string is text",
         "* OK say \"hi {3}\r\n* 1 EXISTS\r\n",
         {"* OK | say \"hi {3}", "* 1 EXISTS"}},
        {"bare line feeds and empty lines", "* 1 EXISTS\n\r\n\n* 2 EXISTS\n", {"* 1 EXISTS", "* 2 EXISTS"}},
        {"an unreadable response code keeps its name",
         "* OK [UNKNOWN-CTE \"x] Unknown transfer encoding\r\n",
         {"* OK [UNKNOWN-CTE] | Unknown transfer encoding"}},
        {"deeply nested lists",
         "* 6 FETCH (X ((((((((((a)))))))))))\r\n",
         {"* 6 FETCH (X ((((((((((a)))))))))))"}},
        {"LITERAL+ marker", "* 7 FETCH (X {2+}\r\nab)\r\n", {"* 7 FETCH (X {}\"ab\")"}},
    };
    return table;
}

// Opened without text mode, so the line endings arrive as stored; literal lengths count them. A
// file that cannot be opened gives an empty array, and VOSTEL_SOURCE_DIR must be a string literal,
// as it is joined to the path at compile time.
QByteArray readFixture(const char* name) {
    QFile f(QStringLiteral(VOSTEL_SOURCE_DIR "/tests/unit/imap/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

TEST(ImapParser, TableParsesWholeSplitAtEveryBoundaryAndBytewise) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> whole;
        // The variable is declared outside because a declaration inside the macro would end with
        // the macro's own scope.
        ASSERT_NO_THROW(whole = parseWhole(c.input));
        ASSERT_EQ(whole, c.expected);
        // An input of n bytes has n - 1 places to split it into two non-empty pieces, and each
        // gets a new parser. A break inside a literal length, between CR and LF or within an
        // escape is therefore covered without being listed.
        for (qsizetype cut = 1; cut < c.input.size(); ++cut)
            ASSERT_EQ(parseInChunks(c.input, {cut}), c.expected) << "split at " << cut;
        // A cut after each byte but the last makes every feed a single byte.
        std::vector<qsizetype> every;
        for (qsizetype i = 1; i < c.input.size(); ++i)
            every.push_back(i);
        ASSERT_EQ(parseInChunks(c.input, every), c.expected);
    }
}

TEST(ImapParser, DovecotSessionParsesTheSameHoweverItArrives) {
    const QByteArray session = readFixture("dovecot_session.txt");
    // An unreadable fixture comes back empty; stopping here shows that cause instead of a wrong
    // count below.
    ASSERT_FALSE(session.isEmpty());
    const auto whole = parseWhole(session);
    ASSERT_EQ(whole.size(), 32u); // greeting, login, LIST (7), SELECT (8), FETCH (11), SEARCH (2), LOGOUT (2)
    // The pieces are compared with the result for the whole input, so these loops check that
    // arrival makes no difference, while the contents are checked by the reader tests.
    for (qsizetype cut = 1; cut < session.size(); ++cut)
        ASSERT_EQ(parseInChunks(session, {cut}), whole) << "split at " << cut;
    std::vector<qsizetype> every;
    for (qsizetype i = 1; i < session.size(); ++i)
        every.push_back(i);
    EXPECT_EQ(parseInChunks(session, every), whole);
}

TEST(ImapParser, MalformedAndOversizedInputIsAProtocolError) {
    // Small limits let a few bytes reach each cap: {17} passes the literal cap of 16, 80 letters
    // pass the response cap of 64, and five open parentheses pass the depth of 4.
    ParserLimits small;
    small.maxLiteral = 16;
    small.maxResponse = 64;
    small.maxDepth = 4;
    // The entry {17} has no literal data after it: the announced length alone must fail, before
    // anything is stored. The unfinished line likewise must fail without its end, or a sender that
    // leaves out the line break could make the buffer grow without limit.
    const struct {
        const char* name;
        QByteArray input;
    } bad[] = {
        {"unterminated quoted string", "* 1 FETCH (X \"abc)\r\n"},
        {"list not closed", "* 1 FETCH (X (a b)\r\n"},
        {"closing parenthesis without list", "* 1 FETCH X)\r\n"},
        {"tagged response without status", "V1 FETCH done\r\n"},
        {"no space after tag", "V1\r\n"},
        {"literal over the cap", "* 1 FETCH (X {17}\r\n"},
        {"literal length with too many digits", "* 1 FETCH (X {12345678901}\r\n"},
        {"response over the cap", "* 1 FETCH (X \"" + QByteArray(80, 'a') + "\")\r\n"},
        {"line over the cap before its end arrives", "* OK " + QByteArray(80, 'a')},
        {"nesting over the cap", "* 1 FETCH (((((a)))))\r\n"},
        {"unclosed section bracket", "* 1 FETCH (BODY[TEXT {3}\r\nabc)\r\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        ResponseParser p(small);
        p.feed(b.input);
        try {
            // Drains until something is thrown; an empty result ends the loop and leads to the
            // failure below.
            while (p.next()) {
            }
            FAIL() << "no error";
        } catch (const ImapError& e) {
            EXPECT_EQ(e.kind(), ImapError::Kind::Protocol);
        }
        // Once broken, the stream stays broken: nothing after the fault is trusted.
        p.feed("* 1 EXISTS\r\n");
        EXPECT_THROW(p.next(), ImapError);
    }
}

TEST(ImapParser, AnErrorKeepsItsReasonAndWhereTheResponseBegan) {
    // Two good responses (one compacted away, one with a literal) before the broken one: the
    // offset counts every byte of the stream, not of the parser's buffer.
    const QByteArray good = "* OK hello\r\n* 1 FETCH (BODY[] {3}\r\nabc)\r\n";
    ResponseParser p;
    p.feed(good);
    ASSERT_TRUE(p.next());
    ASSERT_TRUE(p.next());
    // The quote is still open when the line ends, so the parenthesis counts as part of the string
    // and the error is about the quote, not the list.
    p.feed("* 2 FETCH (X \"secret-bytes)\r\n");
    try {
        while (p.next()) {
        }
        FAIL() << "no error";
    } catch (const ImapError& e) {
        // The good responses take 12 and 29 bytes, so the offset is 41: the start of the third
        // response, not the place of the open quote inside it.
        EXPECT_EQ(e.offset(), good.size());
        EXPECT_EQ(e.reason(), QByteArray("IMAP response has an unterminated quoted string"));
        // The reason names the kind of fault but must not repeat the input, which can hold message
        // content.
        EXPECT_FALSE(QByteArray(e.what()).contains("secret-bytes"));
        // A failure raised on top of it keeps both.
        const ImapError wrapped(ImapError::Kind::Protocol, "The IMAP server sent malformed data", e);
        EXPECT_EQ(wrapped.offset(), e.offset());
        EXPECT_EQ(wrapped.reason(), e.reason());
    }
}

// The cap is inclusive: 16 bytes pass here, while the table above has 17 refused under the same
// limit.
TEST(ImapParser, LiteralOfTheCapSizeIsAccepted) {
    ParserLimits limits;
    limits.maxLiteral = 16;
    ResponseParser p(limits);
    p.feed("* 1 FETCH (BODY[] {16}\r\n0123456789abcdef)\r\n");
    auto r = p.next();
    ASSERT_TRUE(r);
    // The values are the number, FETCH and the list, hence index 2; inside the list, BODY[] comes
    // first and its data second.
    EXPECT_EQ(r->data[2].list[1].text, "0123456789abcdef");
}

TEST(ImapParser, ResponsesComeOutOneAtATimeAndPartialDataWaits) {
    ResponseParser p;
    // One feed holds a full response and the start of another, whose literal announces five bytes
    // but has only two so far.
    p.feed("* 1 EXISTS\r\n* 2 FETCH (BODY[] {5}\r\nab");
    auto first = p.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(dump(*first), "* 1 EXISTS");
    // An empty result means that more input is needed, which is not an error.
    EXPECT_FALSE(p.next());
    // This completes the literal and closes the list, but a CR without its LF does not end the
    // response yet.
    p.feed("cde)\r");
    EXPECT_FALSE(p.next());
    p.feed("\n");
    auto second = p.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(dump(*second), "* 2 FETCH (BODY[] {}\"abcde\")");
    // Bytes of responses already handed out no longer count as buffered.
    EXPECT_EQ(p.buffered(), 0);
}

// ---- Typed readers --------------------------------------------------------------------------

namespace {

// Returns the complete responses only. An unfinished one at the end is dropped without a sign,
// which is why callers check the count; malformed input throws from here.
std::vector<Response> responsesOf(const QByteArray& bytes) {
    ResponseParser p;
    p.feed(bytes);
    std::vector<Response> out;
    while (auto r = p.next())
        out.push_back(std::move(*r));
    return out;
}

// The count check cannot be fatal in a function that returns a value, so at() is used: with no
// response it throws instead of reading past the end.
FetchedMessage fetchOf(const QByteArray& line) {
    auto rs = responsesOf(line);
    EXPECT_EQ(rs.size(), 1u);
    return readFetch(rs.at(0));
}

} // namespace

TEST(ImapReaders, DovecotFetchResponses) {
    std::vector<FetchedMessage> fetched;
    for (const Response& r : responsesOf(readFixture("dovecot_session.txt")))
        if (r.data.size() > 1 && r.data[1].isAtom("FETCH"))
            fetched.push_back(readFetch(r));
    // Fatal, because the checks below use fixed positions up to 9.
    ASSERT_EQ(fetched.size(), 10u);

    const FetchedMessage& first = fetched[0];
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(first.uid, 1);
    EXPECT_TRUE(first.hasFlag("\\seen"));
    EXPECT_FALSE(first.hasFlag("\\Flagged"));
    EXPECT_EQ(first.size, 445);
    ASSERT_TRUE(first.envelope);
    EXPECT_EQ(first.envelope->subject, "Welcome to your sandbox mailbox");
    EXPECT_EQ(first.envelope->date, "Sun, 13 Dec 2026 11:18:47 -0000");
    ASSERT_EQ(first.envelope->from.size(), 1);
    EXPECT_EQ(first.envelope->from[0].name, "Bob Example");
    EXPECT_EQ(first.envelope->from[0].email(), "bob@vostel.test");
    EXPECT_EQ(first.envelope->messageId, "<welcome-1@vostel.test>");
    EXPECT_TRUE(first.envelope->cc.isEmpty());
    ASSERT_TRUE(first.body);
    EXPECT_EQ(first.body->mediaType(), "text/plain");
    EXPECT_EQ(first.body->parameter("CHARSET"), QByteArray("utf-8"));
    EXPECT_EQ(first.body->size, 124);
    EXPECT_EQ(first.body->lines, 7);
    EXPECT_EQ(first.body->section, "");
    EXPECT_FALSE(first.body->hasAttachment());
    const FetchedSection* headers = first.section("HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO)");
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->data, QByteArray("Message-ID: <welcome-1@vostel.test>\r\n\r\n"));
    // Section names are compared without regard to letter case or extra spaces; this one has two
    // spaces after "fields".
    EXPECT_TRUE(first.section("header.fields  (message-id references in-reply-to)"));

    const FetchedMessage& third = fetched[2];
    EXPECT_EQ(third.envelope->inReplyTo, "<lunch-2@vostel.test>");

    const FetchedMessage& report = fetched[4];
    ASSERT_TRUE(report.body);
    EXPECT_EQ(report.body->mediaType(), "multipart/mixed");
    ASSERT_EQ(report.body->children.size(), 4u);
    EXPECT_TRUE(report.body->hasAttachment());
    // Section numbers start at 1 and children at 0, so the child at index 1 is section "2".
    const BodyPart& pdf = report.body->children[1];
    EXPECT_EQ(pdf.section, "2");
    EXPECT_EQ(pdf.encoding, "base64");
    EXPECT_EQ(pdf.disposition, "attachment");
    EXPECT_EQ(pdf.dispositionParameter("filename"), QByteArray("report-q1.pdf"));
    EXPECT_EQ(pdf.dispositionParameter("size"), QByteArray("591"));
    // The value is handed on as sent, still with its character set prefix and percent escapes.
    EXPECT_EQ(report.body->children[2].dispositionParameter("filename*"),
              QByteArray("utf-8''%C3%9Cbersicht%20M%C3%A4rz%202024.pdf"));
    EXPECT_EQ(report.body->parameter("boundary"), QByteArray("=_att_mixed_31c4"));
    EXPECT_EQ(report.body->find(QStringLiteral("4"))->mediaType(), "image/png");

    const FetchedMessage& forwarded = fetched[8];
    const BodyPart& rfc822 = forwarded.body->children.at(0);
    EXPECT_EQ(rfc822.mediaType(), "message/rfc822");
    EXPECT_EQ(rfc822.section, "1");
    ASSERT_TRUE(rfc822.messageEnvelope);
    EXPECT_EQ(rfc822.messageEnvelope->subject, "Keys for the office");
    ASSERT_TRUE(rfc822.messageBody);
    EXPECT_EQ(rfc822.messageBody->section, "1.1");
    EXPECT_EQ(rfc822.lines, 15);
    EXPECT_EQ(rfc822.disposition, "attachment");
    // The enclosed message's body hangs on messageBody, one level below part "1", and find() must
    // reach it there. Comparing addresses shows that it returns the node in the tree and not a
    // copy.
    EXPECT_EQ(forwarded.body->find(QStringLiteral("1.1")), rfc822.messageBody.get());

    const FetchedMessage& offsite = fetched[9];
    ASSERT_EQ(offsite.envelope->replyTo.size(), 2);
    EXPECT_EQ(offsite.envelope->replyTo[1].email(), "carol@vostel.test");
    EXPECT_TRUE(offsite.envelope->replyTo[1].name.isEmpty());
}

TEST(ImapReaders, NestedMultipartWithExtensionData) {
    // The structure nests as mixed (1 alternative (1.1 plain, 1.2 related (1.2.1 html, 1.2.2
    // gif)), 2 octet-stream). The html part ends with extra fields, ext1 and a list, which the
    // reader has to skip without losing its place among the parts that follow.
    const FetchedMessage m =
        fetchOf("* 3 FETCH (UID 44 BODYSTRUCTURE ("
                "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)"
                "((\"text\" \"html\" NIL \"<id@x>\" \"desc\" \"quoted-printable\" 20 2 \"md5sum\" "
                "(\"inline\" NIL) (\"en\" \"de\") \"loc\" ext1 (ext2 3))"
                "(\"image\" \"gif\" (\"name\" \"a.gif\") NIL NIL \"base64\" 30 NIL (\"ATTACHMENT\" "
                "(\"FILENAME\" \"a.gif\" \"size\" \"21\")) \"fr\" NIL)"
                " \"related\" (\"type\" \"text/html\") NIL NIL)"
                " \"alternative\" NIL NIL (\"en\") \"where\")"
                "(\"application\" \"octet-stream\" NIL NIL NIL \"base64\" NIL)"
                " \"mixed\" (\"boundary\" \"b1\") (\"inline\" (\"x\" \"y\")) \"en\" NIL))\r\n");
    ASSERT_TRUE(m.body);
    const BodyPart& root = *m.body;
    EXPECT_EQ(root.mediaType(), "multipart/mixed");
    EXPECT_EQ(root.disposition, "inline");
    // Parameter names match in either case: the server sent "x".
    EXPECT_EQ(root.dispositionParameter("X"), QByteArray("y"));
    EXPECT_EQ(root.languages, QList<QByteArray>{"en"});
    ASSERT_EQ(root.children.size(), 2u);
    const BodyPart& alternative = root.children[0];
    EXPECT_EQ(alternative.section, "1");
    EXPECT_EQ(alternative.subtype, "alternative");
    EXPECT_EQ(alternative.location, "where");
    ASSERT_EQ(alternative.children.size(), 2u);
    EXPECT_EQ(alternative.children[0].mediaType(), "text/plain");
    // The server sent "7BIT". Encodings, media types and dispositions come out in lower case, so
    // callers can compare them directly.
    EXPECT_EQ(alternative.children[0].encoding, "7bit");
    EXPECT_EQ(alternative.children[0].section, "1.1");
    const BodyPart& related = alternative.children[1];
    EXPECT_EQ(related.section, "1.2");
    const BodyPart& html = related.children[0];
    EXPECT_EQ(html.section, "1.2.1");
    EXPECT_EQ(html.id, "<id@x>");
    EXPECT_EQ(html.description, "desc");
    EXPECT_EQ(html.md5, "md5sum");
    EXPECT_EQ(html.disposition, "inline");
    // A language may arrive as a list, as here, or as a single string like "fr" on the image; both
    // end up as a list.
    EXPECT_EQ(html.languages, (QList<QByteArray>{"en", "de"}));
    EXPECT_EQ(html.location, "loc");
    const BodyPart& gif = related.children[1];
    EXPECT_EQ(gif.section, "1.2.2");
    EXPECT_EQ(gif.disposition, "attachment");
    EXPECT_EQ(gif.dispositionParameter("filename"), QByteArray("a.gif"));
    EXPECT_EQ(gif.languages, QList<QByteArray>{"fr"});
    const BodyPart& octets = root.children[1];
    EXPECT_EQ(octets.section, "2");
    // A NIL size stays unset, so an unknown size cannot be taken for an empty part.
    EXPECT_FALSE(octets.size.has_value());
    // The root itself is marked inline, so the answer has to come from the parts below it, where
    // the image two levels down is an attachment.
    EXPECT_TRUE(root.hasAttachment());
    EXPECT_FALSE(alternative.children[0].hasAttachment());
    EXPECT_EQ(root.find(QStringLiteral("1.2.2")), &gif);
    // An unknown section gives a null pointer, so callers must check before they use the result.
    EXPECT_EQ(root.find(QStringLiteral("3")), nullptr);
}

TEST(ImapReaders, EnvelopeWithLiteralsAndNils) {
    // The subject is a literal of four bytes: A, CR, LF and B. The From list holds a group: an
    // address with a mailbox but no host opens it, and one of four NILs closes it.
    const FetchedMessage m = fetchOf("* 1 FETCH (UID 5 ENVELOPE (NIL {4}\r\nA\r\nB ((NIL NIL "
                                     "\"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
                                     "NIL NIL ((\"=?utf-8?q?J=C3=BCrgen?=\" NIL \"j\" \"x.de\")) NIL NIL NIL "
                                     "NIL) RFC822.SIZE 0 FLAGS ())\r\n");
    ASSERT_TRUE(m.envelope);
    EXPECT_TRUE(m.envelope->date.isEmpty());
    EXPECT_EQ(m.envelope->subject, "A\r\nB");
    ASSERT_EQ(m.envelope->from.size(), 2);
    // Group markers stay in the list, which is why its size is 2, but without a host they have no
    // address to give.
    EXPECT_TRUE(m.envelope->from[0].email().isEmpty()); // group marker
    // A NIL sender stays empty and is not filled in from the From list.
    EXPECT_TRUE(m.envelope->sender.isEmpty());
    // The reader leaves encoded words as they are, so a caller that displays the name still has to
    // decode them.
    EXPECT_EQ(m.envelope->to.at(0).name, "=?utf-8?q?J=C3=BCrgen?=");
    EXPECT_TRUE(m.envelope->messageId.isEmpty());
    EXPECT_EQ(m.size, 0);
    // Flags that were sent as an empty list differ from flags that were not sent, so both the
    // presence and the emptiness are checked.
    EXPECT_TRUE(m.flags && m.flags->isEmpty());
}

TEST(ImapReaders, RejectsWrongShapes) {
    // These lines are well-formed for the parser, and the count check below proves it, so the
    // error has to come from readFetch(). Message numbers and UIDs start at 1, hence the two cases
    // with 0; other cases lack a value, lack fields or have the wrong kind of value.
    const QByteArray bad[] = {
        "* 1 FETCH (UID abc)\r\n",
        "* 1 FETCH (UID 0)\r\n",
        "* 0 FETCH (UID 1)\r\n",
        "* 1 FETCH (UID)\r\n",
        "* 1 FETCH (ENVELOPE (NIL NIL))\r\n",
        "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\"))\r\n",
        "* 1 FETCH (FLAGS \\Seen)\r\n",
        "* 1 FETCH (BODY[1]<x> NIL)\r\n",
    };
    for (const QByteArray& b : bad) {
        SCOPED_TRACE(b.toStdString());
        const auto rs = responsesOf(b);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_THROW(readFetch(rs[0]), ImapError);
    }
}

TEST(ImapReaders, ListEntriesDecodeNamesAndSplitAtTheDelimiter) {
    const auto rs = responsesOf("* LIST (\\HasNoChildren \\Sent) \"/\" \"Work/Sent\"\r\n"
                                "* LIST (\\NoSelect) \".\" \"&AMQ-rger.Entw&APw-rfe\"\r\n"
                                "* LIST () NIL Flat\r\n"
                                "* LIST () \"/\" inbox\r\n"
                                "* LIST () \"/\" {4}\r\nA\"/B\r\n");
    ASSERT_EQ(rs.size(), 5u);
    const ListedMailbox sent = readListEntry(rs[0]);
    EXPECT_EQ(sent.path, "Work/Sent");
    EXPECT_EQ(sent.name, "Sent");
    // Flags match in either case; the server sent "\\Sent".
    EXPECT_TRUE(sent.hasFlag("\\sent"));
    const ListedMailbox german = readListEntry(rs[1]);
    EXPECT_EQ(german.path, QString::fromUtf8("\xc3\x84rger.Entw\xc3\xbcrfe"));
    EXPECT_EQ(german.name, QString::fromUtf8("Entw\xc3\xbcrfe"));
    EXPECT_EQ(german.delimiter, '.');
    EXPECT_TRUE(german.hasFlag("\\Noselect"));
    const ListedMailbox flat = readListEntry(rs[2]);
    EXPECT_FALSE(flat.delimiter.has_value());
    // With a NIL delimiter there is no hierarchy, so the name is the whole path.
    EXPECT_EQ(flat.name, "Flat");
    // IMAP treats INBOX as the same mailbox in whatever case it is written, so the reader settles
    // on one spelling.
    EXPECT_EQ(readListEntry(rs[3]).path, "INBOX");
    const ListedMailbox literal = readListEntry(rs[4]);
    EXPECT_EQ(literal.path, "A\"/B");
    // The quote is an ordinary character of the name; the split happens at the slash alone.
    EXPECT_EQ(literal.name, "B");
}

TEST(ImapReaders, SearchResults) {
    const auto rs = responsesOf("* SEARCH\r\n* SEARCH 4 2 99\r\n* SEARCH 7 (MODSEQ 3)\r\n* SEARCH x\r\n");
    // A bare SEARCH is a valid answer meaning no matches, not an error.
    EXPECT_TRUE(readSearch(rs[0]).isEmpty());
    EXPECT_EQ(readSearch(rs[1]), (QList<qint64>{4, 2, 99}));
    // The MODSEQ list after the numbers is skipped, so its 3 must not show up as a result.
    EXPECT_EQ(readSearch(rs[2]), QList<qint64>{7});
    EXPECT_THROW(readSearch(rs[3]), ImapError);
}

TEST(ImapReaders, SortResultsAndEsearchCounts) {
    const auto rs = responsesOf("* SORT 9 2 40\r\n* SORT\r\n* SORT 3 0\r\n* ESEARCH (TAG \"V5\") COUNT 32\r\n"
                                "* ESEARCH (TAG \"V6\") UID MIN 4 COUNT 7\r\n* ESEARCH (TAG \"V7\")\r\n"
                                "* ESEARCH COUNT x\r\n");
    EXPECT_EQ(readSort(rs[0]), (QList<qint64>{9, 2, 40})); // the server's order is kept
    EXPECT_TRUE(readSort(rs[1]).isEmpty());
    // A 0 is not a valid message number, and it makes the whole result fail instead of being left
    // out.
    EXPECT_THROW(readSort(rs[2]), ImapError);
    EXPECT_EQ(readEsearchCount(rs[3]), 32);
    // COUNT is found by its name and not by its position: UID and "MIN 4" stand before it here.
    EXPECT_EQ(readEsearchCount(rs[4]), 7);
    EXPECT_EQ(readEsearchCount(rs[5]), 0); // no match: COUNT may be left out
    EXPECT_THROW(readEsearchCount(rs[6]), ImapError);
    // A reader given another kind of response throws; an empty list would look like a search
    // without matches.
    EXPECT_THROW(readSort(rs[3]), ImapError);
}

TEST(ImapReaders, InternalDates) {
    // The offset is taken away to reach UTC: 02:44:25 -0700 becomes 09:44:25, and 23:00 +0130
    // becomes 21:30. A one-digit day may have a space before it or not, and a date that does not
    // exist, such as 31 February, is refused and not moved into March.
    const struct {
        const char* text;
        std::optional<QDateTime> instant;
    } table[] = {
        {"17-Jul-1996 02:44:25 -0700", QDateTime(QDate(1996, 7, 17), QTime(9, 44, 25), Qt::UTC)},
        {" 7-Jan-2025 23:00:00 +0130", QDateTime(QDate(2025, 1, 7), QTime(21, 30), Qt::UTC)},
        {"7-jan-2025 23:00:00 +0000", QDateTime(QDate(2025, 1, 7), QTime(23, 0), Qt::UTC)},
        {"31-Feb-2025 10:00:00 +0000", std::nullopt},
        {"17-Jul-1996 02:44:25", std::nullopt},
        {"17-Jux-1996 02:44:25 -0700", std::nullopt},
        {"17-Jul-1996 02:44:25 -07x0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto parsed = parseInternalDate(row.text);
        // Fatal, so that the comparison below reads the expected instant only when the table has
        // one.
        ASSERT_EQ(parsed.has_value(), row.instant.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toUTC(), *row.instant);
        }
    }
}
