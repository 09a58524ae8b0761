// The safe HTML view: what reaches the renderer, what it draws, and what a link tap may do.
#include "support/async_test.h"
#include "ui/safe_html_view/pixels.h"

#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/safe_html_view/safe_html_view.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"
#include "engine/plugin_registrar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

// The tests check the HTML mail view from two sides: they compare the markup that renderableHtml
// returns, and they show real widgets, then count pixels, read the document's text or click in it.
// Page holds one view in a shown window, RecordingLauncher stands in for the browser, and
// visibleDialog finds the question that a link tap raises. A tap is a task that goes from openLink
// to the dialog and from there to the launcher, so a test keeps the task, spins until the dialog
// shows, answers it and spins until the task is ready. The last test sends launches through a
// messenger to a plug-in handler instead.
constexpr QRgb red = 0xFFFF0000;
// The same colour as the #8794aa in the expected table markup, here with full alpha. The pixel
// scans compare it exactly, so a new border colour in the view has to be changed here as well.
constexpr QRgb border = 0xFF8794AA;

// At 40 by 40 the picture has 1600 red pixels, so a single copy drawn at full size already passes
// the limit of 1000 in the control check. PNG is lossless, so the red comes back exact.
QByteArray redPng() {
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A page holding one view, shown so that it paints and message bars have a page.
struct Page {
    // The window owns the view through Qt's parent link, so the raw pointer below is never deleted
    // by hand and is valid only as long as the Page.
    QWidget window;
    ui::SafeHtmlView* view;
    explicit Page(const QString& html, std::shared_ptr<ui::UrlLauncher> launcher = nullptr) {
        window.resize(640, 700);
        auto* column = new QVBoxLayout(&window);
        view = new ui::SafeHtmlView(html, &window, std::move(launcher));
        column->addWidget(view);
        // With all the stretch in the spacer, the view gets the height it asks for instead of
        // filling the 700 pixels.
        column->addStretch(1);
        window.show();
        // Handles the pending events before the constructor returns, so tests can measure and
        // click straight away.
        drain();
    }
    // Coordinates in the picture start at the view's own corner, not the window's. The quote tests
    // rely on this when they expect the bar at column 0.
    QImage image() { return view->grab().toImage(); }
};

// Plays the browser: it notes each URL it is given, then answers as the test chose. It is shared
// with the view, so the test can still read the list after the tap.
class RecordingLauncher : public ui::UrlLauncher {
public:
    // The three outcomes a caller has to tell apart: open gives true, decline gives false, and
    // fail throws.
    enum class Answer { open, decline, fail };
    explicit RecordingLauncher(Answer answer = Answer::open) : _answer(answer) {}
    std::vector<QUrl> launched;
    QCoro::Task<bool> launch(QUrl url) override {
        // Noted before the answer is chosen, so a failing launch counts as an attempt too. The
        // throw happens inside a coroutine and therefore reaches the caller when the task is
        // awaited.
        launched.push_back(url);
        if (_answer == Answer::fail)
            throw std::runtime_error("the browser could not be started");
        co_return _answer == Answer::open;
    }

private:
    Answer _answer;
};

// Searches the top-level widgets of the whole application, so it needs no pointer to the view.
// Hidden dialogs are passed over, because a closed one may still exist for a while. The result is
// null when none is showing, so tests wait for a dialog before they use it.
ui::OpenLinkDialog* visibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<ui::OpenLinkDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// Where the text `word` sits in the view's viewport.
QPoint positionOf(ui::SafeHtmlView* view, const QString& word) {
    const int at = view->document()->toPlainText().indexOf(word);
    QTextCursor cursor(view->document());
    // One past the start puts the cursor between the first and second characters, so a click lands
    // inside the word and not on its edge. Only the first occurrence counts; for a word that is
    // not there, indexOf gives -1 and the position becomes 0, the start of the document.
    cursor.setPosition(at + 1);
    return view->cursorRect(cursor).center();
}

} // namespace

// The same red picture is offered through a file URL, a data URL, a relative name and many kinds
// of element, next to plain red colours in styles and attributes. One count of red pixels can then
// cover them all.
TEST(SafeHtmlView, NothingThatLoadsIsDrawnEvenIfItReachedTheView) {
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("red.png")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(redPng());
    file.close();
    const QString fileUrl = QUrl::fromLocalFile(file.fileName()).toString();
    const QString dataUrl =
        QStringLiteral("data:image/png;base64,") + QString::fromLatin1(redPng().toBase64());
    // %1 becomes the file URL and %2 the data URL. The call to arg with two values fills both in
    // one pass, so a percent sign inside the first URL is not taken for a place marker.
    const QString html =
        QStringLiteral(
            "<p>Visible words</p>"
            "<img src=\"%1\"><img src=\"%2\"><img src=\"red.png\"><img src=\"https://example.com/r.png\">"
            "<iframe srcdoc=\"<body style='background:red'>x</body>\">frame text</iframe>"
            "<form><input value=\"typed\"><button style=\"background:#ff0000\">form button</button></form>"
            "<table background=\"%1\"><tr><td background=\"%2\">cell<br>cell<br>cell</td></tr></table>"
            "<div style=\"background-image: url(%2); height: 80px\">styled div</div>"
            "<table style=\"background-image: url(%1)\"><tr><td "
            "bgcolor=\"#ff0000\">coloured</td></tr></table>"
            "<p style=\"color: #ff0000; background: #ff0000\">red paragraph</p>"
            "<style>p { background-image: url(%1) }</style>"
            "<svg><rect width=\"50\" height=\"50\" fill=\"red\"/></svg>"
            "<video poster=\"%1\"></video><object data=\"%1\"></object><embed src=\"%1\">")
            .arg(fileUrl, dataUrl);

    // The same markup in a plain text browser draws red: the fixture is visible when not blocked.
    QTextBrowser plain;
    plain.resize(640, 700);
    plain.setHtml(html);
    plain.show();
    drain();
    // The control run asks for exact red. The real checks use a tolerance of 40, which also
    // catches pixels such as (215, 40, 40), so a blended or smoothed red would still be found.
    ASSERT_GT(test::pixelsNear(plain.grab().toImage(), red), 1000);

    Page page(html);
    EXPECT_EQ(test::pixelsNear(page.image(), red, 40), 0);
    // An empty view would have no red either, so the text has to be there. The red paragraph keeps
    // its words and loses only its colours.
    const QString text = page.view->document()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Visible words")));
    EXPECT_TRUE(text.contains(QStringLiteral("red paragraph")));
    for (const char* gone : {"frame text", "form button", "typed"})
        EXPECT_FALSE(text.contains(QLatin1String(gone))) << gone;
    // Not even a placeholder box stands in for an image.
    EXPECT_FALSE(text.contains(QChar::ObjectReplacementCharacter));

    // Behind the rebuilt markup, the renderer itself loads nothing: given images and background
    // images directly, it draws none of them.
    QWidget holder;
    holder.resize(640, 700);
    // A DocumentView filled directly skips the rewriting done for SafeHtmlView, so this part tests
    // the renderer alone.
    auto* bare = new ui::DocumentView(&holder);
    bare->resize(640, 700);
    bare->setHtml(
        QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"red.png\">"
                       "<table background=\"%1\"><tr><td background=\"%2\">cell<br>cell</td></tr></table>"
                       "<div style=\"background-image: url(%2)\">styled<br>div</div>"
                       "<style>p { background-image: url(%1) }</style><p>para<br>graph</p>")
            .arg(fileUrl, dataUrl));
    holder.show();
    drain();
    EXPECT_EQ(test::pixelsNear(bare->grab().toImage(), red, 40), 0);
    // The file exists and holds a 40 by 40 picture, so an answer of 1 by 1 shows that it was not
    // read. Both this answer and the one for a style sheet must be real values, not null ones.
    const QVariant answer = bare->loadResource(QTextDocument::ImageResource, QUrl(fileUrl));
    ASSERT_EQ(answer.userType(), QMetaType::QImage);
    EXPECT_EQ(answer.value<QImage>().size(), QSize(1, 1));
    EXPECT_FALSE(bare->loadResource(QTextDocument::StyleSheetResource, QUrl(fileUrl)).isNull());
}

TEST(SafeHtmlView, TablesAndQuotesGetTheirBordersAndTextItsSize) {
    const QString rendered = ui::renderableHtml(QStringLiteral(
        "<table><tr><td colspan=\"2\" rowspan=\"9\" style=\"color:red\" onclick=\"x()\">a</td></tr></table>"
        "<blockquote>quoted</blockquote><font color=\"red\">font</font><a href=\"https://example.com/\" "
        "style=\"x\">l</a>"));
    // The strings must match exactly, so the order of attributes and the spacing count too. Of the
    // cell's attributes only colspan survives; rowspan, style and onclick are gone, and font turns
    // into a bare span.
    EXPECT_EQ(
        rendered,
        QStringLiteral(
            "<table width=\"100%\" cellspacing=\"0\" style=\"border-collapse: collapse; margin-top: 8px; "
            "margin-bottom: 8px\"><tbody><tr>"
            "<td colspan=\"2\" style=\"padding: 8px; border: 1px solid #8794aa\">a</td></tr></tbody></table>"
            "<div style=\"margin-left: 15px; margin-top: 8px; margin-bottom: 8px\"><div>quoted</div></div>"
            "<span>font</span><a href=\"https://example.com/\">l</a>"));

    Page table(QStringLiteral("<table><tr><td>one</td><td>two</td></tr></table>"));
    const QImage cells = table.image();
    // Full width: the outer border runs along (nearly) the whole view.
    int widest = 0;
    for (int y = 0; y < cells.height(); ++y) {
        // Despite its name this counts all border pixels in the row, adjacent or not. A row that
        // crosses only the upright borders gives a few, while one along a horizontal border gives
        // nearly the full width, so the largest count measures the table.
        int run = 0;
        for (int x = 0; x < cells.width(); ++x)
            run += QColor(cells.pixel(x, y)).rgb() == QColor::fromRgb(border).rgb();
        widest = std::max(widest, run);
    }
    // Four pixels of slack for the ends of the line.
    EXPECT_GE(widest, cells.width() - 4);

    Page quote(QStringLiteral("<blockquote>first line<br>second line</blockquote>"));
    const QImage bar = quote.image();
    // Only a left bar: every border pixel sits in the first few columns, three of them wide.
    int inBar = 0, elsewhere = 0;
    for (int y = 0; y < bar.height(); ++y)
        for (int x = 0; x < bar.width(); ++x)
            if (QColor(bar.pixel(x, y)).rgb() == QColor::fromRgb(border).rgb())
                (x < 3 ? inBar : elsewhere) += 1;
    // The bar is three columns wide, so this asks for more than 20 rows of it. Two lines of about
    // 25.6 pixels make some 51 rows, or about 153 pixels, well above the 60.
    EXPECT_GT(inBar, 3 * 20);
    EXPECT_EQ(elsewhere, 0);
    // The quoted text starts right of the bar and its padding.
    EXPECT_GE(positionOf(quote.view, QStringLiteral("first")).x(), 12);

    EXPECT_EQ(quote.view->font().pixelSize(), 16);
    Page lines(QStringLiteral("<p>one<br>two</p>"));
    // The br keeps both lines in one block, so the distance is read from the line layout. 16 times
    // 1.6 is 25.6, and anything from 24.6 to 26.6 passes.
    EXPECT_NEAR(test::lineDistance(lines.view), 16 * 1.6, 1.0);
    EXPECT_TRUE(quote.view->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// How many times `needle` occurs in `text`.
int count(const QString& text, const QString& needle) {
    // With a needle such as "<table" this counts opening tags only, since a closing tag has a
    // slash after the bracket. A single QChar converts to QString, so characters can be counted
    // the same way.
    return int(text.count(needle));
}

TEST(SafeHtmlView, LayoutCostIsBoundedByConstruction) {
    // Thirty nested quotes (the sanitizer's depth limit) are indented blocks, never tables, and only
    // the first few levels indent further.
    QString quotes;
    // The quotes are never closed, so each one sits inside the one before it.
    for (int i = 0; i < 30; ++i)
        quotes += QStringLiteral("<blockquote>level %1").arg(i);
    const QString quoted = ui::renderableHtml(quotes);
    EXPECT_EQ(count(quoted, QStringLiteral("<table")), 0);
    // An indented quote writes margin-left once, so this counts the indented levels. The next
    // check shows that the deeper levels lose the indent but keep their text.
    EXPECT_EQ(count(quoted, QStringLiteral("margin-left")), ui::maxQuoteIndent);
    EXPECT_EQ(count(quoted, QStringLiteral("level ")), 30);

    // Tables nest at most two deep; the cells of deeper ones run on as text in blocks.
    QString tables;
    // Each table leaves its second cell open, and the next table starts inside that cell. That
    // gives eight levels with two cells in each.
    for (int i = 0; i < 8; ++i)
        tables += QStringLiteral("<table><tr><td>cell %1</td><td>").arg(i);
    const QString nested = ui::renderableHtml(tables);
    EXPECT_EQ(count(nested, QStringLiteral("<table")), ui::maxTableDepth);
    // Two cells for each level that is still a table. The cells of flattened levels must not write
    // td, yet all eight texts have to remain.
    EXPECT_EQ(count(nested, QStringLiteral("<td")), 2 * ui::maxTableDepth);
    EXPECT_EQ(count(nested, QStringLiteral("cell ")), 8);
    // A table beside a flattened one is still a table: only depth counts.
    const QString beside = ui::renderableHtml(QStringLiteral(
        "<table><tr><td><table><tr><td><table><tr><td>a</td><td>b</td></tr></table></td></tr></table></td>"
        "<td><table><tr><td>c</td></tr></table></td></tr></table>"));
    // Four tables go in. The one holding a and b is at depth three and is flattened; the outer
    // table and the two at depth two stay, which makes three.
    EXPECT_EQ(count(beside, QStringLiteral("<table")), 3);

    // A word longer than the break distance gets a zero-width break opportunity every that many
    // characters, across inline elements too; white space starts a new word.
    const QChar zwsp(ui::zeroWidthSpace);
    // Breaks fall after one, two and three full distances, with five characters left over. The
    // remainder keeps the end of the word off a break position, so the count of three is clear.
    const QString word(3 * ui::breakEvery + 5, u'w');
    const QString broken = ui::renderableHtml(QStringLiteral("<p>") + word + QStringLiteral("</p>"));
    EXPECT_EQ(count(broken, zwsp), 3);
    // With the breaks removed, the markup must equal the input, so nothing else was added or lost.
    EXPECT_EQ(QString(broken).remove(zwsp), QStringLiteral("<p>") + word + QStringLiteral("</p>"));
    // One half is shorter than the break distance, but two together are longer. Joined across the
    // b element they need one break; the same halves with a space between them need none.
    const QString half(ui::breakEvery / 2 + 1, u'h');
    EXPECT_EQ(count(ui::renderableHtml(QStringLiteral("<p>") + half + QStringLiteral("<b>") + half +
                                       QStringLiteral("</b></p>")),
                    zwsp),
              1);
    EXPECT_EQ(count(ui::renderableHtml(QStringLiteral("<p>") + half + QStringLiteral(" ") + half +
                                       QStringLiteral("</p>")),
                    zwsp),
              0);
    // Never between a character and its combining mark, nor inside a surrogate pair.
    QString marks;
    // Each round adds four UTF-16 units: the letter, its combining accent and the two surrogates
    // of the emoji. Most positions in the text are therefore ones where a break is not allowed.
    for (int i = 0; i < 3 * ui::breakEvery; ++i)
        marks += QStringLiteral("e\u0301\U0001F600");
    const QString spaced = ui::withBreakOpportunities(marks);
    for (qsizetype i = spaced.indexOf(zwsp); i >= 0; i = spaced.indexOf(zwsp, i + 1)) {
        // Guards the index used in the next two checks, and also demands that no break ends the
        // text.
        ASSERT_LT(i + 1, spaced.size());
        EXPECT_FALSE(spaced[i + 1].isMark());
        EXPECT_FALSE(spaced[i + 1].isLowSurrogate());
    }
    // Without a single break the loop above would check nothing and still pass.
    EXPECT_GT(count(spaced, zwsp), 0);
}

TEST(SafeHtmlView, LongWordsWrapAndCopyWithoutTheirBreaks) {
    // 2003 characters without a space, so the text can wrap only at inserted breaks. The different
    // ending shows that the tail of the word is still there.
    const QString word = QString(2000, u'x') + QStringLiteral("end");
    Page page(QStringLiteral("<p>") + word + QStringLiteral("</p>"));
    // It wraps within the view's width.
    EXPECT_LE(page.view->document()->idealWidth(), page.view->viewport()->width() + 1);
    // More than 160 pixels, ten lines of 16, which a single unwrapped line would not reach.
    EXPECT_GT(page.view->document()->size().height(), 10 * 16);
    page.view->selectAll();
    page.view->copy();
    // The breaks are in the document but must not be in the copied text, or a long address or code
    // pasted elsewhere would carry invisible characters.
    EXPECT_EQ(QApplication::clipboard()->text(), word);

    // The plain-text body view too.
    QWidget holder;
    holder.resize(640, 700);
    auto* plain = new ui::DocumentView(&holder);
    plain->resize(640, 700);
    plain->showPlainText(QStringLiteral("before ") + word, 16, 160);
    holder.show();
    drain();
    EXPECT_LE(plain->document()->idealWidth(), plain->viewport()->width() + 1);
    plain->selectAll();
    plain->copy();
    // The same rule for plain text: the ordinary space is copied, the inserted breaks are not.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before ") + word);
}

TEST(SafeHtmlView, LinksFailingTheRuleNeverBecomeAnchors) {
    // Were the sanitizer ever to let one through, the view still writes no such anchor.
    const QString rendered = ui::renderableHtml(QStringLiteral(
        "<a href=\"javascript:alert(1)\">j</a><a href=\"file:///etc/passwd\">f</a><a href=\"/relative\">r</a>"
        "<a href=\"http://example.com/\">h</a><a href=\"https://user@example.com/\">u</a>"
        "<a href=\"HTTPS://Example.com:443/ok\">ok</a>"));
    // A refused link keeps its text and loses only its href. The accepted one is written in normal
    // form: scheme and host in lower case, and the default port 443 dropped.
    EXPECT_EQ(rendered, QStringLiteral("<a>j</a><a>f</a><a>r</a><a>h</a><a>u</a>"
                                       "<a href=\"https://example.com/ok\">ok</a>"));
    Page page(
        QStringLiteral("<a href=\"javascript:alert(1)\">j</a> <a href=\"https://example.com/\">ok</a>"));
    QStringList anchors;
    // Looks at what the document holds after parsing, not at the markup. A fragment is a run of
    // text with one character format, so walking blocks and then fragments reaches all the text,
    // and anchorHref is empty where there is no link.
    for (QTextBlock b = page.view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (!it.fragment().charFormat().anchorHref().isEmpty())
                anchors << it.fragment().charFormat().anchorHref();
    EXPECT_EQ(anchors, QStringList{QStringLiteral("https://example.com/")});
}

TEST(SafeHtmlView, PreformattedTextKeepsItsLeadingBlankLine) {
    // What the sanitizer writes for "<pre>\n\nline</pre>" (one line feed more than the text).
    Page page(QStringLiteral("<pre>\n\nline one\n  line two</pre>"));
    // HTML drops one line feed directly after the pre tag. Of the two in the input one remains,
    // and it is the blank first line of the text.
    EXPECT_EQ(page.view->document()->toPlainText(), QStringLiteral("\nline one\n  line two"));
    EXPECT_EQ(ui::renderableHtml(QStringLiteral("<pre>\nx</pre>")),
              QStringLiteral("<pre style=\"white-space: pre-wrap\">x</pre>"));
}

TEST(SafeHtmlView, NestedQuotesGetOneBarPerLevel) {
    // The inner quote has two lines and the outer one adds a line before and after it. That is why
    // the outer bar must be more than 30 rows longer: two more lines of about 25.6 pixels make
    // roughly 51.
    Page page(QStringLiteral("<blockquote>outer<blockquote>inner line<br>and more</blockquote>outer again"
                             "</blockquote>"));
    const QImage image = page.image();
    // Columns that hold the bar colour, and in how many rows.
    std::vector<int> rows(std::size_t(image.width()), 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)).rgb() == QColor::fromRgb(border).rgb())
                ++rows[std::size_t(x)];
    for (int x = 0; x < image.width(); ++x) {
        // The outer bar starts at column 0 and the inner one a full indent further right, each
        // quoteBarWidth wide. Bar colour in any other column fails the test, which also rules out
        // a frame round the quote.
        const bool outerBar = x < ui::quoteBarWidth;
        const bool innerBar = x >= ui::quoteIndent && x < ui::quoteIndent + ui::quoteBarWidth;
        if (outerBar || innerBar)
            EXPECT_GT(rows[std::size_t(x)], 40) << x;
        else
            EXPECT_EQ(rows[std::size_t(x)], 0) << x;
    }
    // The outer bar runs the whole quote, the inner one only beside the inner quote.
    EXPECT_GT(rows[0], rows[std::size_t(ui::quoteIndent)] + 30);
    // Text in the second level starts after two indents; three pixels are allowed for rounding and
    // bearing.
    EXPECT_GE(positionOf(page.view, QStringLiteral("inner")).x(), 2 * ui::quoteIndent - 3);
}

TEST(SafeHtmlView, TooDeepMarkupShowsTheComplexityText) {
    // Eighty open divs, with the only text at the very bottom.
    QString html;
    for (int i = 0; i < 80; ++i)
        html += QStringLiteral("<div>");
    html += QStringLiteral("deep");
    // The notice replaces the whole message. Nothing of the original is shown, not even the word
    // that was inside.
    EXPECT_EQ(ui::renderableHtml(html),
              QStringLiteral("<p>This HTML message is too complex to display safely.</p>"));
}

TEST(SafeHtmlView, LinksOutsideTheRuleOpenNoDialog) {
    auto launcher = std::make_shared<RecordingLauncher>();
    Page page(QStringLiteral("<p><a href=\"http://example.com/plain\">plain link</a> and "
                             "<a href=\"https://example.com/x\">secure link</a></p>"),
              launcher);
    // A real click on the http link: no dialog.
    QTest::mouseClick(page.view->viewport(), Qt::LeftButton, {},
                      positionOf(page.view, QStringLiteral("plain")));
    drain();
    EXPECT_EQ(visibleDialog(), nullptr);
    // Each address breaks the rule in its own way: plain http, a port other than 443, a user name,
    // other schemes, no scheme, and no host.
    for (const char* url : {"http://example.com/", "https://example.com:8443/", "https://user@example.com/",
                            "mailto:a@example.com", "javascript:alert(1)", "/relative", "https://"}) {
        // Calls the tap handler directly, so the rule is tested there too and not only where
        // anchors are written. The task has to end by itself, as nobody answers a dialog here.
        test::run(page.view->openLink(QString::fromLatin1(url)));
        EXPECT_EQ(visibleDialog(), nullptr) << url;
    }
    // The https link, clicked for real, asks.
    QTest::mouseClick(page.view->viewport(), Qt::LeftButton, {},
                      positionOf(page.view, QStringLiteral("secure")));
    // The dialog appears some time after the click, so the test has to spin and cannot look at
    // once.
    ASSERT_TRUE(spinUntil([] { return visibleDialog() != nullptr; }));
    EXPECT_EQ(visibleDialog()->content(), QStringLiteral("example.com"));
    visibleDialog()->cancelButton()->click();
    // Lets the cancelled tap run to its end first, so that a launch made late would still be seen
    // below.
    drain();
    EXPECT_TRUE(launcher->launched.empty());
}

TEST(SafeHtmlView, TheDialogNamesOnlyTheHostAndOnlyOpenWebsiteOpens) {
    auto launcher = std::make_shared<RecordingLauncher>();
    Page page(QStringLiteral("<p>text</p>"), launcher);
    // The path, query and fragment are there to be left out of the dialog and yet arrive unchanged
    // at the launcher.
    const QString url =
        QStringLiteral("https://news.example.com/campaign/2024/03/a-very-long-path/with/many/segments"
                       "?utm_source=mail&id=1234567890#section-two");

    // The task stays open until the dialog is answered, so it is kept in a variable and polled
    // instead of being waited for here.
    auto tap = async::share(page.view->openLink(url));
    ASSERT_TRUE(spinUntil([] { return visibleDialog() != nullptr; }));
    ui::OpenLinkDialog* dialog = visibleDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open in your browser?"));
    EXPECT_EQ(dialog->content(), QStringLiteral("news.example.com"));
    // Collects the text of every label in the dialog, so a further label showing the path or the
    // query would fail the comparison. Zero-width breaks are taken out first, because they are not
    // part of the host name.
    QStringList texts;
    for (auto* label : dialog->findChildren<QLabel*>())
        texts << label->text().remove(QChar(0x200B));
    EXPECT_EQ(texts, (QStringList{"Open in your browser?", "news.example.com"}));
    EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dialog->openButton()->text(), QStringLiteral("Open website"));

    // A click outside the dialog and Escape open nothing.
    QTest::mouseClick(page.view->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    drain();
    EXPECT_TRUE(launcher->launched.empty());
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Escape must also finish the waiting tap, not just hide the dialog. The next tap starts from
    // a clean state.
    ASSERT_TRUE(spinUntil([&] { return tap.isReady(); }));
    EXPECT_TRUE(launcher->launched.empty());

    auto second = async::share(page.view->openLink(url));
    ASSERT_TRUE(spinUntil([] { return visibleDialog() != nullptr; }));
    visibleDialog()->openButton()->click();
    ASSERT_TRUE(spinUntil([&] { return second.isReady(); }));
    ASSERT_EQ(launcher->launched.size(), 1u);
    // The dialog showed only the host, but the browser gets the complete address.
    EXPECT_EQ(launcher->launched[0], QUrl(url));
    // A successful launch leaves no message behind.
    EXPECT_EQ(ui::MessageBar::current(page.view), nullptr);
}

TEST(SafeHtmlView, AFailingLaunchShowsItsMessageADeclinedOneNothing) {
    // Pairs an outcome of the launcher with the message it must lead to. Both outcomes here show
    // one: an exception and a plain false get different texts.
    struct Case {
        RecordingLauncher::Answer answer;
        const char* message;
    };
    // A launch that failed, and one the desktop answered with "nothing here can open it".
    for (const Case c : {Case{RecordingLauncher::Answer::fail, "This website could not be opened."},
                         Case{RecordingLauncher::Answer::decline, "No browser could open this link."}}) {
        auto launcher = std::make_shared<RecordingLauncher>(c.answer);
        Page page(QStringLiteral("<p>text</p>"), launcher);
        auto tap = async::share(page.view->openLink(QStringLiteral("https://example.com/")));
        ASSERT_TRUE(spinUntil([] { return visibleDialog() != nullptr; }));
        visibleDialog()->openButton()->click();
        ASSERT_TRUE(spinUntil([&] { return tap.isReady(); }));
        // Exactly one attempt in both cases, so neither a failure nor a refusal is tried again.
        EXPECT_EQ(launcher->launched.size(), 1u);
        ui::MessageBar* bar = ui::MessageBar::current(page.view);
        // Stops the test before the null pointer would be used in the checks that follow.
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->text(), QString::fromUtf8(c.message));
        EXPECT_EQ(bar->durationMs(), 4000);
    }
}

TEST(UrlLauncher, GoesThroughThePluginChannel) {
    engine::Messenger messenger;
    engine::PluginRegistrar registrar(messenger.hostSide());
    std::vector<QUrl> opened;
    // The handler captures this by reference, so changing it later changes the plug-in's next
    // answer without registering again.
    bool answer = true;
    engine::UrlLauncherPlugin::registerWith(registrar, [&](const QUrl& url) {
        opened.push_back(url);
        return answer;
    });
    ui::ChannelUrlLauncher launcher(messenger.appSide());
    EXPECT_TRUE(test::run(launcher.launch(QUrl(QStringLiteral("https://example.com/a?b=c")))));
    answer = false;
    EXPECT_FALSE(test::run(launcher.launch(QUrl(QStringLiteral("https://example.com/")))));
    // Both launches reached the handler, so the false above was its answer and not a lost call.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://example.com/a?b=c")));

    // Without the plug-in the launch fails rather than answering "no".
    engine::Messenger bare;
    // This messenger has no plug-in registered on its host side. The launcher must throw, because
    // a false would be taken for a desktop that cannot open the link, and the two have different
    // messages.
    ui::ChannelUrlLauncher orphan(bare.appSide());
    EXPECT_THROW(test::run(orphan.launch(QUrl(QStringLiteral("https://example.com/")))), std::runtime_error);
}
