#include "vostel_mail_app.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace vostel::app {

VostelMailApp::VostelMailApp(state::MailController& controller, ui::AlertsPort& alerts,
                             services::DesktopHost& host, ui::MailHomeSurfaces surfaces, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("vostelMailApp"));
    setWindowTitle(QStringLiteral("Vostel Mail"));
    _applyTheme(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _home = new ui::MailHome(
        controller, alerts, host, _themeMode, [this](ui::ThemeMode mode) { setThemeMode(mode); },
        std::move(surfaces), this);
    layout->addWidget(_home);
    _followSystem();
    // A desktop switched between light and dark while we run: "System" follows it.
    ui::watchSystemBrightness(this, [this]() { _systemAnswered(); });
}

void VostelMailApp::setThemeMode(ui::ThemeMode mode) {
    _themeMode = mode;
    _home->setThemeMode(mode);
    _applyTheme(isVisible());
    if (mode == ui::ThemeMode::system)
        _followSystem();
}

void VostelMailApp::_followSystem() {
    // The desktop's colour scheme is read without waiting: the look just applied used the latest
    // answer (or the palette's guess); when the new answer differs, "System" follows it.
    ui::requestSystemBrightness(this, [this]() { _systemAnswered(); });
}

void VostelMailApp::_systemAnswered() {
    if (_themeMode == ui::ThemeMode::system && ui::systemBrightness() != ui::currentScheme().brightness)
        _applyTheme(isVisible());
}

void VostelMailApp::_applyTheme(bool animate) {
    const ui::Brightness target = ui::resolve(_themeMode);
    QLabel* overlay = nullptr;
    if (animate && width() > 0 && height() > 0) {
        // Cross-fade: the old look on top, fading out over the new one.
        overlay = new QLabel(this);
        overlay->setPixmap(grab());
        overlay->setGeometry(rect());
        overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
        overlay->show();
        overlay->raise();
    }
    ui::applyTheme(qApp, target);
    if (!overlay)
        return;
    auto* effect = new QGraphicsOpacityEffect(overlay);
    overlay->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", overlay);
    fade->setDuration(transitionMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::Linear);
    connect(fade, &QPropertyAnimation::finished, overlay, &QObject::deleteLater);
    fade->start();
}

} // namespace vostel::app
