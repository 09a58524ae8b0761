// The switch, and overlays that are modal inside their window, as the keyboard and assistive
// technology meet them.
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/theme/theme.h"

#include "support/accessibility_walk.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace vostel;
using namespace vostel::ui;

namespace {
// The switch is a child of the window, so the window deletes it and the caller's QWidget must
// outlive the returned pointer. It is created before show(), because a child added to a window
// already on screen stays hidden until shown itself. The (30, 20) offset keeps its position apart
// from the window's origin, which the extents test relies on.
Switch* shownSwitch(QWidget& window, const QString& name) {
    auto* box = new Switch(&window);
    box->setAccessibleName(name);
    box->move(30, 20);
    window.resize(200, 100);
    window.show();
    return box;
}
} // namespace

TEST(Switch, TheWholeDrawnControlTakesClicksAndSpace) {
    QWidget window;
    Switch* box = shownSwitch(window, QStringLiteral("Compact message rows"));
    // The click points below are chosen for exactly this size. With a smaller control, (54, 34)
    // would fall outside it, so a mismatch stops the test here.
    ASSERT_EQ(box->size(), QSize(56, 36));
    int toggles = 0;
    QObject::connect(box, &Switch::toggled, [&](bool) { ++toggles; });
    // Left edge, centre, knob side, bottom-right corner: every point of the drawn control.
    const QPoint points[] = {{2, 18}, {28, 18}, {46, 18}, {54, 34}};
    // Flipped before each comparison, so the four clicks must give on, off, on, off. It ends false
    // again, which is why Space is then expected to turn the switch on.
    bool expected = false;
    for (const QPoint& at : points) {
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, at);
        expected = !expected;
        EXPECT_EQ(box->isChecked(), expected) << at.x() << "," << at.y();
    }
    // One signal per click: a press that toggled twice could leave the right state behind but
    // would be counted here.
    EXPECT_EQ(toggles, 4);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_EQ(box->isChecked(), !expected) << "Space toggles";
}

TEST(Switch, IsAToggleButtonWithItsStateNameAndExtents) {
    QWidget window;
    Switch* box = shownSwitch(window, QStringLiteral("Mail alerts"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button) << "a checkable button, not a check box";
    EXPECT_TRUE(a->state().checkable);
    EXPECT_FALSE(a->state().checked);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Mail alerts"));
    EXPECT_EQ(a->rect().size(), QSize(56, 36)) << "the drawn control, not a 14-pixel indicator";
    // Accessible rectangles are in screen coordinates. As the switch sits at (30, 20) in its
    // window, a rectangle given relative to the parent would not match.
    EXPECT_EQ(a->rect().topLeft(), box->mapToGlobal(QPoint(0, 0)));
    QAccessibleActionInterface* actions = a->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    // Toggles the way assistive technology does, with no mouse or key event. The state is then
    // read from both the widget and the same interface, which must follow the widget live.
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(a->state().checked);
    box->setEnabled(false);
    EXPECT_TRUE(a->state().disabled);
    // The switch is on at this point, so a toggle that got through despite the disabled state
    // would turn it off.
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(box->isChecked()) << "a disabled switch does not move";
}

TEST(ExposedButtons, SegmentsAreRadioButtonsAndRowsSelectableItems) {
    QWidget window;
    auto* segment = new QPushButton(QStringLiteral("Dark"), &window);
    segment->setCheckable(true);
    exposeButtonAs(segment, QAccessible::RadioButton);
    auto* row = new QPushButton(QStringLiteral("Inbox"), &window);
    row->setCheckable(true);
    row->setChecked(true);
    exposeButtonAs(row, QAccessible::ListItem);
    auto* plain = new QPushButton(QStringLiteral("About"), &window);
    // The same role is requested as for the row above, but this button is not checkable, so it has
    // no selection to report and keeps the Button role.
    exposeButtonAs(plain, QAccessible::ListItem);
    window.show();
    QAccessibleInterface* s = QAccessible::queryAccessibleInterface(segment);
    EXPECT_EQ(s->role(), QAccessible::RadioButton);
    EXPECT_FALSE(s->state().checked);
    segment->click();
    EXPECT_TRUE(s->state().checked);
    QAccessibleInterface* r = QAccessible::queryAccessibleInterface(row);
    EXPECT_EQ(r->role(), QAccessible::ListItem);
    // For a ListItem the widget's checked flag comes out as selected, and checkable must be
    // absent, so that the row is not announced as something to tick.
    EXPECT_TRUE(r->state().selected) << "a row's check is its selection";
    EXPECT_FALSE(r->state().checkable);
    EXPECT_EQ(r->text(QAccessible::Name), QStringLiteral("Inbox"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(plain)->role(), QAccessible::Button)
        << "a row that cannot be selected is a button";
}

namespace {

// A page with three controls, and a sheet over it with a field and two rows.
struct SheetFixture {
    QWidget window;
    QPushButton* opener;
    QLineEdit* search;
    QPushButton* other;
    // Guarded pointer: it turns null by itself if the sheet is deleted before the fixture.
    QPointer<BottomSheet> sheet;
    // Null until open() has run, and owned by the sheet's content after that.
    QLineEdit* field = nullptr;

    SheetFixture() {
        window.resize(480, 800);
        auto* page = new QWidget(&window);
        page->setObjectName(QStringLiteral("pageUnder"));
        auto* column = new QVBoxLayout(page);
        opener = new QPushButton(QStringLiteral("Open"), page);
        search = new QLineEdit(page);
        search->setAccessibleName(QStringLiteral("Search"));
        other = new QPushButton(QStringLiteral("Other"), page);
        column->addWidget(opener);
        column->addWidget(search);
        column->addWidget(other);
        // The window has no layout of its own, so the page is sized by hand to fill it.
        page->resize(480, 800);
        window.show();
        // Keyboard focus is only given inside the active window; without this, the hasFocus() and
        // focusWidget() checks would depend on the platform activating the window.
        QApplication::setActiveWindow(&window);
        // The sheet is later created with this button as its first argument, and closing it must
        // bring the focus back here.
        opener->setFocus();
    }
    // Call once per fixture, after the constructor has shown the window. The sheet gets three
    // focusable controls, the field and two rows; the header is not a tab stop.
    void open() {
        sheet = new BottomSheet(opener, QStringLiteral("Message actions"), 1.0);
        sheet->addHeader(QStringLiteral("Quarterly roadmap"));
        field = new QLineEdit;
        field->setAccessibleName(QStringLiteral("Note"));
        sheet->content()->addWidget(field);
        sheet->addRow(QStringLiteral("delete"), QStringLiteral("Move to Trash"), 1);
        sheet->addRow(QStringLiteral("archive"), QStringLiteral("Archive"), 2);
        sheet->open();
    }
};

} // namespace

TEST(ModalOverlay, TabGoesRoundTheSheetAndNeverReachesThePageUnderIt) {
    SheetFixture f;
    f.open();
    ASSERT_TRUE(f.sheet->isVisible());
    for (bool forward : {true, false}) {
        const QList<QWidget*> stops = test::tabStops(forward);
        // The note field and the two action rows. A fourth stop would mean that the header or
        // something on the page had joined the round.
        EXPECT_EQ(stops.size(), 3) << (forward ? "Tab" : "Shift+Tab");
        // The problems are joined into one string and compared with an empty one, so a failure
        // prints every problem instead of just a count.
        EXPECT_EQ(test::focusProblems(stops, f.sheet).join(QLatin1Char('\n')).toStdString(), "")
            << (forward ? "Tab" : "Shift+Tab");
    }
    // A page that takes the focus while covered (a refresh that focuses its field) gives it back.
    f.search->setFocus();
    // Either place is accepted: the focus may return to a control in the sheet or to the sheet
    // itself, as long as it leaves the page.
    EXPECT_TRUE(f.sheet->isAncestorOf(QApplication::focusWidget()) || f.sheet->hasFocus());
    EXPECT_EQ(coveringOverlay(f.search), f.sheet.data());
    EXPECT_FALSE(reachable(f.other));
}

TEST(ModalOverlay, TheSheetIsANamedDialogAndThePageUnderItLeavesTheTree) {
    SheetFixture f;
    // Baseline taken before the sheet opens. It proves that the walk does find "Search", so its
    // absence later is due to the sheet and not to a walk that misses it.
    QStringList shownBefore;
    test::treeProblems(&f.window,
                       [&](QAccessibleInterface* node) { shownBefore << node->text(QAccessible::Name); });
    EXPECT_TRUE(shownBefore.contains(QStringLiteral("Search")));
    f.open();
    QAccessibleInterface* sheet = QAccessible::queryAccessibleInterface(f.sheet);
    EXPECT_EQ(sheet->role(), QAccessible::Dialog);
    EXPECT_EQ(sheet->text(QAccessible::Name), QStringLiteral("Message actions"));
    EXPECT_TRUE(sheet->state().modal);
    QStringList shown;
    const QStringList problems = test::treeProblems(
        &f.window, [&](QAccessibleInterface* node) { shown << node->text(QAccessible::Name); });
    EXPECT_EQ(problems.join(QLatin1Char('\n')).toStdString(), "");
    EXPECT_FALSE(shown.contains(QStringLiteral("Search"))) << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Open")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Move to Trash")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Note")));
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&f.window);
    EXPECT_EQ(window->indexOfChild(QAccessible::queryAccessibleInterface(f.search->parentWidget())), -1)
        << "the covered page is no child of the window while the sheet is shown";
    // The sheet is the one child left, so a screen reader stepping through the window can reach
    // nothing else.
    EXPECT_EQ(window->childCount(), 1);
}

TEST(ModalOverlay, ClosingGivesTheFocusBackAndThePageComesBack) {
    SheetFixture f;
    f.open();
    // Moves the focus off whatever open() chose, so the return to the opener is tested from a
    // control deep in the sheet.
    f.field->setFocus();
    f.sheet->done(BottomSheet::dismissed);
    EXPECT_TRUE(f.opener->hasFocus()) << "back on the button that opened it";
    EXPECT_EQ(coveringOverlay(f.search), nullptr);
    QStringList shown;
    test::treeProblems(&f.window,
                       [&](QAccessibleInterface* node) { shown << node->text(QAccessible::Name); });
    EXPECT_TRUE(shown.contains(QStringLiteral("Search")));
    const QList<QWidget*> stops = test::tabStops();
    EXPECT_TRUE(stops.contains(f.search) && stops.contains(f.other));
}

TEST(ModalOverlay, ASheetOverASheetCoversTheFirstOne) {
    SheetFixture f;
    f.open();
    QPointer<BottomSheet> first = f.sheet;
    f.field->setFocus();
    // Opened from the field inside the first sheet, so its closing must return the focus there and
    // not to the page's button.
    auto* second = new BottomSheet(f.field, QStringLiteral("Move to folder"), 1.0);
    second->addRow(QStringLiteral("folder"), QStringLiteral("Projects"), 3);
    second->open();
    // The topmost overlay is reported for both layers: the field in the first sheet and the search
    // box on the page below it.
    EXPECT_EQ(coveringOverlay(f.field), second);
    EXPECT_EQ(coveringOverlay(f.search), second);
    EXPECT_EQ(test::focusProblems(test::tabStops(), second).join(QLatin1Char('\n')).toStdString(), "");
    second->done(3);
    EXPECT_TRUE(f.field->hasFocus()) << "back in the first sheet";
    // With the second sheet closed, the first one covers the page again; closing one overlay must
    // not uncover everything.
    EXPECT_EQ(coveringOverlay(f.search), first.data());
    // Safe to delete directly after done(): a QObject's destructor detaches it from its parent and
    // drops events still posted to it, a deferred delete included.
    delete second;
}
