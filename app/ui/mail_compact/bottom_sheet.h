// Bottom sheets of the compact presentation: a panel that rises from the bottom edge of the window
// over a scrim, with a drag handle. It lives inside the window (no second top-level window), opens
// without a nested event loop and reports how it ended through `finished`.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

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
    // Adds a full-width row (icon, text, optional second line) that closes the sheet with `result`.
    QPushButton* addRow(const QString& iconName, const QString& text, int result, const QString& subtitle = QString());
    void open();
    void done(int result);
    // The sheets open over the window of `context`, newest last.
    static QList<BottomSheet*> openSheets(QWidget* context);

Q_SIGNALS:
    void finished(int result);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QString _title;
    double _heightShare;
    QWidget* _panel;
    QScrollArea* _scroll;
    QVBoxLayout* _content;
    bool _done = false;
};

// Opens `sheet` and waits for it to end; the sheet deletes itself afterwards.
QCoro::Task<int> awaitSheet(QPointer<BottomSheet> sheet);

} // namespace vostel::ui
