/*
 * Checks the writing of header text as UTF-8 Q encoded words, and the folding of whole
 * unstructured header values. Results are compared with exact bytes where they are short; longer
 * ones are split into lines, measured against the length limits and read back through GMime, a
 * decoder independent of the code under test. Text that can stay plain is expected to stay plain.
 */
#include "app/net/mime/q_encoding.h"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <QList>

using namespace vostel::mime;

namespace {

QString decodeWords(const QByteArray& raw) {
    // GMime must be initialised before its first use. The static makes that happen once, on the
    // first call, and the comma expression supplies a value to store.
    static bool ready = (g_mime_init(), true);
    (void)ready;
    char* text = g_mime_utils_header_decode_text(nullptr, raw.constData());
    // The text is copied into a QString before the buffer is freed, because GMime hands ownership
    // of that buffer to the caller.
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// A final line feed would add an empty last element, so callers chop it off first.
QList<QByteArray> lines(const QByteArray& value) {
    return value.split('\n');
}

// Mixes characters of one to four UTF-8 bytes, so that word limits are likely to fall inside one.
const QString longGerman = QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                             "e aus K\xC3\xB6ln \xE2\x80\x93 ")
                               .repeated(12) +
                           QString::fromUtf8("\xF0\x9F\x8E\x89 fertig");

} // namespace

TEST(QEncoding, WhatNeedsEncoding) {
    // Text containing "=?" is encoded even when it is ASCII, or a reader could take it for an
    // encoded word. "=" and "?" apart from each other are harmless.
    const std::pair<QString, bool> cases[] = {
        {"Plain subject", false},
        {"", false},
        {"Price: 5 = five?", false},
        {"looks like =?utf-8?q?x?=", true},
        {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                           "e"),
         true},
        {QString::fromUtf8("\xF0\x9F\x8E\x89"), true},
        {"tab\there", true},
    };
    for (const auto& [text, needs] : cases)
        EXPECT_EQ(headerTextNeedsEncoding(text), needs) << text.toStdString();
}

TEST(QEncoding, EncodesCharactersAsQ) {
    const std::pair<QString, QByteArray> cases[] = {
        {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                           "e"),
         "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
        {"a b", "=?UTF-8?Q?a_b?="},
        {"x=?_", "=?UTF-8?Q?x=3D=3F=5F?="},
        {"", "=?UTF-8?Q?"
             "?="},
        {"(Re): \"hi\"", "=?UTF-8?Q?=28Re=29=3A_=22hi=22?="},
    };
    for (const auto& [text, encoded] : cases) {
        // 9 is the width already taken on the first line, as by "Subject: ".
        EXPECT_EQ(encodeQWords(text, 9), encoded) << text.toStdString();
        EXPECT_EQ(decodeWords(encoded), text);
    }
}

TEST(QEncoding, LongTextSplitsIntoWholeCharacterWordsWithinTheLineLimit) {
    const QByteArray encoded = encodeQWords(longGerman, 9);
    const auto ls = lines(encoded);
    ASSERT_GT(ls.size(), 3);
    for (qsizetype i = 0; i < ls.size(); ++i) {
        const qsizetype width = ls[i].size() + (i == 0 ? 9 : 0);
        EXPECT_LE(width, maxEncodedLineLength) << ls[i].constData();
        // A continuation line must start with a space, or it would be read as a new header.
        EXPECT_TRUE(i == 0 ? ls[i].startsWith("=?UTF-8?Q?") : ls[i].startsWith(" =?UTF-8?Q?"));
        // Each word decodes on its own: no character is split between words.
        const QString word = decodeWords(ls[i].trimmed());
        EXPECT_FALSE(word.contains(QChar::ReplacementCharacter)) << ls[i].constData();
        EXPECT_FALSE(word.contains("=?")) << ls[i].constData();
    }
    EXPECT_EQ(decodeWords(encoded), longGerman);
}

TEST(UnstructuredHeader, PlainTextStaysReadableAndFoldsAtSpaces) {
    EXPECT_EQ(unstructuredHeaderValue("Hello there", "Subject"), QByteArray(" Hello there\n"));
    EXPECT_EQ(unstructuredHeaderValue("", "Subject"), QByteArray(" \n"));

    QString text;
    for (int i = 0; i < 60; ++i)
        text += QString("word%1  ").arg(i); // double spaces too
    text += "end";
    const QByteArray value = unstructuredHeaderValue(text, "Subject");
    ASSERT_TRUE(value.endsWith('\n'));
    const auto ls = lines(value.chopped(1));
    ASSERT_GT(ls.size(), 2);
    for (qsizetype i = 0; i < ls.size(); ++i) {
        // The value brings its own leading space, so only the 8 characters of "Subject:" are added
        // here.
        EXPECT_LE(ls[i].size() + (i == 0 ? 8 : 0), preferredLineLength) << ls[i].constData();
        EXPECT_FALSE(ls[i].trimmed().isEmpty()) << "a folded line holds more than white space";
    }
    // Unfolding (removing the line breaks) gives back the text with its leading separator.
    EXPECT_EQ(QString::fromLatin1(value.chopped(1)).remove('\n'), " " + text);
}

TEST(UnstructuredHeader, EncodesWhenNeededOrWhenALineWouldPass998) {
    const QString german = QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                             "e");
    EXPECT_EQ(unstructuredHeaderValue(german, "Subject"), QByteArray(" =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n"));
    EXPECT_TRUE(unstructuredHeaderValue("a =?b?= c", "Subject").startsWith(" =?UTF-8?Q?"));

    // With no inner space to fold at, the line would be 8 + 1 + 995 = 1,004 characters, so the
    // token is encoded although it is ASCII. The 900-character token below makes 909 and stays
    // plain.
    const QString token(995, 'x');
    const QByteArray value = unstructuredHeaderValue(token, "Subject");
    EXPECT_TRUE(value.startsWith(" =?UTF-8?Q?"));
    for (const auto& l : lines(value.chopped(1)))
        EXPECT_LE(l.size(), maxEncodedLineLength);
    EXPECT_EQ(decodeWords(value.trimmed()), token);

    // A long token that still fits under 998 on its line stays plain.
    EXPECT_EQ(unstructuredHeaderValue(QString(900, 'y'), "Subject"), " " + QByteArray(900, 'y') + "\n");
}
