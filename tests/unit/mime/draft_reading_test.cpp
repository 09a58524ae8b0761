// Reading saved drafts back: a draft of ours round-trips field by field, others' drafts give what
// can be recovered, and nothing that is not a message breaks the reader.
#include "app/net/mime/draft_reading.h"
#include "app/net/mime/mime_build.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace vostel;
using mime::readDraft;

TEST(ReadDraft, OurOwnDraftComesBackFieldByField) {
    const model::MailAccount alice("acc", "alice@vostel.test", "", 0);
    // The semicolon is accepted as a separator but not kept: the addresses come back joined with
    // comma and space.
    model::ComposeDraft draft("acc", {.to = "bob@vostel.test; carol@vostel.test",
                                      .bcc = "dave@vostel.test",
                                      .subject = "Pl\u00E4n \U0001F389",
                                      .body = "Line one\n.\nLast line",
                                      .replyToMessageId = QString("<p@x>"),
                                      .references = {"<a@x>", "<p@x>"}});
    // The content begins with a zero byte, so its length is given; without it the array would end
    // there and be empty.
    draft.attachments = {
        model::MailAttachment("r\u00E9sum\u00E9.pdf", "application/pdf", QByteArray("\0\1\2", 3))};
    // The draft purpose is what keeps Bcc in the rendered message. The last check builds the same
    // draft with the default purpose and finds none.
    const auto built =
        mime::buildMessage(alice, draft, QDateTime::currentDateTime(), mime::BuildPurpose::draft);
    const auto back = readDraft(built.rendered);
    EXPECT_EQ(back.to, "bob@vostel.test, carol@vostel.test");
    EXPECT_EQ(back.bcc, "dave@vostel.test");
    EXPECT_EQ(back.subject, draft.subject);
    EXPECT_EQ(back.body, draft.body);
    EXPECT_EQ(back.inReplyTo, QString("<p@x>"));
    EXPECT_EQ(back.references, draft.references);
    ASSERT_EQ(back.attachments.size(), 1);
    EXPECT_EQ(back.attachments[0].name(), "r\u00E9sum\u00E9.pdf");
    EXPECT_EQ(back.attachments[0].bytes(), QByteArray("\0\1\2", 3));
    // Sent messages never carry the Bcc field.
    EXPECT_TRUE(readDraft(mime::buildMessage(alice, draft).rendered).bcc.isEmpty());
}

TEST(ReadDraft, AnotherProgramsDraftGivesWhatCanBeRecovered) {
    // This file also belongs to the fuzzing corpus, so editing it there changes what this test
    // expects. The path starts at the source directory fixed at compile time.
    QFile seed(QStringLiteral(VOSTEL_SOURCE_DIR "/tests/fuzz/corpus/draft/saved-draft.eml"));
    ASSERT_TRUE(seed.open(QIODevice::ReadOnly));
    const auto back = readDraft(seed.readAll());
    EXPECT_EQ(back.to, "bob@vostel.test, carol@vostel.test") << "display names are dropped";
    EXPECT_EQ(back.subject, "Pl\u00E4n");
    EXPECT_EQ(back.body, "Half \u00E9 written");
    ASSERT_EQ(back.attachments.size(), 1);
    EXPECT_EQ(back.attachments[0].name(), "a.bin") << "a path in the name is dropped";

    // A lone carriage return and a CRLF each become one line feed.
    const auto lone = readDraft("Subject: x\r\nContent-Type: text/plain\r\n\r\na\rb\r\nc");
    EXPECT_EQ(lone.body, "a\nb\nc");
    // The length is explicit because of the leading zero byte. Garbage has to give an empty result
    // and not an exception.
    const auto nothing = readDraft(QByteArray("\0\xff garbage", 10));
    EXPECT_TRUE(nothing.attachments.isEmpty());
    EXPECT_TRUE(nothing.to.isEmpty());
}
