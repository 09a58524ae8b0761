#include "app/services/safe_html/markup_budget.h"

#include <gumbo.h>

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vostel::services::safe_html::detail::estimateMarkup;
using vostel::services::safe_html::detail::MarkupLimits;

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    out.reserve(piece.size() * std::size_t(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// What the real parser builds: elements (the root included) and the depth of the deepest one.
struct Built {
    int elements = 0;
    int depth = 0;
};

void measure(const GumboNode* node, int depth, Built& b) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    ++b.elements;
    b.depth = std::max(b.depth, depth);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        measure(static_cast<const GumboNode*>(children.data[i]), depth + 1, b);
}

Built parse(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    Built b;
    measure(out->root, 1, b);
    gumbo_destroy_output(&options, out);
    return b;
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
    std::string misnested, attributes = "<b", hiddenByCells;
    for (int i = 0; i < 20'000; ++i)
        misnested += "<b id=" + std::to_string(i) + "><p>x";
    for (int i = 0; i < 200; ++i)
        attributes += " a" + std::to_string(i);
    for (int i = 0; i < 100; ++i)
        hiddenByCells += "<div><table><td></div>";
    const Shape shapes[] = {
        {"deep blocks", repeat("<div>", 100)},
        {"deep inline elements", repeat("<span>", 100) + repeat("</x>", 1000)},
        {"open formatting elements", repeat("<b>", 100) + "text"},
        {"formatting copied into every paragraph", misnested},
        {"many attributes on one tag", attributes + ">"},
        {"end tags that cannot reach past a cell", hiddenByCells},
        {"blocks closed only by a formatting end tag", repeat("<b><div></b>", 100)},
        {"self-closing syntax on HTML elements", repeat("<div/>", 100)},
        {"nesting inside svg style", "<svg><style>" + repeat("<g>", 100)},
        {"nesting after a script that hides its end", "<script><!--<script></script>" + repeat("<i>", 10) +
                                                          "</script>" + repeat("<u>", 100)},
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
        {"raw text holds no markup", "<style>" + repeat("<div>", 1'000) + "</style><textarea>" +
                                         repeat("<div>", 1'000) + "</textarea>",
         2},
        {"a script hides markup in its escaped text", "<script><!--<script>" + repeat("<div>", 500) + "</script>-->"
                                                      "</script>x",
         2},
        {"comments hold no markup", "<!--" + repeat("<div>", 1'000) + "-->" + "<!-- a --!>" + repeat("<p>", 10), 2},
        {"svg icons", repeat("<svg viewBox='0 0 1 1'><path d='M0'/><path d='M1'/><g><rect/></g></svg>", 500), 4},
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
    EXPECT_TRUE(estimateMarkup("<p a b c>", limits).withinLimits);
    EXPECT_FALSE(estimateMarkup("<p a b c d>", limits).withinLimits);
}
