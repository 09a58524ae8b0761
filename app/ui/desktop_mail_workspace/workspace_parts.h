// The pieces the workspace is built from: pane dividers, navigation rows, the navigation pane and
// its drawer and the settings dialog; the message list has its own header.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/desktop_mail_workspace/message_list.h"
#include "app/ui/mail_widgets/accessibility.h" // Switch
#include "app/ui/theme/theme.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPointer>

#include <functional>
#include <optional>

class QButtonGroup;
class QFrame;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class DesktopMailWorkspace;
class MailHome;

namespace detail {

// A text font of the given pixel size and weight.
QFont textFont(int pixels, int weight);
// Lets the surface behind show through the scroll areas inside `w` (a scroll area fills its
// content widget's background by default).
void seeThrough(QWidget* w);
// A tinted icon drawn once per name, colour, size and pixel ratio (painted rows use many).
QPixmap cachedIcon(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

// ---- Pane divider -------------------------------------------------------------------------------

// An 8-pixel strip between two panes: drag it, or focus it and press Left or Right.
class PaneDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr double keyStep = 20.0;
    static const char* const hint;

    PaneDivider(const QString& label, std::function<void(double)> onDrag, QWidget* parent);
    QString label() const { return accessibleName(); }
    bool focused() const { return _focused; }
    QSize sizeHint() const override { return {8, 64}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void(double)> _onDrag;
    bool _focused = false;
    std::optional<double> _dragX;
};

// ---- Navigation ---------------------------------------------------------------------------------

// One dense navigation row: icon or avatar, title, optional subtitle, warning mark, selection.
class NavItem : public QAbstractButton {
    Q_OBJECT
public:
    NavItem(const QString& title, const QString& subtitle, QWidget* parent);
    void setLeadingIcon(const QString& iconName);
    void setLeadingAccount(const model::MailAccount& account);
    void setSelected(bool selected);
    bool selected() const { return isChecked(); }
    void setWarning(bool warning);
    bool warning() const { return _warning; }
    QString title() const { return _title; }
    QString subtitle() const { return _subtitle; }
    QString leadingIcon() const { return _icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {} // selection follows the controller, not clicks

private:
    QString _title;
    QString _subtitle;
    QString _icon;
    std::optional<model::MailAccount> _account;
    bool _warning = false;
};

// A small spaced-out heading of the navigation pane.
class SectionLabel : public QLabel {
    Q_OBJECT
public:
    SectionLabel(const QString& text, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
};

class NavigationPane : public QWidget {
    Q_OBJECT
public:
    NavigationPane(DesktopMailWorkspace& workspace, bool drawer, QWidget* parent);
    // Rebuilds the rows when what they show has changed.
    void refresh();
    QList<NavItem*> items() const;
    NavItem* item(const QString& title) const;
    QPushButton* newMessageButton() const { return _newMessage; }
    QLabel* noFolderText() const { return _noFolders; }
    bool inDrawer() const { return _drawer; }
    void applyColors();

private:
    QString signature() const;
    void rebuild();
    void addEmptyMenu(NavItem* item, const model::MailFolder& folder);
    // Every action first closes the drawer when the pane lives in it.
    void act(std::function<void()> action);
    NavItem* addItem(QVBoxLayout* column, const QString& title, const QString& subtitle);

    DesktopMailWorkspace& _workspace;
    bool _drawer;
    QString _signature;
    QScrollArea* _scroll = nullptr;
    QWidget* _rows;
    QPushButton* _newMessage;
    QLabel* _noFolders = nullptr;
    NavItem* _settings;
};

// The navigation pane over the workspace, 280 pixels wide, behind a scrim.
class NavigationDrawer : public QWidget {
    Q_OBJECT
public:
    explicit NavigationDrawer(DesktopMailWorkspace& workspace);
    NavigationPane* pane() const { return _pane; }
    void present();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DesktopMailWorkspace& _workspace;
    QWidget* _panel;
    NavigationPane* _pane;
};

// ---- Settings -----------------------------------------------------------------------------------

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialogWidth = 620;
    explicit SettingsDialog(DesktopMailWorkspace& workspace);
    QPushButton* themeChoice(ThemeMode mode) const;
    Switch* compactSwitch() const { return _compact; }
    QLabel* accountsText() const { return _accountsText; }
    QPushButton* manageAccounts() const { return _manage; }
    QPushButton* addMailbox() const { return _add; }
    ThemeMode choice() const { return _mode; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    QPointer<DesktopMailWorkspace> _workspace;
    ThemeMode _mode;
    QList<QPushButton*> _themes;
    Switch* _compact;
    QLabel* _accountsText;
    QPushButton* _manage;
    QPushButton* _add;
    QLabel* _gear;
    QToolButton* _close;
    QRgb _colorsFor = 0;
};

// ---- Reader slot --------------------------------------------------------------------------------

// The reader pane placed in the workspace's reader slot, with the switch for its back button.
struct Reader {
    QWidget* widget = nullptr;
    std::function<void(bool)> setShowBack;
};
Reader makeReader(MailHome& home, QWidget* parent, std::function<void()> onBack);

} // namespace detail

} // namespace vostel::ui
