// Header decoding shared by listing, reading and sending: encoded words, dates, address lists.
#include "app/net/mime/header_decoding.h"

#include <gtest/gtest.h>

using namespace vostel::mime;

// Feeds raw header bytes to the decoding functions and compares the results with tables of
// expected values. Free text, dates and address lists each have a table, and the last test splits
// a header block into fields and looks them up by name. Malformed text is expected to come back
// readable and a malformed date to give no value. The functions take their input as arguments and
// the tests share no state, so rows can be added or reordered freely.
TEST(HeaderDecoding, EncodedWordsTable) {
    // Bytes of adjacent encoded words must be joined before the charset is applied, because part
    // of a UTF-8 sequence is no character by itself. C1 controls are replaced after decoding, so
    // =C2=94, valid UTF-8 for U+0094, still becomes U+FFFD, while =93 in an ISO-8859-1 word
    // becomes a curly quote.
    const struct {
        QByteArray raw;
        QString text;
    } table[] = {
        {"plain text", "plain text"},
        {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen_=F0=9F=8D=BA?=",
         QString::fromUtf8("Grüße aus München 🍺")},
        {"=?utf-8?b?0JTQvNC40YLRgNC40Lk=?=", QString::fromUtf8("Дмитрий")},
        {"=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", QString::fromUtf8("Café crème")},
        {"=?iso-8859-2?q?=B9koda?=", QString::fromUtf8("škoda")},
        // Whitespace between adjacent encoded words goes; around plain text it stays.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?= c =?UTF-8?Q?d?=", "ab c d"},
        // A character split across two words comes out whole.
        {"=?UTF-8?B?w6k=?= =?UTF-8?B?4oKs?=", QString::fromUtf8("é€")},
        {"=?UTF-8?B?4g==?= =?UTF-8?B?iqs=?=", QString::fromUtf8("⊫")},
        {"=?UTF-8*en?Q?hi?=", "hi"},
        // Not encoded words: kept as they came.
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=?no-such-charset?Q?abc?=", "=?no-such-charset?Q?abc?="},
        {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        {"=?UTF-8?B?!!!?=", "=?UTF-8?B?!!!?="},
        {"x =?", "x =?"},
        // Raw 8-bit bytes: UTF-8 when valid, else Windows-1252, as for bodies.
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         QString::fromUtf8("Grüße")},
        {"Caf\xe9", QString::fromUtf8("Café")},
        {"\x93Price\x94 \x80 5", u"\u201CPrice\u201D \u20AC 5"_qs},
        // An ISO-8859-1 word is read as Windows-1252 too; C1 controls never come out.
        {"=?ISO-8859-1?Q?=93quoted=94?=", u"\u201Cquoted\u201D"_qs},
        {"a\xc2\x80z", u"a\uFFFDz"_qs},
        {"=?UTF-8?Q?a=C2=94z?=", u"a\uFFFDz"_qs},
        {"undefined \x81 byte", u"undefined \uFFFD byte"_qs},
        {"folded\r\n line", "folded line"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.raw.toStdString());
        EXPECT_EQ(decodeHeaderText(row.raw), row.text);
    }
}

TEST(HeaderDecoding, DatesTable) {
    const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    // Expected times are in UTC, so the offset is subtracted: 10:52 at -0130 is 12:22, and
    // 23:32:54 at -0330 falls on the next day at 03:02:54. A missing zone counts as UTC, missing
    // seconds as 0, the two-digit years 69 and 97 as 1969 and 1997, and second 60 as 59.
    // Impossible days, hours and month names give nullopt, not a corrected date.
    const struct {
        QByteArray raw;
        std::optional<QDateTime> when;
    } table[] = {
        {"Sun, 13 Dec 2026 11:18:47 -0000", utc(2026, 12, 13, 11, 18, 47)},
        {"Tue, 1 Jul 2003 10:52:37 +0200", utc(2003, 7, 1, 8, 52, 37)},
        {"1 Jul 2003 10:52 -0130", utc(2003, 7, 1, 12, 22, 0)},
        {"Thu, 13 Feb 69 23:32:54 -0330", utc(1969, 2, 14, 3, 2, 54)},
        {"Fri, 21 Nov 97 09:55:06 GMT", utc(1997, 11, 21, 9, 55, 6)},
        {"Mon, 5 May 2025 08:00:00 EDT (Eastern Daylight Time)", utc(2025, 5, 5, 12, 0, 0)},
        {"5 May 2025 08:00:00", utc(2025, 5, 5, 8, 0, 0)},
        {"Wed, 31 Dec 2025 23:59:60 +0000", utc(2025, 12, 31, 23, 59, 59)},
        {"", std::nullopt},
        {"not a date", std::nullopt},
        {"31 Feb 2024 10:00:00 +0000", std::nullopt},
        {"1 Jan 2024 25:00:00 +0000", std::nullopt},
        {"1 Foo 2024 10:00:00 +0000", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.raw.toStdString());
        // An empty optional equals only another empty one, so a date made up for bad input fails
        // the row too.
        EXPECT_EQ(parseHeaderDate(row.raw), row.when);
    }
}

TEST(HeaderDecoding, AddressListsTable) {
    // Writes each entry as name|address, so a missing name shows as a leading bar, and an empty
    // list gives an empty string.
    const auto render = [](const QList<MailboxAddress>& list) {
        QStringList out;
        for (const auto& a : list)
            out << a.name + '|' + a.address;
        return out.join(u';');
    };
    // A comma inside quotes does not split an entry, and a trailing comment serves as the name
    // when there is no other. Group names and source routes are dropped, but the members of a
    // group stay in order.
    const struct {
        QByteArray raw;
        QString rendered;
    } table[] = {
        {"ann@example.com", "|ann@example.com"},
        {"Ann Lee <ann@example.com>", "Ann Lee|ann@example.com"},
        {"\"Lee, Ann\" <ann@example.com>, bob@example.com", "Lee, Ann|ann@example.com;|bob@example.com"},
        {"=?UTF-8?Q?J=C3=BCrgen?= <j@x.de>", QString::fromUtf8("Jürgen|j@x.de")},
        {"ann@example.com (Ann Lee)", "Ann Lee|ann@example.com"},
        {"Team: ann@example.com, Bob <bob@example.com>;, carol@example.com",
         "|ann@example.com;Bob|bob@example.com;|carol@example.com"},
        {"undisclosed-recipients:;", ""},
        {"<@route.example:ann@example.com>", "|ann@example.com"},
        {"\"quoted\\\"name\" <q@example.com>", "quoted\"name|q@example.com"},
        // C1 controls in a name or an address never come out as they are.
        {"\x93"
         "Ann\x94 <a\xc2\x85"
         "b@example.com>",
         u"\u201CAnn\u201D|a\uFFFDb@example.com"_qs},
        {"", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.raw.toStdString());
        EXPECT_EQ(render(parseAddressList(row.raw)), row.rendered);
    }
}

TEST(HeaderDecoding, HeaderFieldsUnfoldAndStopAtTheBlankLine) {
    // The block has two continuation lines, a field without a space after its colon, and a line
    // after the blank one that looks like a header.
    const auto fields = parseHeaderFields("Message-ID: <a@b>\r\nReferences: <1@x>\r\n <2@x>\r\n\tfolded\r\n"
                                          "In-Reply-To:<2@x>\r\n\r\nBody: not a header\r\n");
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(headerValue(fields, "message-id"), QByteArray("<a@b>"));
    // Unfolding removes only the line breaks: the space and the tab that began the continuation
    // lines stay in the value.
    EXPECT_EQ(headerValue(fields, "REFERENCES"), QByteArray("<1@x> <2@x>\tfolded"));
    EXPECT_EQ(headerValue(fields, "In-Reply-To"), QByteArray("<2@x>"));
    EXPECT_FALSE(headerValue(fields, "Body"));
}
