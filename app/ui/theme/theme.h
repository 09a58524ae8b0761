// Light and dark colour schemes from the one seed colour, the fonts, and the look every screen
// shares (palette + style sheet). The theme mode lives in memory only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <functional>

class QApplication;
class QEvent;
class QWidget;

namespace vostel::ui {

enum class ThemeMode { system, light, dark };
enum class Brightness { light, dark };

inline constexpr QRgb seedColor = 0xFF1D4ED8;

// The colour roles the screens use (Material 3 names).
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, inverseOnSurface, inversePrimary;
};

// A colour of the given hue and chroma (CIE LCh, D65) at perceptual lightness `tone` (0..100);
// the chroma is lowered until the colour fits sRGB.
QColor toneColor(double hueDegrees, double chroma, double tone);
// Hue (degrees) and chroma of a colour in CIE LCh.
void lchOf(const QColor& color, double* lightness, double* chroma, double* hueDegrees);

ColorScheme buildScheme(Brightness brightness, QRgb seed = seedColor);

inline constexpr const char* fontFamily = "Instrument Sans";
// Registers the bundled fonts once; returns false when they could not be loaded.
bool loadFonts();

QPalette paletteFor(const ColorScheme& scheme);
QString styleSheetFor(const ColorScheme& scheme);

// The operating system's light/dark setting: the desktop portal's latest answer, otherwise the
// lightness of the platform's window colour. Never waits: the first call starts a portal read.
Brightness systemBrightness();
// Reads the desktop portal's colour scheme again in the background (joining a read in flight).
// `onAnswer` runs on the UI thread when the answer arrives (while `context` lives, when one is
// given); never when the read fails or no portal answers.
void requestSystemBrightness(QObject* context = nullptr, std::function<void()> onAnswer = {});
// Whether a portal has answered.
bool systemBrightnessAnswered();
// Calls `onChange` on the UI thread, while `context` lives, whenever the desktop portal announces a
// new colour scheme (the user switched the desktop between light and dark); systemBrightness()
// already gives the new value then.
void watchSystemBrightness(QObject* context, std::function<void()> onChange);
Brightness resolve(ThemeMode mode);

// The current scheme (set by applyTheme); screens read colours from it.
const ColorScheme& currentScheme();
// Applies palette, style sheet and font to the application.
void applyTheme(QApplication* app, Brightness brightness);

// How screens present themselves: the desktop form (fixed-width dialogs, the three-pane workspace,
// keyboard shortcuts) on desktop platforms, the compact form elsewhere. Tests switch it explicitly
// (a developer can with VOSTEL_PRESENTATION=compact); the window width never does.
enum class Presentation { desktop, compact };
Presentation presentation();
void setPresentation(Presentation presentation);
inline bool desktopPresentation() {
    return presentation() == Presentation::desktop;
}

// Account palette, indexed by MailAccount::color (0..5).
QColor accountColor(int index);

// A bundled Material Symbols icon (":/vostel/icons/<name>.svg") tinted with `color`, drawn at
// `size` logical pixels (sharp on high-DPI screens).
QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon themedIcon(const QString& name, const QColor& color, int size = 24);

// A round icon button of `size` pixels. Set through the button's own style sheet: the application
// sheet's minimum sizes would otherwise loosen a fixed size when the button is polished, and a
// radius larger than half the narrowed box is ignored, leaving square hover and focus marks.
void setRoundButtonSize(QWidget* button, int size);

// The rules for a row of segmented buttons (the theme choice): buttons with the property "segment"
// set to "first", "middle" or "last" share one outline with round outer corners, the checked one
// in the secondary container colour; for the style sheet of the widget that holds them.
QString segmentedButtonsSheet(const ColorScheme& scheme);

// For a widget's changeEvent: after a theme change has reached `widget`, runs `apply` once, on a
// later turn. The application restyles every widget in one walk; re-colouring or rebuilding rows
// during that walk deletes widgets under it. `pending` is the widget's own flag.
void recolorAfterThemeChange(QWidget* widget, const QEvent* event, bool& pending,
                             std::function<void()> apply);

} // namespace vostel::ui
