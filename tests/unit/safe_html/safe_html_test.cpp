/*
 * Pins down what mail HTML turns into, which input is refused, and which links and host names may
 * be shown, with fixed inputs and exact expected results. A sanitized message yields rebuilt HTML
 * and plain text from the same input, and the table tests compare both. Refusals arrive as
 * MailFailure, which failureOf turns into its message, so a test can tell too long from too
 * complex and an empty string means the input passed. One test also calls the markup estimate and
 * the parser wrapper directly, to show which stage turns an input down. The link rule is tried
 * both by itself and through href. The tests share no state and can run in any order.
 */
#include "app/services/safe_html/html_fragment.h"
#include "app/services/safe_html/markup_budget.h"
#include "app/services/safe_html/safe_html.h"

#include "app/model/mail_models.h"

#include <gtest/gtest.h>

using vostel::model::MailFailure;
using vostel::services::allowedExternalLink;
using vostel::services::linkText;
using vostel::services::sanitizeMailHtml;
namespace safe_html = vostel::services::safe_html;

namespace {

// Only MailFailure is caught, so an exception of another type escapes and fails the test instead
// of passing for a refusal. The sanitized result is discarded, as callers want only the verdict.
QString failureOf(const QString& html) {
    try {
        sanitizeMailHtml(html);
    } catch (const MailFailure& f) {
        return f.message();
    }
    return {};
}

// A count of zero or less gives a null string, which compares equal to an empty one.
QString repeat(const QString& piece, int times) {
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// One row of the sanitizer table: what labels a failure, input goes in, and html and text are the
// whole expected outputs, not fragments to look for.
struct Case {
    const char* what;
    QString input;
    QString html;
    QString text;
};

} // namespace

// The href is the first of 601 attributes, so it survives when those past the per-tag limit are
// cut. The tag must stay a working link with its text, rather than the whole message being
// refused.
TEST(SanitizeMailHtml, ATagWithTooManyAttributesKeepsItsContent) {
    QString tag = QStringLiteral("<a href=\"https://example.com/x\"");
    // Both %1 markers take the same value, so round 7 adds data-a7="7" and one more onclick. The
    // tag thus has repeated names as well as a great many of them.
    for (int i = 0; i < 300; ++i)
        tag += QStringLiteral(" data-a%1=\"%1\" onclick=\"steal()\"").arg(i);
    const auto out = sanitizeMailHtml(QStringLiteral("<p>before ") + tag + QStringLiteral(">link</a></p>"));
    EXPECT_EQ(out.html(), QStringLiteral("<p>before <a href=\"https://example.com/x\">link</a></p>"));
    EXPECT_EQ(out.text(), QStringLiteral("before link"));
}

TEST(SanitizeMailHtml, RebuildsFromTheAllowList) {
    // Longer than the 100 characters of alt text that a marker keeps, so the row below shows the
    // cut.
    const QString alt150 = QString(150, u'x');
    // Some rows are less obvious than their labels. A vertical tab is not white space to an HTML
    // tokenizer, so it joins the tag name: the link's end tag no longer matches, the image is no
    // longer void, and the second span ends up inside the first. A picture element vanishes with
    // its content, while the other unknown names beside it become spans. A rowspan of "03" is read
    // as a number and written back as 3.
    const Case cases[] = {
        {"script vanishes with its content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>", "ab"},
        {"style vanishes with its CSS", "<style>p { color: red }</style><p>x</p>", "<p>x</p>", "x"},
        {"image alt is trimmed", "<img alt=\"  word  \" src=\"https://e.example/a.png\">",
         "<span>[Image blocked: word]</span>", "[Image blocked: word]"},
        {"image without alt", "<img src=x>", "<span>[Image blocked]</span>", "[Image blocked]"},
        {"image with blank alt", "<img alt=\"   \">", "<span>[Image blocked]</span>", "[Image blocked]"},
        {"alt of 150 characters is cut to 100", "<img alt=\"" + alt150 + "\">",
         "<span>[Image blocked: " + QString(100, u'x') + "]</span>",
         "[Image blocked: " + QString(100, u'x') + "]"},
        {"a 1x1 or 0x0 image leaves no marker",
         "<p>a<img src=\"https://t.example/p.gif\" width=\"1\" height=\"1\">b<img width=0 height=\"0px\" "
         "alt=\"pixel\">c</p>",
         "<p>abc</p>", "abc"},
        {"an image of 1 by 20 or with one side given keeps its marker",
         "<img width=\"1\" height=\"20\"><img width=\"1\"><img width=\"one\" height=\"1\">",
         "<span>[Image blocked]</span><span>[Image blocked]</span><span>[Image blocked]</span>",
         "[Image blocked][Image blocked][Image blocked]"},
        {"the title and other head content vanish",
         "<title>Weekly news</title><meta charset=utf-8><link rel=x><base href=/><p>body</p>", "<p>body</p>",
         "body"},
        {"font becomes a bare span", "<font color=\"red\" face=\"Arial\" size=\"3\">hi</font>",
         "<span>hi</span>", "hi"},
        {"unknown elements become spans",
         "<x-card data-a=\"1\">c</x-card><picture>p</picture><blink>b</blink>",
         "<span>c</span><span>b</span>", "cb"},
        {"a vertical tab belongs to the tag name, making it unknown",
         "<a\v href=\"https://example.com/\">t</a><img\v alt=\"q\">", "<span>t<span></span></span>", "t"},
        {"http link keeps its text only", "<a href=\"http://example.com/\">t</a>", "<a>t</a>", "t"},
        {"https link on port 8443 loses href", "<a href=\"https://example.com:8443/\">t</a>", "<a>t</a>",
         "t"},
        {"link with user-info loses href", "<a href=\"https://user:pw@example.com/\">t</a>", "<a>t</a>", "t"},
        {"https link is written normalized", "<a href=\"HTTPS://Example.COM:443/a b?q=1&amp;r=2\">t</a>",
         "<a href=\"https://example.com/a%20b?q=1&amp;r=2\">t</a>", "t"},
        {"anchor attributes other than href go", "<a name=\"n\" target=\"_blank\" title=\"x\">t</a>",
         "<a>t</a>", "t"},
        {"colspan 9, 0 and abc go, 3 stays",
         "<table><tr><td colspan=\"9\">a</td><td colspan=\"0\">b</td><td colspan=\"abc\">c</td>"
         "<td colspan=\"3\" rowspan=\"8\">d</td><th rowspan=\"03\">e</th></tr></table>",
         "<table><tbody><tr><td>a</td><td>b</td><td>c</td><td colspan=\"3\" rowspan=\"8\">d</td>"
         "<th rowspan=\"3\">e</th></tr></tbody></table>",
         "abcde"},
        {"style, class, id and handlers are never copied",
         "<p style=\"color:red\" class=\"c\" id=\"i\" onclick=\"x()\" onmouseover=\"y()\">t</p>"
         "<table><tr><td style=\"s\" onclick=\"z()\" colspan=\"2\" width=\"9\">c</td></tr></table>",
         "<p>t</p><table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>", "t\nc"},
        {"forms, media and embeds go with their content",
         "<form><input value=\"v\"><button>b</button><select><option>o</select><textarea>t</textarea></form>"
         "<video>v</video><audio>a</audio><canvas>c</canvas><iframe>i</iframe><object>o</object><embed>"
         "<svg><text>s</text></svg><math><mi>m</mi></math><template>t</template><noscript>n</noscript>ok",
         "ok", "ok"},
        {"comments go", "a<!-- hidden -->b", "ab", "ab"},
        {"column groups go (they hold no text)",
         "<table><colgroup><col span=\"2\"></colgroup><col><tr><td>c</td></tr></table>",
         "<table><tbody><tr><td>c</td></tr></tbody></table>", "c"},
        {"text is escaped", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\" &nbsp;'</p>",
         "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\" &nbsp;'</p>", "1 < 2 && 3 > 2 \"q\" \u00A0'"},
        {"attribute values are escaped", "<a href='https://example.com/?a=\"&lt;x&gt;\"&amp;b=1'>t</a>",
         "<a href=\"https://example.com/?a=%22%3Cx%3E%22&amp;b=1\">t</a>", "t"},
        {"a leading line feed in pre survives a second parse", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>", "x"},
        {"paragraph then list items read as lines", "<p>Hello</p><ul><li>a</li><li>b</li></ul>",
         "<p>Hello</p><ul><li>a</li><li>b</li></ul>", "Hello\na\nb"},
        {"leading and trailing breaks are trimmed", "<br><div><h1>T</h1></div><br>",
         "<br><div><h1>T</h1></div><br>", "T"},
        {"h4 to h6 and tables break only where listed",
         "<h4>a</h4><h5>b</h5><table><tr><td>c</td><td>d</td></tr></table>",
         "<h4>a</h4><h5>b</h5><table><tbody><tr><td>c</td><td>d</td></tr></tbody></table>", "abcd"},
        {"the break follows a block's content", "x<blockquote>q</blockquote>y<br>z",
         "x<blockquote>q</blockquote>y<br>z", "xq\ny\nz"},
    };
    for (const Case& c : cases) {
        const auto out = sanitizeMailHtml(c.input);
        // In the pre row the parser drops one line feed directly after the start tag, so the
        // writer has to put one back. Without that, each pass over its own output would lose a
        // line.
        EXPECT_EQ(out.html(), c.html) << c.what;
        // Opening a block adds no break, so x and q join in "xq\ny\nz"; the end of the blockquote
        // and the br each add one line feed. White space at both ends is trimmed, which is why the
        // pre row reads just "x".
        EXPECT_EQ(out.text(), c.text) << c.what;
    }
}

TEST(SanitizeMailHtml, LimitsDepthAtThirtyBelowTheTop) {
    // Each div is closed again, so the depth comes from the nesting alone and not from how the
    // parser repairs open tags.
    const auto nested = [](int levels) {
        return repeat("<div>", levels) + "text" + repeat("</div>", levels);
    };
    // Thirty divs put the text at depth 30: allowed. One more is too deep.
    EXPECT_EQ(sanitizeMailHtml(nested(30)).text(), "text");
    EXPECT_EQ(failureOf(nested(31)), safe_html::tooComplexText);
    // A dropped element at depth 31 would still be visited, and fail, but its content is not.
    EXPECT_EQ(failureOf(repeat("<div>", 30) + "<script>x</script>" + repeat("</div>", 30)), QString());
    // Here the script element itself sits at depth 31, and being a kind that is dropped does not
    // spare it.
    EXPECT_EQ(failureOf(repeat("<div>", 31) + "<script>x</script>" + repeat("</div>", 31)),
              safe_html::tooComplexText);
}

// The limit is 3,000 nodes, inclusive, and text counts as well as elements. In the last check,
// cutting 8 characters removes one pair and leaves 2,998 nodes; the svg adds one, making 2,999,
// and its 5,000 children add none.
TEST(SanitizeMailHtml, CountsEveryVisitedNodeIncludingComments) {
    // <b>x</b> is two nodes; 1,500 of them are 3,000 nodes.
    const QString pairs = repeat("<b>x</b>", 1500);
    EXPECT_EQ(failureOf(pairs), QString());
    // The comment never reaches the output, yet it is node 3,001.
    EXPECT_EQ(failureOf(pairs + "<!--c-->"), safe_html::tooComplexText);
    // The letter follows a closed element, so it forms a text node of its own and is again node
    // 3,001.
    EXPECT_EQ(failureOf(pairs + "y"), safe_html::tooComplexText);
    // What a dropped element holds is never visited.
    EXPECT_EQ(failureOf("<svg>" + repeat("<g></g>", 5000) + "</svg>" + pairs.left(pairs.size() - 8)),
              QString());
}

TEST(SanitizeMailHtml, RefusesInputOverAMillionCharacters) {
    QString limit(safe_html::maxInputLength, u'a');
    // The limit is inclusive, and with no white space to trim, the text must come back at full
    // length.
    EXPECT_EQ(sanitizeMailHtml(limit).text().size(), safe_html::maxInputLength);
    limit += u'a';
    EXPECT_EQ(failureOf(limit), safe_html::tooLongText);
    // Counted in UTF-16 units: 500,001 characters outside the basic plane are 1,000,002 units.
    EXPECT_EQ(failureOf(repeat(QString::fromUcs4(U"\U0001F600"), 500'001)), safe_html::tooLongText);
}

// The four inputs have 750,000, 818,000, 515,000 and 948,890 characters. All stay below a million,
// so it is their shape and not their length that gets them refused. Keep them under that when
// changing a count, or the message will differ.
TEST(SanitizeMailHtml, RefusesMarkupThatWouldSwampTheParser) {
    // Each of these costs the standard parser seconds to minutes, or gigabytes, at this size.
    const QString shapes[] = {
        repeat("<div>", 150'000),
        repeat("<span>", 3'000) + repeat("</x>", 200'000),
        repeat("<b>", 5'000) + QString(500'000, u'x'),
        [] {
            QString s;
            // The id makes each bold element distinct. Identical entries are capped at three in
            // the parser's list of open formatting elements, so without it the list would stay
            // short and later paragraphs would copy little.
            for (int i = 0; i < 60'000; ++i)
                s += QString("<b id=%1><p>x").arg(i);
            return s;
        }(),
    };
    // Only the first 40 characters are printed, as a whole input would flood the log.
    for (const QString& s : shapes)
        EXPECT_EQ(failureOf(s), safe_html::tooComplexText) << s.left(40).toStdString();
}

TEST(SanitizeMailHtml, RefusesWhatWouldOutgrowTheParsersMemory) {
    // A bold element with 100 KB of attributes, closed by every paragraph end and reopened (copied,
    // attributes and all) in the next of 20,000 paragraphs: within the shape budget, but gigabytes
    // for the parser. Its arena stops it; the same shape with light attributes parses.
    QString attributes;
    // Each value has 1,000 characters, so the hundred attributes come to about 100 KB. Copied into
    // 20,000 paragraphs, that is about 2 GB from an input of roughly 260 KB.
    for (int i = 0; i < 100; ++i)
        attributes += QString(" a%1=\"%2\"").arg(i).arg(QString(1000, u'v'));
    // The estimate and the parser wrapper work on UTF-8 bytes, not on QString.
    const auto utf8 = [](const QString& html) { return html.toStdString(); };
    const std::string heavy = utf8("<p><b" + attributes + ">x" + repeat("</p><p>x", 20'000));
    const std::string light = utf8("<p><b a0=\"v\">x" + repeat("</p><p>x", 20'000));
    // This is the premise of the test: if the estimate already refused the input, the null result
    // below would say nothing about memory.
    ASSERT_TRUE(safe_html::detail::estimateMarkup(heavy).withinLimits);
    EXPECT_EQ(safe_html::detail::HtmlFragment::parse(heavy), nullptr);
    // The light input has the same paragraphs and bold copies but one short attribute, so the
    // weight of the attributes makes the difference. It goes to the parser only, because its
    // 20,000 paragraphs are over the sanitizer's node limit.
    EXPECT_NE(safe_html::detail::HtmlFragment::parse(light), nullptr);
    EXPECT_EQ(failureOf(QString::fromStdString(heavy)), safe_html::tooComplexText);
}

TEST(SanitizeMailHtml, IsPureAndRepeatable) {
    const QString html = "<p>one</p><img alt=two><a href=\"https://example.com/x\">three</a>";
    const auto a = sanitizeMailHtml(html);
    const auto b = sanitizeMailHtml(html);
    EXPECT_EQ(a.html(), b.html());
    EXPECT_EQ(a.text(), b.text());
    // Output fed back in must come out unchanged: the image marker is by then an ordinary span
    // with text, and the link is already in normalized form.
    EXPECT_EQ(sanitizeMailHtml(a.html()).html(), a.html());
}

TEST(SanitizeMailHtml, EmptyAndTextOnlyInput) {
    EXPECT_EQ(sanitizeMailHtml("").html(), "");
    EXPECT_EQ(sanitizeMailHtml("").text(), "");
    // White space is kept as it stands in the HTML; the text form is trimmed at its ends only, so
    // the space and line feed in the middle remain.
    EXPECT_EQ(sanitizeMailHtml("  plain \n text  ").html(), "  plain \n text  ");
    EXPECT_EQ(sanitizeMailHtml("  plain \n text  ").text(), "plain \n text");
}

TEST(AllowedExternalLink, AcceptsOnlyHttpsOnPort443) {
    // The second member is the normalized form, or null where the link must be refused. An empty
    // port counts as the default one, but empty user-info is refused just like a real name. White
    // space around a link is refused, not trimmed.
    const std::pair<QString, const char*> cases[] = {
        {"https://example.com", "https://example.com"},
        {"https://example.com/path?q=1#f", "https://example.com/path?q=1#f"},
        {"HTTPS://Example.COM:443/a", "https://example.com/a"},
        {"https://example.com:/a", "https://example.com/a"},
        {"https://b\u00FCcher.example/\u00FC", "https://xn--bcher-kva.example/%C3%BC"},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]/"},
        {"https://example.com:8443/", nullptr},
        {"https://example.com:80/", nullptr},
        {"https://user@example.com/", nullptr},
        {"https://user:pw@example.com/", nullptr},
        {"https://@example.com/", nullptr},
        {"https://:@example.com/", nullptr},
        {"https://:pw@example.com/", nullptr},
        {"http://example.com/", nullptr},
        {"mailto:ann@example.com", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,x", nullptr},
        {"ftp://example.com/", nullptr},
        {"/relative/path", nullptr},
        {"relative", nullptr},
        {"//example.com/x", nullptr},
        {"https:example.com", nullptr},
        {"https:///path", nullptr},
        {"https://ex ample.com/", nullptr},
        {" https://example.com/", nullptr},
        {"https://example.com/\t", nullptr},
        {"https://exa\nmple.com/", nullptr},
        {QString("https://example.com/") + QChar(0x7F), nullptr},
        {QString("https://example.com/") + QChar(0), nullptr},
        {"https://evil.example\\@example.com/", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, normalized] : cases) {
        const auto url = allowedExternalLink(text);
        if (!normalized) {
            EXPECT_FALSE(url) << text.toStdString() << " -> " << (url ? linkText(*url).toStdString() : "");
            continue;
        }
        // This has to be an ASSERT, since the next line dereferences the result. It ends the whole
        // test, so later rows are not tried.
        ASSERT_TRUE(url) << text.toStdString();
        EXPECT_EQ(linkText(*url), QString(normalized));
        // The written form passes again unchanged.
        const auto again = allowedExternalLink(linkText(*url));
        ASSERT_TRUE(again);
        EXPECT_EQ(linkText(*again), linkText(*url));
    }
}

// The length is checked on the written form too. In the case with 2,000 spaces the input has 2,020
// characters, but with each space written as %20 it would have 6,020.
TEST(AllowedExternalLink, CountsUpTo4096Characters) {
    const QString base = "https://example.com/";
    // The base has 20 characters, so 4,076 letters fill it up to exactly the limit.
    const QString at = base + QString(safe_html::maxLinkLength - base.size(), u'a');
    ASSERT_EQ(at.size(), 4096);
    EXPECT_TRUE(allowedExternalLink(at));
    EXPECT_FALSE(allowedExternalLink(at + "a"));
    // A link that only grows past the limit when written out would fail the rule on the next pass.
    EXPECT_FALSE(allowedExternalLink(base + QString(2000, u' ')));
    EXPECT_EQ(sanitizeMailHtml("<a href=\"" + at + "\">t</a>").html(), "<a href=\"" + at + "\">t</a>");
    // One character too many costs the link only its href; the element and its text stay.
    EXPECT_EQ(sanitizeMailHtml("<a href=\"" + at + "a\">t</a>").html(), "<a>t</a>");
}

TEST(ShownHost, OnlyASingleScriptHostIsShownInUnicode) {
    struct Case {
        const char* host;
        const char* shown;
    };
    // A single script is judged over the whole host, so a Cyrillic label under a Latin ending
    // stays in ASCII, while one under a Cyrillic ending is shown. Japanese characters mixed with
    // Latin letters are accepted as well.
    const Case cases[] = {
        {"example.com", "example.com"},
        {"xn--pple-43d.com", "xn--pple-43d.com"},                     // Cyrillic a among Latin letters
        {"\u0430\u0440\u0440\u04cf\u0435.com", "xn--80ak6aa92e.com"}, // all Cyrillic, Latin TLD
        {"xn--bcher-kva.de", "b\u00fccher.de (xn--bcher-kva.de)"},
        {"b\u00fccher.de", "b\u00fccher.de (xn--bcher-kva.de)"},
        {"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444",
         "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444 (xn--e1afmkfd.xn--p1ai)"},
        {"\u65e5\u672c\u8a9e\u3068english.jp",
         "\u65e5\u672c\u8a9e\u3068english.jp (xn--english-hd4fi515bpxc355l.jp)"},
        {"a\u2044b.com", "xn--ab-c6t.com"}, // a fraction slash looks like "/"
    };
    for (const Case& c : cases)
        EXPECT_EQ(vostel::services::shownHost(QString::fromUtf8(c.host)).toStdString(), std::string(c.shown))
            << c.host;
}
