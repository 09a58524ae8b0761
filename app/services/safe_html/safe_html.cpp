#include "safe_html.h"

#include "html_fragment.h"

#include "app/model/mail_models.h"

#include <QSet>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::services {

namespace safe_html {
const QString tooLongText = QStringLiteral("This HTML message is too long to display safely.");
const QString tooComplexText = QStringLiteral("This HTML message is too complex to display safely.");
} // namespace safe_html

namespace {

using namespace std::string_view_literals;

constexpr std::string_view droppedElements[] = {
    "script", "style", "noscript", "iframe", "object", "embed", "form", "input", "button", "select",
    "textarea", "svg", "math", "canvas", "video", "audio", "link", "meta", "base", "template", "picture",
    "source",
    // The document's title belongs to its head, never to the text shown.
    "title",
    // Column groups hold nothing but columns and white space. As spans they would sit directly inside
    // a table, where the next parse moves them out in front of it; dropping them loses no text.
    "colgroup", "col"};

constexpr std::string_view keptElements[] = {
    "p",          "div",   "span",    "br",     "hr",    "h1",    "h2", "h3", "h4", "h5", "h6",
    "blockquote", "pre",   "code",    "strong", "b",     "em",    "i",  "u",  "s",  "ul", "ol",
    "li",         "table", "caption", "thead",  "tbody", "tfoot", "tr", "th", "td", "a"};

// Elements after whose content the plain text gets a line break.
constexpr std::string_view lineElements[] = {"p", "div", "li", "tr", "h1", "h2", "h3", "br", "blockquote"};

template <std::size_t N>
const std::string_view* lookup(const std::string_view (&names)[N], std::string_view name) {
    const auto* it = std::find(std::begin(names), std::end(names), name);
    return it == std::end(names) ? nullptr : it;
}

// Our own tree: an element (name set) or a text node (name empty).
struct SafeNode {
    std::string_view name;
    std::string text;
    std::vector<std::pair<std::string_view, std::string>> attributes;
    std::vector<SafeNode> children;
};

[[noreturn]] void tooComplex() {
    throw model::MailFailure(safe_html::tooComplexText);
}

std::string localName(const GumboElement& element) {
    std::string name;
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(element.tag);
    } else {
        // The tag's own text ("<name ...>"): the name ends where the tokenizer ends it, at HTML
        // white space, "/" or ">". (gumbo's helper also stops at a vertical tab, which turned
        // "<a\v href=...>" into a link.)
        const GumboStringPiece piece = element.original_tag;
        if (piece.data && piece.length > 1 && piece.data[0] == '<') {
            const std::string_view text(piece.data + 1, piece.length - 1);
            name.assign(text.substr(0, text.find_first_of("\t\n\f\r />")));
        }
    }
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return name.empty() ? std::string("span") : name;
}

const char* attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
    return a ? a->value : nullptr;
}

std::optional<std::string> spanValue(const char* value) {
    bool ok = false;
    const int n = QString::fromUtf8(value).toInt(&ok, 10);
    if (!ok || n < 1 || n > 8)
        return std::nullopt;
    return std::to_string(n);
}

std::string imageMarker(const GumboElement& element) {
    const char* alt = attribute(element, "alt");
    const QString trimmed = alt ? QString::fromUtf8(alt).trimmed() : QString();
    if (trimmed.isEmpty())
        return "[Image blocked]";
    qsizetype keep = std::min(trimmed.size(), safe_html::maxAltLength);
    // Half of a surrogate pair is not a character; the cut keeps whole ones.
    if (keep < trimmed.size() && trimmed[keep - 1].isHighSurrogate())
        --keep;
    return "[Image blocked: " + trimmed.left(keep).toStdString() + "]";
}

// A pixel-sized image (both width and height given, 0 or 1 pixels): a tracking pixel, not a picture
// anyone would miss. It leaves no marker.
bool trackingPixel(const GumboElement& element) {
    for (const char* side : {"width", "height"}) {
        const char* value = attribute(element, side);
        if (!value)
            return false;
        QString v = QString::fromUtf8(value).trimmed();
        if (v.endsWith(QLatin1String("px"), Qt::CaseInsensitive))
            v.chop(2);
        bool ok = false;
        const double n = v.trimmed().toDouble(&ok);
        if (!ok || n < 0 || n > 1)
            return false;
    }
    return true;
}

class Rebuilder {
public:
    std::optional<SafeNode> rebuild(const GumboNode& node, int depth) {
        if (++_visited > safe_html::maxVisitedNodes || depth > safe_html::maxDepth)
            tooComplex();
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            SafeNode text;
            text.text = node.v.text.text;
            return text;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            return element(node.v.element, depth);
        default:
            return std::nullopt; // comments, the document
        }
    }

private:
    int _visited = 0;

    std::optional<SafeNode> element(const GumboElement& source, int depth) {
        const std::string name = localName(source);
        if (lookup(droppedElements, name))
            return std::nullopt;
        SafeNode out;
        if (name == "img") {
            if (trackingPixel(source))
                return std::nullopt;
            out.name = "span";
            SafeNode marker;
            marker.text = imageMarker(source);
            out.children.push_back(std::move(marker));
            return out;
        }
        const std::string_view* kept = lookup(keptElements, name);
        out.name = kept ? *kept : "span"sv;
        if (out.name == "a") {
            if (const char* href = attribute(source, "href"))
                if (const auto url = allowedExternalLink(QString::fromUtf8(href)))
                    out.attributes.emplace_back("href", linkText(*url).toStdString());
        } else if (out.name == "td" || out.name == "th") {
            for (const std::string_view span : {"colspan"sv, "rowspan"sv})
                if (const char* v = attribute(source, span.data()))
                    if (auto n = spanValue(v))
                        out.attributes.emplace_back(span, std::move(*n));
        }
        out.children.reserve(source.children.length);
        for (unsigned i = 0; i < source.children.length; ++i)
            if (auto child = rebuild(*static_cast<const GumboNode*>(source.children.data[i]), depth + 1))
                out.children.push_back(std::move(*child));
        return out;
    }
};

void escape(std::string_view text, bool attributeValue, std::string& out) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string_view replacement;
        std::size_t length = 1;
        if (c == '&')
            replacement = "&amp;";
        else if (c == '<')
            replacement = "&lt;";
        else if (c == '>')
            replacement = "&gt;";
        else if (c == '"' && attributeValue)
            replacement = "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') // U+00A0
            replacement = "&nbsp;", length = 2;
        else
            continue;
        out.append(text.substr(done, i - done));
        out.append(replacement);
        i += length - 1;
        done = i + 1;
    }
    out.append(text.substr(done));
}

bool isVoid(std::string_view name) {
    return name == "br" || name == "hr";
}

void serialize(const SafeNode& node, std::string& out) {
    if (node.name.empty()) {
        escape(node.text, false, out);
        return;
    }
    out += '<';
    out += node.name;
    for (const auto& [name, value] : node.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        escape(value, true, out);
        out += '"';
    }
    out += '>';
    if (isVoid(node.name))
        return;
    // The parser drops a line feed right after <pre>; a leading one in the text needs another.
    if (node.name == "pre" && !node.children.empty() && node.children.front().name.empty() &&
        node.children.front().text.starts_with('\n'))
        out += '\n';
    for (const SafeNode& child : node.children)
        serialize(child, out);
    out += "</";
    out += node.name;
    out += '>';
}

void plainText(const SafeNode& node, std::string& out) {
    if (node.name.empty()) {
        out += node.text;
        return;
    }
    for (const SafeNode& child : node.children)
        plainText(child, out);
    if (lookup(lineElements, node.name))
        out += '\n';
}

} // namespace

SafeMailHtml sanitizeMailHtml(const QString& html) {
    if (html.size() > safe_html::maxInputLength)
        throw model::MailFailure(safe_html::tooLongText);
    const QByteArray utf8 = html.toUtf8();
    const auto fragment =
        safe_html::detail::HtmlFragment::parse(std::string_view(utf8.constData(), utf8.size()));
    if (!fragment)
        tooComplex();

    std::vector<SafeNode> top;
    Rebuilder rebuilder;
    const GumboVector& children = fragment->root().v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        if (auto node = rebuilder.rebuild(*static_cast<const GumboNode*>(children.data[i]), 0))
            top.push_back(std::move(*node));

    std::string out, text;
    out.reserve(std::size_t(utf8.size()));
    text.reserve(std::size_t(utf8.size()));
    for (const SafeNode& node : top) {
        serialize(node, out);
        plainText(node, text);
    }
    return SafeMailHtml(QString::fromUtf8(out), QString::fromUtf8(text).trimmed());
}

std::optional<QUrl> allowedExternalLink(const QString& text) {
    if (text.size() > safe_html::maxLinkLength || model::hasControls(text))
        return std::nullopt;
    QUrl url(text, QUrl::TolerantMode);
    // An "@" with nothing before it is still a user-info part ("https://@host/").
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.authority(QUrl::FullyEncoded).contains(u'@'))
        return std::nullopt;
    const int port = url.port(-1);
    if (port != -1 && port != 443)
        return std::nullopt;
    url.setPort(-1);
    // The written form must pass again, or a second pass would drop what the first one kept.
    if (linkText(url).size() > safe_html::maxLinkLength)
        return std::nullopt;
    return url;
}

namespace {

// The scripts of a host's letters, Common and Inherited left out; false for a character that has no
// place in a host name shown to a person (symbols, punctuation other than "-" and ".", unassigned).
bool scriptsOf(const QString& text, QSet<QChar::Script>& scripts) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (c == u'-' || c == u'.')
            continue;
        const QChar::Category category = QChar::category(c);
        const bool letterOrDigit =
            category == QChar::Letter_Lowercase || category == QChar::Letter_Other ||
            category == QChar::Letter_Uppercase || category == QChar::Letter_Modifier ||
            category == QChar::Number_DecimalDigit || category == QChar::Mark_NonSpacing ||
            category == QChar::Mark_SpacingCombining;
        if (!letterOrDigit)
            return false;
        const QChar::Script script = QChar::script(c);
        if (script != QChar::Script_Common && script != QChar::Script_Inherited)
            scripts.insert(script);
    }
    return true;
}

// One script, or Latin with Han and the Japanese, Chinese or Korean scripts that go with it.
bool singleScript(const QSet<QChar::Script>& scripts) {
    if (scripts.size() <= 1)
        return true;
    const QList<QSet<QChar::Script>> allowed = {
        {QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hiragana, QChar::Script_Katakana},
        {QChar::Script_Latin, QChar::Script_Han, QChar::Script_Bopomofo},
        {QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hangul}};
    return std::any_of(allowed.begin(), allowed.end(), [&](const QSet<QChar::Script>& set) {
        return set.contains(scripts) &&
               (scripts.contains(QChar::Script_Han) || !scripts.contains(QChar::Script_Latin));
    });
}

} // namespace

QString shownHost(const QString& host) {
    const QString ascii = QString::fromLatin1(QUrl::toAce(host));
    if (ascii.isEmpty()) // not a name Qt can write in ASCII: shown only if it is ASCII already
        return std::all_of(host.begin(), host.end(), [](QChar c) { return c.unicode() < 0x80; }) ? host
                                                                                                 : QString();
    const QString unicode = QUrl::fromAce(ascii.toLatin1());
    if (unicode == ascii)
        return ascii;
    QSet<QChar::Script> scripts;
    if (!scriptsOf(unicode, scripts) || !singleScript(scripts))
        return ascii;
    return unicode + QStringLiteral(" (") + ascii + u')';
}

QString linkText(const QUrl& url) {
    return url.toString(QUrl::FullyEncoded);
}

} // namespace vostel::services
