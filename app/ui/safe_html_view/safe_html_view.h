// Rendering of a message's sanitized HTML, and what a tap on one of its links may do.
// It is a second barrier behind the sanitizer: the markup is rebuilt once more for the renderer,
// without anything that loads, runs or styles; the renderer has no base address and every resource
// it asks for gets an empty placeholder, so nothing is ever read from disk or network. A link
// leaves the application only after the link rule passes again and the user confirms its host.
#pragma once

#include "app/ui/safe_html_view/url_launcher.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QTextBrowser>

#include <memory>

class QLabel;
class QPushButton;

namespace vostel::ui {

// A read-only text view that is as tall as its text (it scrolls with the page that holds it),
// keeps its text selectable, loads no resource and opens no link by itself.
class DocumentView : public QTextBrowser {
    Q_OBJECT
public:
    explicit DocumentView(QWidget* parent = nullptr);
    // Plain text at `pixelSize`, lines `lineHeightPercent` of that size apart.
    void showPlainText(const QString& text, int pixelSize, int lineHeightPercent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Answers every request with a non-empty placeholder: a null answer would let the document
    // load data:, file: and relative addresses on its own.
    QVariant loadResource(int type, const QUrl& name) override;
    // How many resources the renderer asked for so far.
    int resourceRequests() const { return _resourceRequests; }

protected:
    // What is copied leaves out the break opportunities the view added to long words.
    QMimeData* createMimeDataFromSelection() const override;
    // The base text style for the whole document (lines `lineHeightPercent` of the text size apart);
    // call after its content changed.
    void styleDocument(int pixelSize, int lineHeightPercent);
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitHeight();
    void applyColors();
    bool _colorsPending = false;
    int _resourceRequests = 0;
};

// Layout limits of the renderer's markup (see renderableHtml).
// Each level of nested tables about doubles the renderer's layout time (a table lays its cells out
// more than once), so deeper tables are laid out as plain blocks.
inline constexpr int maxTableDepth = 2;
inline constexpr int maxQuoteIndent = 4; // deeper quotes get no further indent or bar
inline constexpr int quoteIndent = 15;   // per level: a 3-pixel bar and 12 pixels of space
inline constexpr int quoteBarWidth = 3;
inline constexpr int breakEvery = 48; // characters of a word between two break opportunities
inline constexpr char16_t zeroWidthSpace = 0x200B;

// Counts the characters of the current word across pieces of text and inserts a zero-width space
// after every `breakEvery` of them (never inside a character or before a combining mark).
class BreakCounter {
public:
    QString insert(const QString& text);
    void reset() { _run = 0; }

private:
    qsizetype _run = 0;
};
// `text` with break opportunities in its long words.
QString withBreakOpportunities(const QString& text);

// The markup handed to the renderer for sanitized message HTML: only structural and text elements,
// no attributes except link targets that pass the link rule and table spans, tables full width with
// collapsed 1-pixel borders, quotes as indented blocks (the view paints their bars). Elements that
// could load or run anything are left out with their content. Its layout time grows linearly with
// the message: no tables for quotes, tables at most maxTableDepth deep, and break opportunities in
// long words.
QString renderableHtml(const QString& html);

class OpenLinkDialog;

class SafeHtmlView : public DocumentView {
    Q_OBJECT
public:
    static constexpr int textPixels = 16;
    static constexpr int lineHeightPercent = 160;

    // `launcher` opens confirmed links; none means the one installed with setUrlLauncher.
    explicit SafeHtmlView(const QString& html, QWidget* parent = nullptr,
                          std::shared_ptr<UrlLauncher> launcher = nullptr);

    const QString& html() const { return _html; }
    void setLauncher(std::shared_ptr<UrlLauncher> launcher) { _launcher = std::move(launcher); }

    // A tap on a link: checks the link rule, asks, and opens only on "Open website". Always
    // handled here; the renderer never follows a link.
    QCoro::Task<void> openLink(QString url);
    // The confirmation currently open, if any (tests answer it).
    OpenLinkDialog* openDialog() const { return _dialog; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _html;
    std::shared_ptr<UrlLauncher> _launcher;
    QPointer<OpenLinkDialog> _dialog;
};

// "Open in your browser?" naming only the host; "Cancel" gives no, "Open website" yes.
class OpenLinkDialog : public QDialog {
    Q_OBJECT
public:
    OpenLinkDialog(const QString& host, QWidget* parent);
    // The host named, and the label's text as shown (the same with break points after its dots).
    QString content() const;
    QString shownText() const;
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* openButton() const { return _open; }

private:
    QString _host;
    QLabel* _content;
    QPushButton* _cancel;
    QPushButton* _open;
};

inline constexpr const char* websiteNotOpened = "This website could not be opened.";

} // namespace vostel::ui
