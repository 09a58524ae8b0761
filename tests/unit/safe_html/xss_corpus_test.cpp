// Every vector of the corpus, sanitized: nothing outside the allow-list survives a second parse,
// every href passes the link rule, and sanitizing the output again changes nothing.
#include "allow_list_check.h"

#include "app/model/mail_models.h"
#include "app/services/safe_html/safe_html.h"

#include <QFile>

#include <gtest/gtest.h>

using vostel::services::sanitizeMailHtml;

// GoogleTest looks up PrintTo through the namespace of the argument's type. These macros open Qt's
// own namespace when Qt is configured with one, so failures print the quoted text of a QString.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

QString unescape(const QString& line) {
    QString out;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is; the length check
        // also keeps the ++i below inside the string.
        if (line[i] != u'\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const QChar c = line[++i];
        if (c == u'n')
            out += u'\n';
        else if (c == u't')
            out += u'\t';
        else if (c == u'r')
            out += u'\r';
        else if (c == u'0')
            out += QChar(0);
        else
            out += c;
    }
    return out;
}

struct Vector {
    QString html;
    bool repairedAgain = false; // "~ ": the parser rearranges our output once more
};

// Yields an empty list when the fixture can't be opened. The count check in the first test is what
// turns that into a failure.
QList<Vector> vectors() {
    QFile file(QStringLiteral(VOSTEL_SOURCE_DIR "/tests/fixtures/xss/vectors.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<Vector> out;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Markers are tested on the raw line, before unescaping, so a vector that must itself
        // begin with # can be written as \#.
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u"~ "))
            out.append({unescape(line.mid(2)), true});
        else
            out.append({unescape(line), false});
    }
    return out;
}

} // namespace

TEST(XssCorpus, NothingOutsideTheAllowListSurvives) {
    const QList<Vector> all = vectors();
    // An empty or truncated corpus would let the loop below pass without checking much.
    ASSERT_GT(all.size(), 150);
    for (const auto& [vector, repaired] : all) {
        const auto once = sanitizeMailHtml(vector);
        EXPECT_EQ(vostel::test::allowListFault(once.html()), "")
            << vector.toStdString() << "\n=> " << once.html().toStdString();
        // Nothing executable is left even as text that some later step might take for markup.
        EXPECT_FALSE(once.html().contains("<script", Qt::CaseInsensitive)) << vector.toStdString();
        // The word may stay in visible text; the check fails only if the output also has an href
        // that starts with it.
        EXPECT_FALSE(once.html().contains("javascript:", Qt::CaseInsensitive) &&
                     once.html().contains("href=\"javascript", Qt::CaseInsensitive))
            << vector.toStdString();
    }
}

TEST(XssCorpus, SanitizingTwiceGivesTheSameOutput) {
    for (const auto& [vector, repaired] : vectors()) {
        auto once = sanitizeMailHtml(vector);
        // A marked vector gets one extra pass first, so the comparison below is between its second
        // and third outputs instead of its first and second.
        if (repaired) {
            EXPECT_EQ(vostel::test::allowListFault(once.html()), "") << vector.toStdString();
            once = sanitizeMailHtml(once.html());
        }
        const auto twice = sanitizeMailHtml(once.html());
        EXPECT_EQ(twice.html(), once.html()) << vector.toStdString();
        EXPECT_EQ(twice.text(), once.text()) << vector.toStdString();
    }
}

TEST(XssCorpus, KnownVectorsLoseTheirPayload) {
    // Exact outputs: a refused link keeps its text but loses its href, and an image turns into a
    // text placeholder. In the last case the quote and angle brackets come out percent-encoded, so
    // the value can't close its attribute.
    const std::pair<const char*, const char*> cases[] = {
        {"<img src=x onerror=alert(1)>", "<span>[Image blocked]</span>"},
        {"<a href=\"java&#x09;script:alert(1)\">js</a>", "<a>js</a>"},
        {"<a href=\"&#106;avascript:alert(1)\">js</a>", "<a>js</a>"},
        {"<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">", ""},
        {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
        {"<!-- --!><img src=x onerror=alert(1)>", "<span>[Image blocked]</span>"},
        {"<script><!--<script></script><img src=x onerror=alert(1)></script>", ""},
        {"<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>", ""},
        {"<base href=\"javascript:alert(1)//\"><a href=\"/x\">rel</a>", "<a>rel</a>"},
        {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">after", "after"},
        {"<div style=\"background:url(javascript:alert(1))\">css</div>", "<div>css</div>"},
        {"<a href='https://example.com/\"><script>alert(1)</script>'>b</a>",
         "<a href=\"https://example.com/%22%3E%3Cscript%3Ealert(1)%3C/script%3E\">b</a>"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitizeMailHtml(in).html(), QString(out)) << in;
}
