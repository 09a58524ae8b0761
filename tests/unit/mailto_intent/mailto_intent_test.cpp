/*
 * Checks how a mailto link becomes the fields of a new message, which links are refused, and how
 * the accepted fields reach a draft. A link is parsed as a whole: one bad address, escape or
 * header refuses all of it, and parse then returns no value. The table compares links with the
 * fields they give through fieldsOf. Two further tests cover the length limit and the draft made
 * from an accepted link.
 */
#include "app/services/mailto_intent/mailto_intent.h"

#include <gtest/gtest.h>

using vostel::services::MailtoIntent;

namespace {

// The empty initializers let a table row name only the fields it expects to be filled. QString
// treats null and empty as equal in comparisons, so a field that was absent matches the default.
struct Fields {
    QString to{}, cc{}, bcc{}, subject{}, body{};
    bool operator==(const Fields&) const = default;
};

// Keeps refusal apart from emptiness: a refused link gives nullopt, while "mailto:" is accepted
// and gives Fields with every string empty.
std::optional<Fields> fieldsOf(const QString& link) {
    const auto intent = MailtoIntent::parse(link);
    if (!intent)
        return std::nullopt;
    return Fields{intent->to(), intent->cc(), intent->bcc(), intent->subject(), intent->body()};
}

QString addresses(int n) {
    QStringList list;
    for (int i = 0; i < n; ++i)
        list << QString("u%1@example.com").arg(i);
    return list.join(",");
}

} // namespace

TEST(MailtoParse, Table) {
    const QString ann = "ann@example.com";
    struct Case {
        QString link;
        // No value means that the link has to be refused.
        std::optional<Fields> expected;
    };
    // Scheme and header names match in any letter case. Addresses in the path come before those of
    // "to" headers, repeats of "to" add up and duplicates stay. A second subject or body refuses
    // the link. In a header value a plus is turned into a space before the escapes are decoded, so
    // "a+b%2Bc" gives "a b+c"; in the path a plus stays a plus.
    const Case cases[] = {
        {"mailto:", Fields{}},
        {"mailto:?", Fields{}},
        {"mailto:ann@example.com", Fields{.to = ann}},
        {"MailTo:ann@example.com", Fields{.to = ann}},
        {"mailto:a@example.com,b@example.com?to=c@example.com",
         Fields{.to = "a@example.com, b@example.com, c@example.com"}},
        {"mailto:?TO=a@example.com&To=b@example.com&CC=c@example.com&bCc=d@example.com&SUBJECT=Hi&Body=x",
         Fields{.to = "a@example.com, b@example.com",
                .cc = "c@example.com",
                .bcc = "d@example.com",
                .subject = "Hi",
                .body = "x"}},
        {"mailto:ann@example.com?subject=a&subject=b", std::nullopt},
        {"mailto:ann@example.com?body=a&body=b", std::nullopt},
        {"mailto:ann@example.com?reply-to=b@example.com", std::nullopt},
        {"mailto:ann@example.com?=x", std::nullopt},
        {"mailto:ann@example.com?subject=one%0Atwo", std::nullopt},
        {"mailto:ann@example.com?body=one%0D%0Atwo%09three", Fields{.to = ann, .body = "one\r\ntwo\tthree"}},
        {"mailto:ann@example.com?body=a%00b", std::nullopt},
        {"mailto:ann@example.com?subject=" + QString(998, u's'),
         Fields{.to = ann, .subject = QString(998, u's')}},
        {"mailto:ann@example.com?subject=" + QString(999, u's'), std::nullopt},
        {"mailto:?cc=" + addresses(100), Fields{.cc = addresses(100).replace(",", ", ")}},
        {"mailto:?cc=" + addresses(101), std::nullopt},
        {"mailto:?cc=a@example.com,bad,c@example.com", std::nullopt},
        {"mailto:?to=a@example.com,,b@example.com,%20%20,", Fields{.to = "a@example.com, b@example.com"}},
        {"mailto:a@example.com,", Fields{.to = "a@example.com"}},
        {"mailto:?to=%20a@example.com%20", Fields{.to = "a@example.com"}},
        {"mailto:ann@example.com#top", std::nullopt},
        {"mailto:ann@example.com#", std::nullopt},
        {"mailto://ann@example.com", std::nullopt},
        {"http:ann@example.com", std::nullopt},
        {"MAILTOX:ann@example.com", std::nullopt},
        {"ann@example.com", std::nullopt},
        {"mailto:a+tag@example.com?subject=a+b%2Bc", Fields{.to = "a+tag@example.com", .subject = "a b+c"}},
        {"mailto:?to=a+tag@example.com", std::nullopt}, // the plus is a space there
        {"mailto:?to=a%2Btag@example.com", Fields{.to = "a+tag@example.com"}},
        // The address part is percent-decoded before it is checked.
        {"mailto:a%2Bb@c.co", Fields{.to = "a+b@c.co"}},
        {"mailto:a%40example.com", Fields{.to = "a@example.com"}},
        {"mailto:caf%C3%A9@example.com", std::nullopt}, // decoded, and then no address the checks accept
        {"mailto:a%2Cb@example.com", std::nullopt},     // the decoded comma splits: "a" is no address
        {"mailto:a%2C%20b@example.com?to=c@example.com", std::nullopt},
        {"mailto:a@example.com%2Cb@example.com", Fields{.to = "a@example.com, b@example.com"}},
        {"mailto:a%0A@example.com", std::nullopt}, // a decoded line feed is a control
        {"mailto:a%FF@example.com", std::nullopt}, // not UTF-8
        {"mailto:a%4@example.com", std::nullopt},  // a broken escape
        {"mailto:%20a@example.com", Fields{.to = "a@example.com"}},
        {"mailto:?subject=%E2%82%AC%20caf%C3%A9", Fields{.subject = QString::fromUtf8("€ café")}},
        {"mailto:?subject=%FF", std::nullopt}, // not UTF-8
        {"mailto:?subject=%4", std::nullopt},
        {"mailto:?subject=%G1", std::nullopt},
        {"mailto:?subject=two words", std::nullopt}, // a raw space is not a URI character
        {QString::fromUtf8("mailto:?subject=café"), std::nullopt},
        {"mailto:ann@example.com\n", std::nullopt},
        {"mailto:?subject", Fields{}},
        {"mailto:?subject=a=b&&body=", Fields{.subject = "a=b"}},
        {"mailto:?to=a@example.com&to=a@example.com", Fields{.to = "a@example.com, a@example.com"}},
        {"mailto:?to=a@example.com%0A", std::nullopt},
        {"mailto:/ann@example.com", Fields{.to = "/ann@example.com"}}, // "/" is a local-part character
        {"1mailto:ann@example.com", std::nullopt},
        {":ann@example.com", std::nullopt},
        {"", std::nullopt},
    };
    // Some links are thousands of characters long, so only the first 120 are printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(fieldsOf(c.link), c.expected) << c.link.left(120).toStdString();
}

TEST(MailtoParse, LengthLimitCountsTheWholeLink) {
    // The prefix has 28 characters, leaving 16356 for the body. The limit applies to the full
    // link, scheme and address included.
    const QString prefix = "mailto:ann@example.com?body=";
    const QString exact = prefix + QString(16384 - prefix.size(), u'b');
    ASSERT_EQ(exact.size(), 16384);
    ASSERT_TRUE(MailtoIntent::parse(exact));
    EXPECT_EQ(MailtoIntent::parse(exact)->body().size(), 16384 - prefix.size());
    // One character more, 16385 in all, refuses the link; the body is not cut to fit.
    EXPECT_FALSE(MailtoIntent::parse(exact + "b"));
}

TEST(MailtoDraft, CarriesTheFieldsAndNothingElse) {
    const auto intent =
        MailtoIntent::parse("mailto:a@example.com?cc=b@example.com&bcc=c@example.com&subject=S&body=B");
    // Stops the test here if the link was refused, since the next lines dereference the optional.
    ASSERT_TRUE(intent);
    // The account is not part of the link, so the caller supplies its id, and the draft has to
    // hold it unchanged.
    const auto draft = intent->draftFor("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(draft.accountId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(draft.to, "a@example.com");
    EXPECT_EQ(draft.cc, "b@example.com");
    EXPECT_EQ(draft.bcc, "c@example.com");
    EXPECT_EQ(draft.subject, "S");
    EXPECT_EQ(draft.body, "B");
    // A link starts a new message: the draft answers nothing, refers to nothing and has no files.
    EXPECT_FALSE(draft.replyToMessageId);
    EXPECT_TRUE(draft.references.isEmpty());
    EXPECT_TRUE(draft.attachments.isEmpty());
}
