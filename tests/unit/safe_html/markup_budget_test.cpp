#include "allow_list_check.h"

#include "app/services/safe_html/markup_budget.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vostel::services::safe_html::detail::estimateMarkup;
using vostel::services::safe_html::detail::MarkupEstimate;
using vostel::services::safe_html::detail::MarkupLimits;

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    out.reserve(piece.size() * std::size_t(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

using Built = vostel::test::ParsedShape;

Built parse(const std::string& html) {
    return vostel::test::parsedShape(html);
}

std::vector<std::string> corpus() {
    QFile file(QStringLiteral(VOSTEL_SOURCE_DIR "/tests/fixtures/xss/vectors.txt"));
    std::vector<std::string> out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith("~ "))
            line = line.mid(2);
        line.replace("\\n", "\n").replace("\\t", "\t");
        out.push_back(line.toStdString());
    }
    return out;
}

} // namespace

TEST(MarkupBudget, RefusesShapesThatSwampTheParser) {
    struct Shape {
        const char* what;
        std::string html;
    };
    std::string misnested, hiddenByCells;
    for (int i = 0; i < 20'000; ++i)
        misnested += "<b id=" + std::to_string(i) + "><p>x";
    for (int i = 0; i < 100; ++i)
        hiddenByCells += "<div><table><td></div>";
    const Shape shapes[] = {
        {"deep blocks", repeat("<div>", 100)},
        {"deep inline elements", repeat("<span>", 100) + repeat("</x>", 1000)},
        {"open formatting elements", repeat("<b>", 100) + "text"},
        {"formatting copied into every paragraph", misnested},
        {"end tags that cannot reach past a cell", hiddenByCells},
        {"blocks closed only by a formatting end tag", repeat("<b><div></b>", 100)},
        {"self-closing syntax on HTML elements", repeat("<div/>", 100)},
        {"nesting inside svg style", "<svg><style>" + repeat("<g>", 100)},
        {"nesting after a script that hides its end",
         "<script><!--<script></script>" + repeat("<i>", 10) + "</script>" + repeat("<u>", 100)},
        {"elements without end", repeat("<br><b>", 30'000) + repeat("</b>", 30'000)},
    };
    for (const Shape& s : shapes) {
        const auto estimate = estimateMarkup(s.html);
        EXPECT_FALSE(estimate.withinLimits) << s.what;
    }
}

TEST(MarkupBudget, FollowsTheParserOnOrdinaryMarkup) {
    struct Shape {
        const char* what;
        std::string html;
        int depth; // the root included
    };
    const Shape shapes[] = {
        {"paragraphs closed by the next", repeat("<p>text", 2'000), 2},
        {"list items closed by the next", "<ul>" + repeat("<li>item", 2'000) + "</ul>", 3},
        {"tables without end tags", repeat("<table><tr><td>a<td>b</table>", 1'000), 5},
        {"cells and rows closed by the next", "<table>" + repeat("<tr><td>a<td>b", 1'000) + "</table>", 5},
        {"bold left open in every paragraph", repeat("<p><b>x</p>", 2'000), 6},
        {"fonts left open", repeat("<p><font face=Arial>x", 2'000), 6},
        {"options", "<select>" + repeat("<option>o", 2'000) + "</select>", 3},
        {"definition lists", "<dl>" + repeat("<dt>t<dd>d", 1'000) + "</dl>", 3},
        {"headings", repeat("<h1>a<h2>b", 1'000), 2},
        {"anchors left open", repeat("<a href=x>link", 2'000), 2},
        {"raw text holds no markup",
         "<style>" + repeat("<div>", 1'000) + "</style><textarea>" + repeat("<div>", 1'000) + "</textarea>",
         2},
        {"a script hides markup in its escaped text",
         "<script><!--<script>" + repeat("<div>", 500) +
             "</script>-->"
             "</script>x",
         2},
        {"comments hold no markup",
         "<!--" + repeat("<div>", 1'000) + "-->" + "<!-- a --!>" + repeat("<p>", 10), 2},
        {"svg icons", repeat("<svg viewBox='0 0 1 1'><path d='M0'/><path d='M1'/><g><rect/></g></svg>", 500),
         4},
        {"void elements", repeat("<br><img src=x><hr><input><wbr><meta><link>", 1'000), 2},
    };
    for (const Shape& s : shapes) {
        const auto estimate = estimateMarkup(s.html);
        EXPECT_TRUE(estimate.withinLimits) << s.what;
        EXPECT_EQ(estimate.maxDepth, s.depth) << s.what;
        const Built built = parse(s.html);
        EXPECT_LE(built.depth, estimate.maxDepth) << s.what;
        EXPECT_LE(built.elements, estimate.elements) << s.what;
    }
}

TEST(MarkupBudget, BoundsWhatTheParserBuildsForEveryCorpusVector) {
    const auto all = corpus();
    ASSERT_GT(all.size(), 150u);
    for (const std::string& html : all) {
        const auto estimate = estimateMarkup(html);
        ASSERT_TRUE(estimate.withinLimits) << html;
        const Built built = parse(html);
        EXPECT_LE(built.elements, estimate.elements) << html;
        EXPECT_LE(built.depth, estimate.maxDepth) << html;
    }
}

// Shapes where the parser does something unusual; each once slipped past an earlier model.
TEST(MarkupBudget, FollowsTheParsersQuirks) {
    const char* shapes[] = {
        // a column group closes before anything but columns
        "<table><captioz>c</caption><colgroup><cccol></colgroup><the<table><caption>c</"
        "caption><colgroup><cad><tb</table>",
        // an end tag of a name the parser does not know closes any element of an unknown name
        "<pbutton</pre>a\\n<b></textr>aea<xmp><i></xmp><plaintext><u>",
        // text after plaintext still reopens formatting elements
        "<pre><xm>p<i></xm\\x01p><plaintext><u>",
        // a table closes an open paragraph, and text in the table reopens what that closed
        "<b<>p>a<i><p>a<i>b</b>ample<table>\\x17\\x17><style><b>x</b></style><foreignObject><p>y</p></"
        "foreignObjecttable><td>x",
        // foreign end tags compare the whole text between "</" and ">"
        "<svg><d\\xa0c><style><b>x</b/p></foreigncript><img src=x on><p>z</p></mi></math>",
        // an ignored "</>" is counted into the next tag's text
        "<svg></></svg><i>",
        "<svg></><g></g><i>z",
        "<svg><g></></g><i>z",
        // the adoption agency copies at most three elements per round and leaves the rest open
        "<b><i><u><s><em><div>x</b>y</div></em></s></u>z",
        "<b><div><i><u><s><em>x</b>z",
        // a list of formatting elements keeps three identical entries
        "<p><b><b><b><b>x</p><p>y",
        "<b><b><b><b>x</b></b></b></b>y",
        // isindex expands and closes again; menuitem is void; main closes a paragraph
        "<p>a<isindex prompt=q>b<menuitem>c<p>d<main>e",
        // a table inside a caption nests
        "<table><caption><table><tr><td>x</table></caption></table>",
        // table parts in a template: its first start tag decides how the rest is read
        "<template><caption><col>",
        "<template><td>x<col><tr><th>y",
        "<template><p><col><t><n>",
        "<template><tr><td>a</template>b",
        "<template><select></template><t>",
        // NUL characters and white space in tables reopen nothing; ruby text neither
        "<p><a></p>\\x00<li>e<li>u",
        "<p><b></p><table> <tr><td>y</table>z",
        "<ruby><b>a</b><p><b></p><rt>x<rp>y",
        "<table><colgroup>\\x00<col>",
        // forms nest inside templates
        "<form><template><form><div></form>x</template></form>y",
        "<template><form><n></form><d>",
        "<template><form></template><form>x",
        // closing a cell by any route takes the formatting list back to the cell's marker
        "<table><a><thead><th></thead><",
        // elements that leave the stack from its middle stay ancestors in the tree
        "<a><math><mi><a>x",
        "<form><div><span></form><b>x",
        "<p><b><i><u><s><em><div>x</b>y",
    };
    for (const char* raw : shapes) {
        std::string html;
        for (const char* c = raw; *c; ++c) {
            if (c[0] == '\\' && c[1] == 'n') {
                html += '\n';
                ++c;
            } else if (c[0] == '\\' && c[1] == 'x') {
                html += char(std::stoi(std::string(c + 2, 2), nullptr, 16));
                c += 3;
            } else {
                html += *c;
            }
        }
        const auto estimate = estimateMarkup(html);
        ASSERT_TRUE(estimate.withinLimits) << raw;
        const Built built = parse(html);
        EXPECT_LE(built.depth, estimate.maxDepth) << raw;
        EXPECT_LE(built.elements, estimate.elements) << raw;
    }
}

TEST(MarkupBudget, LimitsAreInclusive) {
    MarkupLimits limits;
    limits.depth = 11; // the root and ten divs
    EXPECT_TRUE(estimateMarkup(repeat("<div>", 10), limits).withinLimits);
    EXPECT_FALSE(estimateMarkup(repeat("<div>", 11), limits).withinLimits);
    limits = {};
    limits.elements = 101;
    EXPECT_TRUE(estimateMarkup(repeat("<br>", 100), limits).withinLimits);
    EXPECT_FALSE(estimateMarkup(repeat("<br>", 101), limits).withinLimits);
    limits = {};
    limits.attributesPerTag = 3;
    EXPECT_TRUE(estimateMarkup("<p a b c>", limits).extraAttributes.empty());
    const MarkupEstimate four = estimateMarkup("<p a b c d>", limits);
    EXPECT_TRUE(four.withinLimits);
    EXPECT_EQ(four.maxAttributes, 4);
    EXPECT_EQ(four.extraAttributes, (std::vector<std::pair<std::size_t, std::size_t>>{{9, 10}}));
}

TEST(MarkupBudget, AttributesPastTheLimitAreMarkedForRemoval) {
    MarkupLimits limits;
    limits.attributesPerTag = 2;
    struct Case {
        const char* what;
        std::string html;
        std::string kept; // the input without the marked ranges
    };
    const Case cases[] = {
        {"values of every kind", "<p a=1 b='2' c=\"3 >\" d e=f>x</p>", "<p a=1 b='2' >x</p>"},
        {"self-closing", "<br a b c d/>", "<br a b />"},
        {"slashes between attributes", "<i a/b/c/d>t</i>", "<i a/b/>t</i>"},
        {"each tag on its own", "<b a b c><i a b c>", "<b a b ><i a b >"},
        {"an end tag's attributes", "<b>x</b a b c>", "<b>x</b a b >"},
        {"inside raw text nothing is a tag", "<style>a<b a b c d></style>", "<style>a<b a b c d></style>"},
    };
    for (const Case& c : cases) {
        const MarkupEstimate e = estimateMarkup(c.html, limits);
        ASSERT_TRUE(e.withinLimits) << c.what;
        std::string kept;
        std::size_t from = 0;
        for (const auto& [start, end] : e.extraAttributes) {
            ASSERT_LE(from, start) << c.what;
            kept += c.html.substr(from, start - from);
            from = end;
        }
        kept += c.html.substr(from);
        EXPECT_EQ(kept, c.kept) << c.what;
    }
    // Linear in the number of attributes: a megabyte of them on one tag is only counted.
    std::string many = "<b";
    while (many.size() < 1'000'000)
        many += " a" + std::to_string(many.size());
    const MarkupEstimate e = estimateMarkup(many + ">bold</b>");
    EXPECT_TRUE(e.withinLimits);
    EXPECT_GT(e.maxAttributes, 100'000);
    ASSERT_EQ(e.extraAttributes.size(), 1u);
}
