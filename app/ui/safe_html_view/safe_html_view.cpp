#include "safe_html_view.h"

#include "app/async/tasks.h"
#include "app/services/safe_html/html_fragment.h"
#include "app/services/safe_html/safe_html.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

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
    if (type == QTextDocument::ImageResource) {
        QImage nothing(1, 1, QImage::Format_ARGB32);
        nothing.fill(Qt::transparent);
        return nothing;
    }
    return QByteArray(" ");
}

void DocumentView::showPlainText(const QString& text, int pixelSize, int lineHeightPercent) {
    setPlainText(text);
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
    fitHeight();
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

void emitNode(const GumboNode& node, QString& out, int depth);

void emitChildren(const GumboElement& element, QString& out, int depth) {
    for (unsigned i = 0; i < element.children.length; ++i)
        emitNode(*static_cast<const GumboNode*>(element.children.data[i]), out, depth + 1);
}

void emitNode(const GumboNode& node, QString& out, int depth) {
    if (depth > deepest)
        throw TooDeep();
    switch (node.type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
        out += QString::fromUtf8(node.v.text.text).toHtmlEscaped();
        return;
    case GUMBO_NODE_ELEMENT:
        break;
    default: // comments, documents, templates
        return;
    }
    const GumboElement& element = node.v.element;
    const std::string_view name = nameOf(element);
    if (among(renderedAsNothing, name))
        return;
    if (name == "blockquote") {
        // The renderer draws no left border on a block; a one-cell table's left cell border is the bar.
        out += QStringLiteral("<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
                              "style=\"border-collapse: collapse; margin-top: 8px; margin-bottom: 8px\"><tr>"
                              "<td style=\"border-left: 3px solid #8794aa; padding-left: 12px\">");
        emitChildren(element, out, depth);
        out += QStringLiteral("</td></tr></table>");
        return;
    }
    const QString tag = among(structural, name) ? QString::fromLatin1(name.data(), qsizetype(name.size()))
                                                : QStringLiteral("span");
    out += u'<' + tag;
    if (tag == QLatin1String("a")) {
        const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
        if (href)
            out += QStringLiteral(" href=\"%1\"").arg(QString::fromUtf8(href->value).toHtmlEscaped());
    } else if (tag == QLatin1String("table")) {
        out += QStringLiteral(" width=\"100%\" cellspacing=\"0\" "
                              "style=\"border-collapse: collapse; margin-top: 8px; margin-bottom: 8px\"");
    } else if (tag == QLatin1String("td") || tag == QLatin1String("th")) {
        out += spanAttributes(element);
        out += QStringLiteral(" style=\"padding: 8px; border: 1px solid #8794aa\"");
    }
    out += u'>';
    if (tag == QLatin1String("br") || tag == QLatin1String("hr"))
        return;
    emitChildren(element, out, depth);
    out += QStringLiteral("</") + tag + u'>';
}

QString tooComplex() {
    return QStringLiteral("<p>%1</p>").arg(services::safe_html::tooComplexText.toHtmlEscaped());
}

} // namespace

QString renderableHtml(const QString& html) {
    const QByteArray utf8 = html.toUtf8();
    const auto fragment = HtmlFragment::parse(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (!fragment)
        return tooComplex();
    QString out;
    out.reserve(html.size() + html.size() / 4);
    try {
        emitChildren(fragment->root().v.element, out, -1);
    } catch (const TooDeep&) {
        return tooComplex();
    }
    return out;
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

QCoro::Task<void> SafeHtmlView::openLink(QString url) {
    const std::optional<QUrl> target = services::allowedExternalLink(url);
    if (!target || _dialog)
        co_return;
    QPointer<SafeHtmlView> self(this);
    const std::shared_ptr<UrlLauncher> launcher = _launcher ? _launcher : urlLauncher();
    QPointer<OpenLinkDialog> dialog = new OpenLinkDialog(target->host(), window());
    _dialog = dialog;
    const int answer = co_await ui::openDialog(dialog.data());
    if (self)
        _dialog = nullptr;
    if (answer != QDialog::Accepted)
        co_return;
    try {
        auto launching = launcher->launch(*target);
        co_await std::move(launching);
    } catch (...) {
        if (self)
            MessageBar::show(self, QString::fromUtf8(websiteNotOpened), MessageBar::infoMs);
    }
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
