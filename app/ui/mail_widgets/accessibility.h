// What assistive technology and the keyboard see of our own widgets: the on/off switch, overlays
// that are modal inside their window (bottom sheets, drawers, the full-page composer) and the
// containers they cover. While an overlay is shown, Tab and Shift+Tab go round its own controls,
// nothing it covers can take the focus, and what it covers leaves the accessibility tree; once it
// hides, the focus goes back where it was.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QString>

class QAbstractScrollArea;
class QWidget;

namespace vostel::ui {

// An on/off switch (track and knob) in the scheme's colours. The whole drawn control takes clicks;
// Space toggles it; assistive technology sees a checkable button (Qt's toggle button) with its
// state, named by the accessible name its row gives it.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {56, 36}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
};

// Makes `overlay` modal over its parent's area while it is shown. When it hides, the focus goes
// back where it was, else to the widget of its area marked with the property "mainContent". It is announced
// as a dialog named `name` (its header).
void makeModalOverlay(QWidget* overlay, const QString& name);
// The topmost shown overlay that covers `widget` (none when it is free or inside that overlay).
QWidget* coveringOverlay(const QWidget* widget);
// Moves the focus to the next (or previous) stop inside `overlay`, going round; answers true so a
// focusNextPrevChild override can return it.
bool focusWithin(QWidget* overlay, bool next);
// Exposes `button` as `role`: QAccessible::RadioButton for a segment of a choice,
// QAccessible::ListItem or PageTab for a navigation row (its check is its selection), Button for a
// toggle. Its name is its accessible name, else its text, else its tool tip.
void exposeButtonAs(QAbstractButton* button, QAccessible::Role role);
// Exposes a container as `role` (a List around navigation rows, a Grouping for a form), named `name`.
void exposeAs(QWidget* widget, QAccessible::Role role, const QString& name = QString());
// Rows made again after the rest of a pane would come last in the window's Tab order: puts them
// between `before` and `after` in the order shown. When the keyboard was on a row before (its
// accessible name `focused`, empty when it was elsewhere) it stays on the row of that name, else on
// the checked one.
void orderRows(QWidget* before, const QList<QAbstractButton*>& rows, QWidget* after, const QString& focused);
// The page keys (arrows, Page Up/Down, Space, Home, End) pressed in `body` scroll `area` around
// it, so a text that is no scroll area of its own reads by keyboard while the area takes no Tab
// stop of its own.
void scrollWithKeys(QWidget* body, QAbstractScrollArea* area);
// Whether `widget` counts for assistive technology and the keyboard: shown and not covered.
bool reachable(const QWidget* widget);

} // namespace vostel::ui
