// Bottom sheets: a panel that rises from the bottom edge of the window over a scrim, with a drag
// handle. It lives inside the window (no second top-level window), opens without a nested event loop
// and reports how it ended through `finished`.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vostel::ui {

class BottomSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int dismissed = -1;

    // `heightShare` is the largest part of the window height the sheet takes (1.0: full height).
    BottomSheet(QWidget* context, const QString& title, double heightShare = 1.0);

    // The column the caller fills; it scrolls when it is taller than the sheet may be.
    QVBoxLayout* content() const { return _content; }
    QString title() const { return _title; }
    // A bold heading (cut to `maxHeadingLines` lines when given) and, when given, a secondary line
    // under it. Returns the heading.
    QLabel* addHeader(const QString& heading, const QString& subheading = QString(), int maxHeadingLines = 0);
    // Adds a full-width row (icon, text, optional second line) that closes the sheet with `result`.
    QPushButton* addRow(const QString& iconName, const QString& text, int result,
                        const QString& subtitle = QString());
    // The same with a leading widget (an avatar) instead of an icon.
    QPushButton* addRow(QWidget* leading, const QString& text, int result,
                        const QString& subtitle = QString());
    // The handle can be dragged: the sheet opens at `initialShare` of the window height, moves between
    // `minimumShare` and the full height, and is dismissed when dragged down to its minimum.
    void setDraggable(double initialShare, double minimumShare);
    // A user's dismissal (scrim, Escape, back, dragging down) asks `guard` instead of closing, so a
    // form that is busy can refuse; the guard closes the sheet itself with `done` when it agrees.
    void setDismissGuard(std::function<void()> guard) { _guard = std::move(guard); }
    // The height the panel has now (for tests and the drag).
    int panelHeight() const;
    QWidget* panel() const { return _panel; }
    void open();
    void done(int result);
    // The user asks to dismiss the sheet; goes through the guard when one is set.
    void requestDismiss();
    // The sheets open over the window of `context`, newest last.
    static QList<BottomSheet*> openSheets(QWidget* context);

Q_SIGNALS:
    void finished(int result);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab and Shift+Tab go round the sheet's own controls, never to the page under the scrim.
    bool focusNextPrevChild(bool next) override;

private:
    void place();
    void dragTo(int height);
    void dragEnded();

    QString _title;
    double _heightShare;
    double _initialShare = 0;
    double _minimumShare = 0;
    int _dragHeight = -1; // the height chosen by dragging, -1 while none
    QWidget* _panel;
    QScrollArea* _scroll;
    QVBoxLayout* _content;
    std::function<void()> _guard;
    bool _done = false;
};

// A full-width list row: a leading widget (icon or avatar, may be null), a title and an optional
// second line; announced as "title, second line".
QPushButton* listRow(QWidget* parent, QWidget* leading, const QString& text,
                     const QString& subtitle = QString());

// Opens `sheet` and waits for it to end; the sheet is deleted afterwards. A sheet destroyed without
// ending counts as dismissed.
QCoro::Task<int> awaitSheet(QPointer<BottomSheet> sheet);

} // namespace vostel::ui
