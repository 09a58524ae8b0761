// What a screen-reader user and a keyboard-only user meet on a screen: the accessibility tree as
// assistive technology walks it, and the stops Tab visits. Each check answers a list of problems
// (empty when the screen is fine), written so a failing test says which control is wrong.
#pragma once

#include "app/ui/mail_widgets/accessibility.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <functional>

namespace vostel::test {

inline QString describe(const QObject* o) {
    if (!o)
        return QStringLiteral("(none)");
    QString text = QString::fromLatin1(o->metaObject()->className());
    if (!o->objectName().isEmpty())
        text += QLatin1Char('#') + o->objectName();
    if (o->isWidgetType()) {
        auto* w = static_cast<const QWidget*>(o);
        if (!w->accessibleName().isEmpty())
            text += QStringLiteral(" \"%1\"").arg(w->accessibleName());
        else if (!w->toolTip().isEmpty())
            text += QStringLiteral(" (tip \"%1\")").arg(w->toolTip());
    }
    return text;
}

// Roles a user acts on; each needs a name.
inline bool interactive(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::ListItem:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Link:
    case QAccessible::Dialog:
    case QAccessible::List:
    case QAccessible::Splitter:
        return true;
    default:
        return false;
    }
}

// Walks the tree from `root` as shown (nodes that are not invisible): every interactive node has a
// role and a name, and nothing an overlay covers is in it; with `front` (a sheet, drawer or page
// shown over the rest) no interactive node outside it either. `visit` sees every shown node.
inline QStringList treeProblems(QWidget* root,
                                const std::function<void(QAccessibleInterface*)>& visit = nullptr,
                                QWidget* front = nullptr) {
    QStringList problems;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
        if (!node || depth > 64 || node->state().invisible)
            return;
        // Offscreen, Qt's accessibility is never active, so views send no model events and keep
        // cells of rows a reset removed (no index, no text); with a screen reader they are gone.
        if (node->tableCellInterface() && node->tableCellInterface()->rowIndex() < 0)
            return;
        if (visit)
            visit(node);
        QObject* object = node->object();
        auto* widget = object && object->isWidgetType() ? static_cast<QWidget*>(object) : nullptr;
        if (widget && ui::coveringOverlay(widget))
            problems << QStringLiteral("covered but in the tree: %1").arg(describe(widget));
        QObject* owner = object ? object : node->parent() ? node->parent()->object() : nullptr;
        auto* ownerWidget = owner && owner->isWidgetType() ? static_cast<QWidget*>(owner) : nullptr;
        if (front && ownerWidget && interactive(node->role()) && ownerWidget != front &&
            !front->isAncestorOf(ownerWidget))
            problems << QStringLiteral("in the tree behind %1: %2").arg(describe(front), describe(owner));
        const bool takesFocus =
            widget && widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
        if (node->role() == QAccessible::NoRole && takesFocus)
            problems << QStringLiteral("no role: %1").arg(describe(widget));
        if ((interactive(node->role()) || takesFocus) && node->text(QAccessible::Name).trimmed().isEmpty() &&
            node->role() != QAccessible::Client)
            problems
                << QStringLiteral("no name: role 0x%1 %2").arg(int(node->role()), 0, 16).arg(describe(owner));
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(root), 0);
    return problems;
}

// A focus stop the user cannot see: a bare container or scroll area, a hidden or empty widget.
inline bool invisibleStop(const QWidget* w) {
    if (!w->isVisible() || w->width() <= 0 || w->height() <= 0)
        return true;
    const QMetaObject* mo = w->metaObject();
    if (mo == &QScrollArea::staticMetaObject || mo == &QWidget::staticMetaObject ||
        mo == &QFrame::staticMetaObject)
        return true;
    // Pages and overlays take the focus only when told to (for their keys), never by Tab.
    return w->inherits("vostel::ui::MailHome") || w->inherits("vostel::ui::CompactMailLayout") ||
           w->inherits("vostel::ui::DesktopMailWorkspace") || w->inherits("vostel::ui::BottomSheet") ||
           w->property("modalOverlay").toBool();
}

// Presses Tab (or Shift+Tab) until the focus comes to a stop it has visited (at most `limit`
// times) and answers the stops in order, each once.
inline QList<QWidget*> tabStops(bool forward = true, int limit = 200) {
    QList<QWidget*> stops;
    for (int i = 0; i < limit; ++i) {
        QWidget* from = QApplication::focusWidget();
        if (!from)
            break;
        QTest::keyClick(from, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget* now = QApplication::focusWidget();
        if (!now || stops.contains(now))
            break;
        stops << now;
    }
    return stops;
}

// Tab stops that are invisible, and, while `overlay` is shown, stops outside it.
inline QStringList focusProblems(const QList<QWidget*>& stops, QWidget* overlay = nullptr) {
    QStringList problems;
    for (QWidget* w : stops) {
        if (invisibleStop(w))
            problems << QStringLiteral("invisible stop: %1").arg(describe(w));
        if (ui::coveringOverlay(w))
            problems << QStringLiteral("covered stop: %1").arg(describe(w));
        if (overlay && overlay != w && !overlay->isAncestorOf(w) && overlay->window() == w->window())
            problems << QStringLiteral("stop outside %1: %2").arg(describe(overlay), describe(w));
    }
    return problems;
}

} // namespace vostel::test
