/*
 * Gives widgets the accessible roles, names, states and actions that screen readers see, and makes
 * a child widget act as a modal overlay inside its window. The shared state is the list behind
 * overlays(): an OverlayGuard adds its overlay on show and takes it off on hide, and
 * coveringOverlay() reads the list to tell whether a widget is covered. The accessible interfaces,
 * the Tab walk in focusWithin() and the focus watcher rest on that one answer, so the list must
 * change before anything is announced or focused. makeModalOverlay() ties the parts together; the
 * switch, row ordering and key scrolling stand beside them.
 */
#include "accessibility.h"

#include "app/ui/theme/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <functional>

namespace vostel::ui {

namespace {

// ---- Switch -------------------------------------------------------------------------------------

// A button under the role it plays: Qt 6.4 has no switch role and reports every checkable button
// as a check box. A switch is a checkable button (what the bridges pass on as a toggle), a segment
// a radio button, a navigation row an item whose check is its selection.
class ButtonAccessible : public QAccessibleWidget {
public:
    ButtonAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
    // The cast is unchecked: this interface may be made for a QAbstractButton only, as
    // accessibleFactory() and exposeButtonAs() do.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
    // A row that cannot be selected (it opens something) is a plain button.
    QAccessible::Role role() const override {
        // Worked out on each call, so a row made checkable later changes from Button to its given
        // role without a new interface.
        const QAccessible::Role r = QAccessibleWidget::role();
        return (r == QAccessible::ListItem || r == QAccessible::PageTab || r == QAccessible::RadioButton) &&
                       !button()->isCheckable()
                   ? QAccessible::Button
                   : r;
    }
    bool selects() const { return role() == QAccessible::ListItem || role() == QAccessible::PageTab; }

    QString text(QAccessible::Text t) const override {
        // The name falls back in steps: what Qt finds, then the button text without its mnemonic
        // mark ("&Reply" reads "Reply"), then the tooltip, which names icon-only buttons.
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            text = button()->text().remove(QLatin1Char('&'));
        if (t == QAccessible::Name && text.isEmpty())
            text = button()->toolTip();
        return text;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (coveringOverlay(widget()))
            s.invisible = true;
        // List items and page tabs report their check as selection; radio buttons and switches
        // report it as a check. A button never carries both pairs.
        if (selects()) {
            s.selectable = true;
            s.selected = button()->isChecked();
        } else if (button()->isCheckable()) {
            s.checkable = true;
            s.checked = button()->isChecked();
        }
        s.pressed = button()->isDown();
        return s;
    }
    QStringList actionNames() const override {
        if (!widget()->isEnabled())
            return QAccessibleWidget::actionNames();
        // A switch offers toggle before press, so toggle is its first action. A selectable row
        // offers press without toggle, as its check is reported as selection.
        QStringList names{pressAction()};
        if (button()->isCheckable() && !selects())
            names.prepend(toggleAction());
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (!widget()->isEnabled())
            return;
        // Both names go through click(), so a screen reader's action emits the same signals as a
        // mouse click.
        if (name == toggleAction() || name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == toggleAction() || name == pressAction())
            return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }
};

// Qt asks with the class name of the object and then of its base classes, so subclasses of Switch
// match too. Null passes the question on to the other factories.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    if (object && object->isWidgetType() && className == QLatin1String(Switch::staticMetaObject.className()))
        return new ButtonAccessible(static_cast<QWidget*>(object), QAccessible::Button);
    return nullptr;
}

void installFactory() {
    // The static initialiser registers the factory once, however many switches are built.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// ---- Modal overlays -----------------------------------------------------------------------------

// The overlays, oldest shown first.
QList<QPointer<QWidget>>& overlays() {
    // The last entry is the topmost overlay. A destroyed overlay leaves a null entry until the
    // next show prunes it, so readers must test each one.
    static QList<QPointer<QWidget>> list;
    return list;
}

bool isOverlay(const QWidget* w) {
    return w && w->property("modalOverlay").toBool();
}

// The same children Qt's own widget interface lists, less the ones an overlay covers.
QList<QWidget*> uncoveredChildren(const QWidget* parent) {
    QList<QWidget*> list;
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        // Windows and menus are not part of their parent's content, and the focus frame, rubber
        // band and spin box editor are Qt's own helpers.
        if (!w || w->isWindow() || qobject_cast<QFocusFrame*>(w) || qobject_cast<QMenu*>(w) ||
            w->objectName() == QLatin1String("qt_rubberband") ||
            w->objectName() == QLatin1String("qt_spinbox_lineedit"))
            continue;
        if (!coveringOverlay(w))
            list << w;
    }
    return list;
}

// A widget an overlay may cover part of: it lists only what is not covered, and counts as not
// shown while it is covered itself.
class CoverAwareAccessible : public QAccessibleWidget {
public:
    CoverAwareAccessible(QWidget* w, QAccessible::Role role, const QString& name = QString())
        : QAccessibleWidget(w, role), _name(name) {}

    QString text(QAccessible::Text t) const override {
        // An accessible name set on the widget wins; `_name` serves only while there is none.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty() && !_name.isEmpty())
            return _name;
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (coveringOverlay(widget()))
            s.invisible = true;
        if (isOverlay(widget()))
            s.modal = true;
        return s;
    }
    int childCount() const override {
        // A covered widget reports no children, so its whole subtree drops out for a reader that
        // still holds its interface. child() and indexOfChild() must make the same test to agree
        // with this count.
        return coveringOverlay(widget()) ? 0 : int(uncoveredChildren(widget()).size());
    }
    QAccessibleInterface* child(int index) const override {
        if (coveringOverlay(widget()))
            return nullptr;
        // The list is built anew on each call, so an index holds only until an overlay shows or
        // hides; announceCover() sends the reorder event that tells readers to ask again.
        const QList<QWidget*> list = uncoveredChildren(widget());
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list[index])
                                                 : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || coveringOverlay(widget()))
            return -1;
        return int(uncoveredChildren(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // Children are kept in stacking order, so going from the last to the first finds the one
        // painted on top where siblings overlap.
        for (int i = childCount() - 1; i >= 0; --i)
            if (QAccessibleInterface* c = child(i); c && !c->state().invisible && c->rect().contains(x, y))
                return c;
        return nullptr;
    }

private:
    QString _name;
};

// Gives `w` our own interface (Qt keeps the first one it made for an object, so the old one goes).
void replaceAccessible(QWidget* w, const std::function<QAccessibleInterface*(QAccessible::Role)>& make,
                       QAccessible::Role role) {
    // The first call wins: a later one with another role changes nothing. A parent already exposed
    // with a role thus keeps it when an overlay is added to it.
    if (w->property("ownAccessible").toBool())
        return;
    w->setProperty("ownAccessible", true);
    // NoRole means "keep the present role", which has to be read before the old interface is
    // deleted.
    if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(w)) {
        if (role == QAccessible::NoRole)
            role = old->role();
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
    }
    // With no old interface to copy from, the role depends on whether the widget is a window.
    if (role == QAccessible::NoRole)
        role = w->isWindow() ? QAccessible::Window : QAccessible::Client;
    QAccessible::registerAccessibleInterface(make(role));
}

void coverAware(QWidget* w, QAccessible::Role role, const QString& name = QString()) {
    replaceAccessible(
        w, [w, name](QAccessible::Role r) { return new CoverAwareAccessible(w, r, name); }, role);
}

// A stop is where Tab may land within `overlay`: strictly inside it, visible, enabled, taking Tab
// focus, and not under a second overlay opened above.
bool isStop(const QWidget* w, const QWidget* overlay) {
    return w != overlay && overlay->isAncestorOf(w) && w->isVisible() && w->isEnabled() &&
           (w->focusPolicy() & Qt::TabFocus) && !coveringOverlay(w);
}

// Nothing to go back to (the overlay opened before anything had the focus, or what had it has
// gone): the page's main content takes it, so its keys and shortcuts work.
void focusMainContent(QWidget* area) {
    if (!area)
        return;
    for (QWidget* w : area->findChildren<QWidget*>())
        if (w->property("mainContent").toBool() && reachable(w)) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
}

// The overlay's first stop, or the overlay itself when it has none.
void focusFirst(QWidget* overlay) {
    // Focusing the overlay itself first makes focusWithin() start from it; otherwise the walk
    // would go on from a control inside that already had the focus.
    overlay->setFocus(Qt::PopupFocusReason);
    focusWithin(overlay, true);
}

void announceCover(QWidget* overlay) {
    QWidget* parent = overlay->parentWidget();
    if (!parent)
        return;
    // Screen readers learn that the page behind has left (or come back).
    for (QObject* o : parent->children())
        if (auto* w = qobject_cast<QWidget*>(o); w && w != overlay && !w->isWindow()) {
            // The event names the state that changed, not its new value, so the same one serves
            // for covering and uncovering. Readers then query the widget, which is why the list
            // must be up to date by now.
            QAccessible::State changed;
            changed.invisible = true;
            QAccessibleStateChangeEvent event(w, changed);
            QAccessible::updateAccessibility(&event);
        }
    QAccessibleEvent reorder(parent, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reorder);
}

// Follows one overlay: where the focus was before it showed, and taking the focus back from what
// it covers.
class OverlayGuard : public QObject {
public:
    // The overlay owns its guard, so the plain `_overlay` pointer does not outlive the widget.
    explicit OverlayGuard(QWidget* overlay) : QObject(overlay), _overlay(overlay) {
        overlay->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != _overlay)
            return false;
        if (event->type() == QEvent::Show)
            shown();
        else if (event->type() == QEvent::Hide)
            hidden();
        return false;
    }

private:
    void shown() {
        // An overlay shown again moves to the top: with A and B listed, showing A gives B, A.
        overlays().removeAll(_overlay);
        overlays().removeAll(nullptr);
        overlays() << _overlay;
        QWidget* focus = QApplication::focusWidget();
        // Focus already inside the overlay is not remembered, since it could not be returned to
        // once the overlay hides.
        if (focus && focus != _overlay && !_overlay->isAncestorOf(focus))
            _returnFocus = focus;
        announceCover(_overlay);
        // The focus never stays on what is now covered.
        if (!focus || coveringOverlay(focus) == _overlay)
            focusFirst(_overlay);
    }
    void hidden() {
        // It leaves the list first; otherwise reachable() could still count the widget to return
        // to as covered.
        overlays().removeAll(_overlay);
        announceCover(_overlay);
        QWidget* focus = QApplication::focusWidget();
        // The focus moves only if it was nowhere or in the closing overlay; focus that has gone
        // elsewhere is left alone. The remembered widget may have been destroyed, hidden or
        // covered by another overlay, and then the main content is tried.
        const bool lost = !focus || focus == _overlay || _overlay->isAncestorOf(focus);
        if (lost && _returnFocus && reachable(_returnFocus))
            _returnFocus->setFocus(Qt::PopupFocusReason);
        else if (lost)
            focusMainContent(_overlay->parentWidget());
        _returnFocus = nullptr;
    }

    QWidget* _overlay;
    QPointer<QWidget> _returnFocus;
};

// The focus that lands on a covered control (a click that slipped through, a page that focuses
// its own control after a refresh) goes back into the overlay.
void followFocus() {
    // Connected once for the whole application, however many overlays are made.
    static const bool connected = [] {
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget* old, QWidget* now) {
            QWidget* overlay = now ? coveringOverlay(now) : nullptr;
            if (!overlay)
                return;
            // If the focus came from a visible control in the overlay, it returns to that control,
            // so the user keeps their place; otherwise it goes to the first stop. Setting the
            // focus raises this signal again, but the new target is not covered, so the second
            // round returns at once.
            if (old && !coveringOverlay(old) && overlay->isAncestorOf(old) && old->isVisible())
                old->setFocus(Qt::OtherFocusReason);
            else
                focusFirst(overlay);
        });
        return true;
    }();
    Q_UNUSED(connected);
}

// Scrolls an area from the keys pressed in a widget inside it.
class KeyScroller : public QObject {
public:
    KeyScroller(QWidget* body, QAbstractScrollArea* area) : QObject(body), _area(area) {
        body->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !_area)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Keypad arrows, Home and End carry the keypad modifier, which is dropped so that they
        // count as plain keys. Ctrl is let through as well; Shift counts only with Space, so
        // Shift+Down stays with the widget.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool shift = mods == Qt::ShiftModifier;
        if (mods != Qt::NoModifier && mods != Qt::ControlModifier && !(shift && key->key() == Qt::Key_Space))
            return false;
        static const std::pair<int, QAbstractSlider::SliderAction> keys[] = {
            {Qt::Key_Down, QAbstractSlider::SliderSingleStepAdd},
            {Qt::Key_Up, QAbstractSlider::SliderSingleStepSub},
            {Qt::Key_PageDown, QAbstractSlider::SliderPageStepAdd},
            {Qt::Key_PageUp, QAbstractSlider::SliderPageStepSub},
            {Qt::Key_Space, QAbstractSlider::SliderPageStepAdd},
            {Qt::Key_Home, QAbstractSlider::SliderToMinimum},
            {Qt::Key_End, QAbstractSlider::SliderToMaximum},
        };
        for (const auto& [k, action] : keys)
            if (key->key() == k) {
                // Shift+Space goes back a page.
                _area->verticalScrollBar()->triggerAction(shift ? QAbstractSlider::SliderPageStepSub
                                                                : action);
                // The key is consumed even when the area is already at its end, so the widget
                // itself does not see it.
                return true;
            }
        return false;
    }

private:
    QPointer<QAbstractScrollArea> _area;
};

} // namespace

// ---- Switch -------------------------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    installFactory();
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
    const ColorScheme& s = currentScheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    // A disabled switch is drawn at 38% opacity. The fill multiplies its own alpha by this, so a
    // translucent scheme colour stays translucent.
    const qreal fade = isEnabled() ? 1.0 : 0.38;
    const QRectF track(2, 2, 52, 32);
    QColor fill = on ? s.primary : s.surfaceContainerHighest;
    fill.setAlphaF(fill.alphaF() * fade);
    QColor rim = on ? s.primary : s.outline;
    rim.setAlphaF(fade);
    p.setPen(QPen(rim, 2));
    p.setBrush(fill);
    // The 2 px pen is centred on the path, so the path is inset by 1 to keep the rim within the
    // track: it runs from x 3 to 53 and paints 2 to 54. Radius 15 is half the remaining height of
    // 30, giving round ends.
    p.drawRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
    QColor knob = on ? s.onPrimary : s.outline;
    knob.setAlphaF(fade);
    // The knob is 24 across when on or pressed and 16 when off. Its centre lies 16 from the
    // track's end: x 38 when on, 18 when off.
    const qreal d = on || isDown() ? 24 : 16;
    const QPointF centre(on ? track.right() - 16 : track.left() + 16, track.center().y());
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(centre, d / 2, d / 2);
    if (hasFocus()) {
        p.setPen(QPen(s.primary, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 17, 17);
    }
}

// ---- Modal overlays -----------------------------------------------------------------------------

void makeModalOverlay(QWidget* overlay, const QString& name) {
    // A second call does nothing, so the overlay keeps its first name and a single guard.
    if (isOverlay(overlay))
        return;
    followFocus();
    overlay->setProperty("modalOverlay", true);
    if (!name.isEmpty())
        overlay->setAccessibleName(name);
    coverAware(overlay, QAccessible::Dialog, name);
    // The parent is the area being covered; without a cover-aware interface it would go on listing
    // the children behind the overlay.
    if (QWidget* parent = overlay->parentWidget())
        coverAware(parent, QAccessible::NoRole);
    new OverlayGuard(overlay);
    // An overlay already on screen had its show event before the guard was listening. Sending one
    // now puts it on the list and moves the focus; the overlay's own show handling runs again too.
    if (overlay->isVisible()) {
        QShowEvent show;
        QCoreApplication::sendEvent(overlay, &show);
    }
}

// Gives the overlay that covers `widget`, or null. An overlay covers what lies in its parent,
// except itself, its contents and its own ancestors. On a page P with a list L and an overlay O, L
// gives O, while P and a button in O give null; once a second overlay O2 shows on P, the button in
// O gives O2.
QWidget* coveringOverlay(const QWidget* widget) {
    if (!widget)
        return nullptr;
    const auto& list = overlays();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        QWidget* o = *it;
        if (!o || !o->isVisible() || o->window() != widget->window())
            continue;
        if (o == widget || o->isAncestorOf(widget))
            return nullptr; // inside the topmost overlay that concerns it
        QWidget* area = o->parentWidget();
        // Overlays are tried newest first, so the first match is the topmost. One without a parent
        // widget covers nothing.
        if (area && (area == widget || area->isAncestorOf(widget)) && !widget->isAncestorOf(o))
            return o;
    }
    return nullptr;
}

bool focusWithin(QWidget* overlay, bool next) {
    QWidget* from = QApplication::focusWidget();
    if (!from || !overlay->isAncestorOf(from))
        from = overlay;
    // The focus chain is a ring through the whole window, so going past the overlay's last stop
    // leads through the skipped widgets back to its first. Coming round to `from` ends the walk
    // with the focus unmoved.
    for (QWidget* w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w && w != from;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
        if (!isStop(w, overlay))
            continue;
        w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        // Each scroll area between the stop and the overlay is scrolled, so a stop in nested areas
        // comes into view.
        for (QWidget* p = w->parentWidget(); p && p != overlay; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p))
                area->ensureWidgetVisible(w);
        break;
    }
    // The result is true even when no stop was found.
    return true;
}

// NoRole keeps the role the button already reports. A list item, tab or radio role shows only
// while the button is checkable.
void exposeButtonAs(QAbstractButton* button, QAccessible::Role role) {
    replaceAccessible(
        button, [button](QAccessible::Role r) { return new ButtonAccessible(button, r); }, role);
}

void exposeAs(QWidget* widget, QAccessible::Role role, const QString& name) {
    // The name is set even if the widget already has its own interface, in which case the role is
    // left as it was.
    if (!name.isEmpty())
        widget->setAccessibleName(name);
    coverAware(widget, role, name);
}

void orderRows(QWidget* before, const QList<QAbstractButton*>& rows, QWidget* after, const QString& focused) {
    QWidget* previous = before;
    QAbstractButton* refocus = nullptr;
    for (QAbstractButton* row : rows) {
        QWidget::setTabOrder(previous, row);
        previous = row;
        // A row named `focused` beats a checked one, which only stands in when no name matches.
        // With Inbox, Sent (checked) and Trash, "Trash" first picks Sent and then replaces it with
        // Trash; if Trash is gone, Sent gets the focus. An empty `focused` moves no focus.
        if (!focused.isEmpty() && (row->accessibleName() == focused || (!refocus && row->isChecked())))
            refocus = row;
    }
    QWidget::setTabOrder(previous, after);
    // Visibility is judged relative to the window, so a row counts even while the window itself is
    // not yet shown.
    if (refocus && refocus->isVisibleTo(refocus->window()))
        refocus->setFocus(Qt::OtherFocusReason);
}

void scrollWithKeys(QWidget* body, QAbstractScrollArea* area) {
    // `body` owns the scroller. Keys that a child of `body` leaves unhandled travel up to it and
    // scroll the area too.
    new KeyScroller(body, area);
}

// Null counts as unreachable. Whether the widget is enabled or accepts focus is not tested here;
// isStop() does that for the Tab walk.
bool reachable(const QWidget* widget) {
    return widget && widget->isVisible() && !coveringOverlay(widget);
}

} // namespace vostel::ui
