// Independent checks for the sanitizer, shared by the unit tests and the fuzz target: parse its
// output again the way a renderer would and report the first element or attribute outside the
// allow-list (or an href that fails the link rule); and measure what the parser builds for an
// input, to hold the pre-parse budget's estimates against.
#pragma once

#include "app/services/safe_html/safe_html.h"

#include <gumbo.h>

#include <QString>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace vostel::test {

namespace allow_list_detail {

inline bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

inline std::string nameOf(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    if (!piece.data)
        return "?";
    gumbo_tag_from_original_text(&piece);
    return std::string(piece.data, piece.length);
}

inline std::string walk(const GumboNode* node) {
    if (node->type == GUMBO_NODE_COMMENT)
        return "comment in output";
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return {};
    const GumboElement& e = node->v.element;
    const std::string name = nameOf(e);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML)
        return "foreign element " + name;
    if (!oneOf(name,
               {"p",          "div",   "span",    "br",     "hr",    "h1",    "h2", "h3", "h4", "h5", "h6",
                "blockquote", "pre",   "code",    "strong", "b",     "em",    "i",  "u",  "s",  "ul", "ol",
                "li",         "table", "caption", "thead",  "tbody", "tfoot", "tr", "th", "td", "a"}))
        return "element " + name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const std::string attr = a->name;
        const std::string value = a->value;
        if (name == "a" && attr == "href") {
            const auto url = services::allowedExternalLink(QString::fromUtf8(value.c_str()));
            if (!url || services::linkText(*url) != QString::fromUtf8(value.c_str()))
                return "href " + value;
        } else if ((name == "td" || name == "th") && (attr == "colspan" || attr == "rowspan")) {
            if (value.size() != 1 || value[0] < '1' || value[0] > '8')
                return attr + "=" + value;
        } else {
            return "attribute " + attr + " on " + name;
        }
    }
    for (unsigned i = 0; i < e.children.length; ++i)
        if (std::string fault = walk(static_cast<const GumboNode*>(e.children.data[i])); !fault.empty())
            return fault;
    return {};
}

} // namespace allow_list_detail

// Empty when every element and attribute of the re-parsed HTML is allowed; else what is not.
inline std::string allowListFault(const QString& html) {
    const QByteArray utf8 = html.toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    std::string fault;
    const GumboElement& root = out->root->v.element;
    for (unsigned i = 0; i < root.children.length && fault.empty(); ++i)
        fault = allow_list_detail::walk(static_cast<const GumboNode*>(root.children.data[i]));
    gumbo_destroy_output(&options, out);
    return fault;
}

// Elements (the root included) and the depth of the deepest one, as the parser builds them.
struct ParsedShape {
    int elements = 0;
    int depth = 0;
};

namespace allow_list_detail {
inline void measure(const GumboNode* node, int depth, ParsedShape& shape) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    ++shape.elements;
    shape.depth = std::max(shape.depth, depth);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        measure(static_cast<const GumboNode*>(children.data[i]), depth + 1, shape);
}
} // namespace allow_list_detail

inline ParsedShape parsedShape(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    ParsedShape shape;
    allow_list_detail::measure(out->root, 1, shape);
    gumbo_destroy_output(&options, out);
    return shape;
}

} // namespace vostel::test
