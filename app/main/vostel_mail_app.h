// The root of the interface: owns the theme mode (system on every start, memory only), builds the
// light and dark looks from the seed colour and shows the home screen as its only page.
#pragma once

#include "app/ui/mail_home/mail_home.h"
#include "app/ui/theme/theme.h"

#include <QWidget>

namespace vostel::app {

class VostelMailApp : public QWidget {
    Q_OBJECT
public:
    VostelMailApp(state::MailController& controller, ui::AlertsPort& alerts, services::DesktopHost& host,
                  ui::MailHomeSurfaces surfaces, QWidget* parent = nullptr);

    ui::ThemeMode themeMode() const { return _themeMode; }
    // Stores the mode and applies it with a 200 ms linear cross-fade.
    void setThemeMode(ui::ThemeMode mode);
    ui::MailHome* home() const { return _home; }

    static constexpr int transitionMs = 200;

private:
    void _applyTheme(bool animate);
    void _followSystem();
    void _systemAnswered();
    ui::ThemeMode _themeMode = ui::ThemeMode::system;
    ui::MailHome* _home;
};

} // namespace vostel::app
