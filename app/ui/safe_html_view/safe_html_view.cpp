#include "safe_html_view.h"

#include "app/async/tasks.h"
#include "app/services/safe_html/html_fragment.h"
#include "app/services/safe_html/safe_html.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::ui {

// ---- DocumentView -------------------------------------------------------------------------------

DocumentView::DocumentView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                            Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    // The page behind shows through; the field look of editable text does not apply here.
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0; }"));
    viewport()->setAutoFillBackground(false);
    applyColors();
}

QVariant DocumentView::loadResource(int type, const QUrl&) {
    ++_resourceRequests;
    if (type == QTextDocument::ImageResource) {
        QImage nothing(1, 1, QImage::Format_ARGB32);
        nothing.fill(Qt::transparent);
        return nothing;
    }
    return QByteArray(" ");
}

void DocumentView::showPlainText(const QString& text, int pixelSize, int lineHeightPercent) {
    setPlainText(withBreakOpportunities(text));
    styleDocument(pixelSize, lineHeightPercent);
}

void DocumentView::styleDocument(int pixelSize, int lineHeightPercent) {
    QFont f = font();
    f.setFamily(QString::fromLatin1(ui::fontFamily));
    f.setPixelSize(pixelSize);
    setFont(f);
    // The renderer scales the font's own line height (ascent plus descent), not the font size: turn
    // "1.6 times the text size" into that scale. Larger headings keep the same proportion.
    const qreal natural = QFontMetricsF(f).height();
    const qreal scale = natural > 0 ? lineHeightPercent * pixelSize / natural : lineHeightPercent;
    QTextBlockFormat spacing;
    spacing.setLineHeight(scale, QTextBlockFormat::ProportionalHeight);
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QTextCursor at(block);
        at.mergeBlockFormat(spacing);
    }
    cursor.endEditBlock();
    // A view not yet given its size would lay the whole text out at a default width of a few
    // pixels (a long message many times over); its first resize fits it instead.
    if (testAttribute(Qt::WA_Resized) || isVisible())
        fitHeight();
}

QMimeData* DocumentView::createMimeDataFromSelection() const {
    QMimeData* data = QTextBrowser::createMimeDataFromSelection();
    if (!data)
        return data;
    const QChar zwsp(zeroWidthSpace);
    if (data->hasText())
        data->setText(data->text().remove(zwsp));
    if (data->hasHtml())
        data->setHtml(data->html().remove(zwsp));
    return data;
}

QSize DocumentView::sizeHint() const {
    return {320, height()};
}
QSize DocumentView::minimumSizeHint() const {
    return {0, height()};
}

void DocumentView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    fitHeight();
}

void DocumentView::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    recolorAfterThemeChange(this, event, _colorsPending, [this]() { applyColors(); });
}

void DocumentView::applyColors() {
    // Links take the theme's colour when the document is (re)built.
    QPalette p = palette();
    p.setColor(QPalette::Link, currentScheme().primary);
    p.setColor(QPalette::LinkVisited, currentScheme().primary);
    if (p != palette())
        setPalette(p);
}

void DocumentView::fitHeight() {
    document()->setTextWidth(viewport()->width());
    const QMargins m = contentsMargins();
    const int wanted = int(std::ceil(document()->size().height())) + m.top() + m.bottom();
    if (wanted != height())
        setFixedHeight(wanted);
}

// ---- Markup for the renderer --------------------------------------------------------------------

namespace {

using services::safe_html::detail::HtmlFragment;

// Rendered as nothing, content included: what could load or run anything, and what carries styles
// or addresses of outside resources.
constexpr std::string_view renderedAsNothing[] = {
    "img",      "iframe",  "video",  "audio",  "object",   "embed",  "svg",      "form",
    "input",    "button",  "script", "style",  "link",     "meta",   "base",     "noscript",
    "template", "picture", "source", "canvas", "math",     "select", "textarea", "frame",
    "frameset", "applet",  "head",   "title",  "colgroup", "col"};

// Elements that do not end a run of text: a word may go on across them.
constexpr std::string_view inlineElements[] = {"span", "code", "strong", "b", "em", "i", "u", "s", "a", ""};

constexpr std::string_view structural[] = {
    "p",     "div",     "span",   "br",    "hr",    "h1", "h2", "h3", "h4", "h5", "h6",
    "pre",   "code",    "strong", "b",     "em",    "i",  "u",  "s",  "ul", "ol", "li",
    "table", "caption", "thead",  "tbody", "tfoot", "tr", "th", "td", "a"};

// Deeper than anything the sanitizer lets through; keeps the walk's recursion small.
constexpr int deepest = 64;

struct TooDeep {};

template <std::size_t N> bool among(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Elements the parser does not know have no name here: they render as spans whatever they are called.
std::string_view nameOf(const GumboElement& element) {
    return element.tag == GUMBO_TAG_UNKNOWN ? std::string_view()
                                            : std::string_view(gumbo_normalized_tagname(element.tag));
}

QString attributeText(const GumboElement& element, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
    return a ? QString::fromUtf8(a->value) : QString();
}

QString spanAttributes(const GumboElement& element) {
    QString out;
    for (const char* name : {"colspan", "rowspan"}) {
        bool ok = false;
        const int n = attributeText(element, name).trimmed().toInt(&ok);
        if (ok && n >= 1 && n <= 8)
            out += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name)).arg(n);
    }
    return out;
}

bool isTablePart(std::string_view name) {
    return name == "table" || name == "caption" || name == "thead" || name == "tbody" || name == "tfoot" ||
           name == "tr" || name == "td" || name == "th";
}

// Writes the renderer's markup. Its layout time must stay linear in the size of the message: the
// renderer's cost roughly doubles with each level of nested tables, and grows with the square of an
// unbroken run of characters. So quotes are indented blocks whose bars the view paints (never
// tables), tables nest only `maxTableDepth` deep (deeper ones become plain blocks), and a word
// longer than `breakEvery` characters gets a zero-width break opportunity every that many.
class RenderableWriter {
public:
    QString out;

    void children(const GumboElement& element, int depth) {
        for (unsigned i = 0; i < element.children.length; ++i)
            node(*static_cast<const GumboNode*>(element.children.data[i]), depth + 1);
    }

private:
    int _quotes = 0;
    int _tables = 0;
    int _flat = 0; // tables being flattened around this point
    BreakCounter _breaks;

    void text(const char* utf8) {
        const QString t = QString::fromUtf8(utf8);
        out += _breaks.insert(t).toHtmlEscaped();
    }

    void node(const GumboNode& node, int depth) {
        if (depth > deepest)
            throw TooDeep();
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            text(node.v.text.text);
            return;
        case GUMBO_NODE_ELEMENT:
            element(node.v.element, depth);
            return;
        default: // comments, documents, templates
            return;
        }
    }

    void element(const GumboElement& element, int depth) {
        const std::string_view name = nameOf(element);
        if (among(renderedAsNothing, name))
            return;
        if (name == "blockquote") {
            quote(element, depth);
            return;
        }
        if (isTablePart(name) && (_flat > 0 || (name == "table" && _tables >= maxTableDepth))) {
            flattenedTablePart(element, name, depth);
            return;
        }
        const QString tag = among(structural, name) ? QString::fromLatin1(name.data(), qsizetype(name.size()))
                                                    : QStringLiteral("span");
        out += u'<' + tag;
        if (tag == QLatin1String("a")) {
            // The sanitizer already kept only good links; anything else never becomes an anchor.
            const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
            if (href)
                if (const auto url = services::allowedExternalLink(QString::fromUtf8(href->value)))
                    out += QStringLiteral(" href=\"%1\"").arg(services::linkText(*url).toHtmlEscaped());
        } else if (tag == QLatin1String("table")) {
            out += QStringLiteral(" width=\"100%\" cellspacing=\"0\" "
                                  "style=\"border-collapse: collapse; margin-top: 8px; margin-bottom: 8px\"");
        } else if (tag == QLatin1String("td") || tag == QLatin1String("th")) {
            out += spanAttributes(element);
            out += QStringLiteral(" style=\"padding: 8px; border: 1px solid #8794aa\"");
        } else if (tag == QLatin1String("pre")) {
            // Long lines wrap like the rest of the text instead of widening the view.
            out += QStringLiteral(" style=\"white-space: pre-wrap\"");
        }
        out += u'>';
        if (tag == QLatin1String("br") || tag == QLatin1String("hr")) {
            _breaks.reset();
            return;
        }
        if (tag == QLatin1String("pre")) {
            // The renderer drops a line feed right after <pre>, like the parser before it did: a
            // leading blank line of the text needs one more.
            if (element.children.length > 0) {
                const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
                if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                    first->v.text.text[0] == '\n')
                    out += u'\n';
            }
        }
        const bool table = tag == QLatin1String("table");
        _tables += table;
        children(element, depth);
        _tables -= table;
        out += QStringLiteral("</") + tag + u'>';
        if (!among(inlineElements, name))
            _breaks.reset();
    }

    // An indented block; the view paints one bar per level beside it. Beyond `maxQuoteIndent`
    // levels the quotes are flattened: no further indent, no further bar.
    void quote(const GumboElement& element, int depth) {
        ++_quotes;
        if (_quotes <= maxQuoteIndent)
            out += QStringLiteral("<div style=\"margin-left: %1px; margin-top: 8px; margin-bottom: 8px\">")
                       .arg(quoteIndent);
        else
            out += QStringLiteral("<div>");
        _breaks.reset();
        // Text that follows a block inside the quote would lose the quote's indent in the renderer
        // (its anonymous block takes no margin from the parent): runs of inline content get a block
        // of their own.
        std::vector<const GumboNode*> run;
        const auto flush = [&]() {
            const bool visible = std::any_of(run.begin(), run.end(), [](const GumboNode* n) {
                return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEXT ||
                       n->type == GUMBO_NODE_CDATA;
            });
            if (visible)
                out += QStringLiteral("<div>");
            for (const GumboNode* n : run)
                node(*n, depth + 1);
            if (visible)
                out += QStringLiteral("</div>");
            run.clear();
        };
        for (unsigned i = 0; i < element.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT && !among(inlineElements, nameOf(child->v.element)) &&
                nameOf(child->v.element) != "br") {
                flush();
                node(*child, depth + 1);
            } else {
                run.push_back(child);
            }
        }
        flush();
        out += QStringLiteral("</div>");
        _breaks.reset();
        --_quotes;
    }

    // A table part below the deepest table laid out as one: rows are blocks, cells run on in them.
    void flattenedTablePart(const GumboElement& element, std::string_view name, int depth) {
        const bool block = name == "table" || name == "tr" || name == "caption";
        if (block)
            out += QStringLiteral("<div>");
        _flat += name == "table";
        children(element, depth);
        _flat -= name == "table";
        if (block)
            out += QStringLiteral("</div>");
        else if (name == "td" || name == "th")
            out += u' ';
        _breaks.reset();
    }
};

QString tooComplex() {
    return QStringLiteral("<p>%1</p>").arg(services::safe_html::tooComplexText.toHtmlEscaped());
}

} // namespace

QString BreakCounter::insert(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / breakEvery + 1);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace() || c == QChar(zeroWidthSpace)) {
            _run = 0;
        } else if (_run >= breakEvery && !c.isLowSurrogate() && !c.isMark() && c.unicode() != 0x200D &&
                   !(i > 0 && text[i - 1].unicode() == 0x200D)) {
            // Never inside a character, before a combining mark or around a joiner.
            out += QChar(zeroWidthSpace);
            _run = 0;
        }
        if (!c.isSpace())
            ++_run;
        out += c;
    }
    return out;
}

QString withBreakOpportunities(const QString& text) {
    BreakCounter counter;
    return counter.insert(text);
}

QString renderableHtml(const QString& html) {
    const QByteArray utf8 = html.toUtf8();
    const auto fragment = HtmlFragment::parse(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (!fragment)
        return tooComplex();
    RenderableWriter writer;
    writer.out.reserve(html.size() + html.size() / 4);
    try {
        writer.children(fragment->root().v.element, -1);
    } catch (const TooDeep&) {
        return tooComplex();
    }
    return std::move(writer.out);
}

// ---- SafeHtmlView -------------------------------------------------------------------------------

SafeHtmlView::SafeHtmlView(const QString& html, QWidget* parent, std::shared_ptr<UrlLauncher> launcher)
    : DocumentView(parent), _html(html), _launcher(std::move(launcher)) {
    setObjectName(QStringLiteral("safeHtmlView"));
    setHtml(renderableHtml(html));
    styleDocument(textPixels, lineHeightPercent);
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { async::launch(openLink(url.toString(QUrl::FullyEncoded))); });
}

void SafeHtmlView::paintEvent(QPaintEvent* event) {
    DocumentView::paintEvent(event);
    // The quote bars: a block indented by quotes is `quoteIndent` pixels in per level, and each level
    // has its bar at the start of its indent. A bar covers the block and its margins, so the bars of
    // consecutive blocks join.
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QRectF visible = QRectF(event->rect()).translated(-offset);
    QPainter painter(viewport());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x87, 0x94, 0xaa));
    const auto bars = [&](qreal left, qreal top, qreal bottom, qreal margin) {
        const int levels = std::min(maxQuoteIndent, int(std::lround(margin / quoteIndent)));
        if (levels <= 0 || bottom < visible.top() || top > visible.bottom())
            return;
        for (int level = 0; level < levels; ++level)
            painter.drawRect(
                QRectF(left + level * quoteIndent, top, quoteBarWidth, bottom - top).translated(offset));
    };
    // A block's rectangle starts at the left of what holds it (the page or a table cell).
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat f = block.blockFormat();
        if (f.leftMargin() < quoteIndent / 2.0)
            continue;
        const QRectF r = layout->blockBoundingRect(block);
        bars(r.left(), r.top() - f.topMargin(), r.bottom() + f.bottomMargin(), f.leftMargin());
    }
    // A table in a quote is indented as a whole; its cells' blocks are not.
    // Its extent: from its first cell's text to its last one's, plus each cell's padding and border
    // (8 and 1 pixels, see renderableHtml) and the table's own margins.
    for (QTextFrame* frame : document()->rootFrame()->childFrames()) {
        const QTextFrameFormat f = frame->frameFormat();
        if (f.leftMargin() < quoteIndent / 2.0)
            continue;
        const QRectF first = layout->blockBoundingRect(frame->firstCursorPosition().block());
        const QRectF last = layout->blockBoundingRect(frame->lastCursorPosition().block());
        bars(0, first.top() - 9 - f.topMargin(),
             std::max(first.bottom(), last.bottom()) + 9 + f.bottomMargin(), f.leftMargin());
    }
}

QCoro::Task<void> SafeHtmlView::openLink(QString url) {
    const std::optional<QUrl> target = services::allowedExternalLink(url);
    if (!target || _dialog)
        co_return;
    QPointer<SafeHtmlView> self(this);
    const std::shared_ptr<UrlLauncher> launcher = _launcher ? _launcher : urlLauncher();
    QPointer<OpenLinkDialog> dialog = new OpenLinkDialog(services::shownHost(target->host()), window());
    _dialog = dialog;
    const int answer = co_await ui::openDialog(dialog.data());
    if (self)
        _dialog = nullptr;
    if (answer != QDialog::Accepted)
        co_return;
    bool opened = false;
    try {
        auto launching = launcher->launch(*target);
        opened = co_await std::move(launching);
    } catch (...) {
        if (self)
            MessageBar::show(self, QString::fromUtf8(websiteNotOpened), MessageBar::infoMs);
        co_return;
    }
    // The desktop answered, but nothing there could show the page (no browser installed).
    if (!opened && self)
        MessageBar::show(self, QStringLiteral("No browser could open this link."), MessageBar::infoMs);
}

// ---- OpenLinkDialog -----------------------------------------------------------------------------

OpenLinkDialog::OpenLinkDialog(const QString& host, QWidget* parent) : QDialog(parent), _host(host) {
    const QString title = QStringLiteral("Open in your browser?");
    setWindowTitle(title);
    setModal(true);
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(16);
    auto* heading = new QLabel(title, this);
    heading->setProperty("role", QStringLiteral("title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    // A host name has no spaces: zero-width breaks after its dots let a long one wrap instead of
    // widening the dialog or being cut off.
    QString shown = host;
    shown.replace(u'.', QStringLiteral(".\u200B"));
    _content = new QLabel(shown, this);
    _content->setObjectName(QStringLiteral("dialogContent"));
    _content->setAccessibleName(host);
    _content->setWordWrap(true);
    _content->setTextFormat(Qt::PlainText);
    QFont hostFont = _content->font();
    hostFont.setPixelSize(16);
    hostFont.setWeight(QFont::DemiBold);
    _content->setFont(hostFont);
    column->addWidget(_content);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setProperty("variant", QStringLiteral("text"));
    _cancel->setDefault(true);
    _open = new QPushButton(QStringLiteral("Open website"), this);
    _open->setProperty("variant", QStringLiteral("filled"));
    _open->setAutoDefault(false);
    buttons->addWidget(_cancel);
    buttons->addWidget(_open);
    column->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_open, &QPushButton::clicked, this, &QDialog::accept);
}

QString OpenLinkDialog::content() const {
    return _host;
}
QString OpenLinkDialog::shownText() const {
    return _content->text();
}

} // namespace vostel::ui
