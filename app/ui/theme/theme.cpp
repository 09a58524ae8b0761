/*
 * Derives a light or dark colour set from one seed colour, turns it into a palette and a style
 * sheet, and installs both on the application. applyTheme is the centre: it replaces the one
 * shared scheme that currentScheme hands out, then sets font, palette and sheet from it. Whether
 * the system prefers dark is asked of the desktop portal over D-Bus without blocking, so
 * systemBrightness may return a guess until the answer arrives. Scheme, portal state and
 * presentation are process-wide statics without locks, meant for the UI thread. Tinted icons keep
 * the colour they were drawn with and have to be rebuilt after a theme change.
 */
#include "theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace vostel::ui {

namespace {

constexpr double pi = 3.14159265358979323846;
// D65 white point.
constexpr double xn = 0.95047, yn = 1.0, zn = 1.08883;

// The cube root applies above about 0.008856 and a straight line below it, because the root's
// slope grows without limit near zero. At t = 0 the line gives 16/116, so 116 * f - 16 yields
// lightness 0.
double labF(double t) {
    return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}
double labFInv(double t) {
    // The branch is picked on the cube, which is the result itself, so both directions switch
    // formula at the same point.
    return t * t * t > 216.0 / 24389.0 ? t * t * t : (116.0 * t - 16.0) / (24389.0 / 27.0);
}
// Takes an sRGB channel from 0 to 1 to linear light, which the colour matrices work on; fromLinear
// is the inverse. The two thresholds belong together: 0.04045 / 12.92 is about 0.0031308.
double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double fromLinear(double c) {
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Goes from CIELAB lightness, chroma and hue through XYZ to sRGB. The output is filled even when
// the result is false, but then with clipped channels that may shift the hue, so callers must look
// at the return value.
bool lchToRgb(double l, double c, double hDeg, double rgb[3]) {
    const double h = hDeg * pi / 180.0;
    const double a = c * std::cos(h), b = c * std::sin(h);
    const double fy = (l + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
    const double x = xn * labFInv(fx), y = yn * labFInv(fy), z = zn * labFInv(fz);
    const double lin[3] = {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
                           -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
                           0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
    bool inside = true;
    for (int i = 0; i < 3; ++i) {
        // The small tolerance keeps rounding in the matrices from rejecting colours on the edge of
        // the gamut, such as pure white; the clamps on the next lines remove what is left over.
        if (lin[i] < -1e-4 || lin[i] > 1.0001)
            inside = false;
        rgb[i] = std::clamp(fromLinear(std::clamp(lin[i], 0.0, 1.0)), 0.0, 1.0);
    }
    return inside;
}

// OKLab keeps blues blue as lightness changes (CIELAB hue drifts them towards purple).
void okToLinear(double L, double a, double b, double out[3]) {
    // Inverse of linearToOk: the first matrix gives the cube roots of the cone responses, cubing
    // undoes the roots, and the second matrix returns to linear RGB. The result is not clamped,
    // since inGamut has to see how far it lies outside.
    const double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
    const double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
    const double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
    const double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    out[0] = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
    out[1] = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
    out[2] = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
}

void linearToOk(const double rgb[3], double* L, double* a, double* b) {
    const double l = 0.4122214708 * rgb[0] + 0.5363325363 * rgb[1] + 0.0514459929 * rgb[2];
    const double m = 0.2119034982 * rgb[0] + 0.6806995451 * rgb[1] + 0.1073969566 * rgb[2];
    const double s = 0.0883024619 * rgb[0] + 0.2817188376 * rgb[1] + 0.6299787005 * rgb[2];
    // std::cbrt also accepts negative input, where std::pow with a fractional exponent would give
    // NaN.
    const double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
    *L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
    *a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
    *b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
}

// Uses the same tolerance as lchToRgb, so both palette routines agree on what sRGB can show.
bool inGamut(const double lin[3]) {
    for (int i = 0; i < 3; ++i)
        if (lin[i] < -1e-4 || lin[i] > 1.0001)
            return false;
    return true;
}

// CIELAB L* of a linear sRGB colour.
double lstar(const double lin[3]) {
    // The weights add up to about 1, so white gives 116 * 1 - 16 = 100 and black gives 0. The
    // clamp matters because okTone probes colours outside sRGB, whose luminance can pass either
    // end.
    const double y = 0.2126729 * lin[0] + 0.7151522 * lin[1] + 0.0721750 * lin[2];
    return 116.0 * labF(std::clamp(y, 0.0, 1.0)) - 16.0;
}

// Palette colour: OKLCh hue and chroma, OK lightness searched so that L* equals the tone.
QColor okTone(double hue, double chroma, double tone) {
    // At both ends of the scale there is no room for chroma, so black and white are returned
    // outright and the search below handles only tones strictly between 0 and 100.
    if (tone <= 0.0)
        return QColor(0, 0, 0);
    if (tone >= 100.0)
        return QColor(255, 255, 255);
    const double h = hue * pi / 180.0;
    double c = chroma;
    double lin[3];
    // Two nested searches: the inner one finds the OK lightness that gives the wanted tone at the
    // present chroma, the outer one lowers chroma until the colour fits sRGB. Forty rounds leave
    // under 2% of the starting chroma, so in practice the loop ends by the break.
    for (int attempt = 0; attempt < 40; ++attempt) {
        double lo = 0.0, hi = 1.0;
        // Thirty halvings narrow the interval from 1 to about 1e-9, far below one step of an 8-bit
        // channel.
        for (int i = 0; i < 30; ++i) {
            const double mid = (lo + hi) / 2;
            okToLinear(mid, c * std::cos(h), c * std::sin(h), lin);
            (lstar(lin) < tone ? lo : hi) = mid;
        }
        // Recomputed at the final midpoint because lin still holds the last probe, which may lie
        // on either side of the tone.
        okToLinear((lo + hi) / 2, c * std::cos(h), c * std::sin(h), lin);
        if (inGamut(lin))
            break;
        // Lightness is searched again after each cut, since L* moves with chroma. The error
        // palette, for instance, asks for 84 * 0.0045 = 0.378 and goes on to 0.3402, then 0.30618,
        // until the colour fits.
        c *= 0.9;
    }
    return QColor::fromRgbF(std::clamp(fromLinear(std::clamp(lin[0], 0.0, 1.0)), 0.0, 1.0),
                            std::clamp(fromLinear(std::clamp(lin[1], 0.0, 1.0)), 0.0, 1.0),
                            std::clamp(fromLinear(std::clamp(lin[2], 0.0, 1.0)), 0.0, 1.0));
}

// Built on first use, so colours can be read before applyTheme has run and are then the light
// ones. The address stays the same for the whole run; applyTheme assigns into the object, so
// references from currentScheme see the new colours.
ColorScheme* current() {
    static ColorScheme scheme = buildScheme(Brightness::light);
    return &scheme;
}

QString css(const QColor& c) {
    return c.name(QColor::HexArgb);
}
QColor withAlpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}
// A state layer: `content` over `base` at `amount`.
QColor blend(const QColor& base, const QColor& content, double amount) {
    // Gives an opaque result, so it suits only a known base. Black at 0.08 over white yields 0.92
    // in each channel, about 235 of 255.
    return QColor::fromRgbF(base.redF() + (content.redF() - base.redF()) * amount,
                            base.greenF() + (content.greenF() - base.greenF()) * amount,
                            base.blueF() + (content.blueF() - base.blueF()) * amount);
}

} // namespace

// Works in CIELAB, unlike okTone. Lightness goes in directly there, so only chroma has to be
// searched, and tone and hue stay as asked while chroma may come out lower.
QColor toneColor(double hueDegrees, double chroma, double tone) {
    double rgb[3];
    if (tone <= 0.0)
        return QColor(0, 0, 0);
    if (tone >= 100.0)
        return QColor(255, 255, 255);
    // Binary search for the largest chroma that fits sRGB at this lightness and hue.
    if (!lchToRgb(tone, chroma, hueDegrees, rgb)) {
        // lo holds a chroma that fits and hi one that does not. Zero is a sound start because a
        // grey of any tone between 0 and 100 fits.
        double lo = 0.0, hi = chroma;
        for (int i = 0; i < 24; ++i) {
            const double mid = (lo + hi) / 2;
            if (lchToRgb(tone, mid, hueDegrees, rgb))
                lo = mid;
            else
                hi = mid;
        }
        // The last probe may have been one that did not fit and left clipped values in rgb, so the
        // colour is computed once more from the chroma known to fit.
        lchToRgb(tone, lo, hueDegrees, rgb);
    }
    return QColor::fromRgbF(rgb[0], rgb[1], rgb[2]);
}

// Reverse of lchToRgb, with hue returned from 0 up to 360 degrees. Each output pointer may be null
// when that value is not wanted. For greys a and b are close to zero, so the hue carries no
// meaning.
void lchOf(const QColor& color, double* lightness, double* chroma, double* hueDegrees) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()), b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / xn), fy = labF(y / yn), fz = labF(z / zn);
    const double l = 116.0 * fy - 16.0, a = 500.0 * (fx - fy), bb = 200.0 * (fy - fz);
    if (lightness)
        *lightness = l;
    if (chroma)
        *chroma = std::hypot(a, bb);
    if (hueDegrees) {
        // atan2 covers -180 to 180 degrees; a result of -30 becomes 330.
        double h = std::atan2(bb, a) * 180.0 / pi;
        *hueDegrees = h < 0 ? h + 360.0 : h;
    }
}

ColorScheme buildScheme(Brightness brightness, QRgb seed) {
    // Only the hue of the seed counts: its lightness and chroma are replaced by the tones and
    // fixed chroma below, and fromRgb ignores its alpha. A pale and a strong blue of one hue give
    // the same scheme.
    const QColor seedColour = QColor::fromRgb(seed);
    const double seedLin[3] = {toLinear(seedColour.redF()), toLinear(seedColour.greenF()),
                               toLinear(seedColour.blueF())};
    double okL = 0, okA = 0, okB = 0;
    linearToOk(seedLin, &okL, &okA, &okB);
    double hue = std::atan2(okB, okA) * 180.0 / pi;
    if (hue < 0)
        hue += 360.0;
    // Tonal-spot palettes: chroma per palette (Material units scaled to OKLCh), tertiary turned 60 degrees.
    constexpr double k = 0.0045;
    // Each lambda is one palette, a fixed hue and chroma with the tone left open. Primary gets 36
    // * 0.0045 = 0.162, the secondary 0.072, and the neutrals 0.027 and 0.036, just enough to tint
    // the surfaces.
    auto P = [hue](double t) { return okTone(hue, 36 * k, t); };
    auto S = [hue](double t) { return okTone(hue, 16 * k, t); };
    // The modulo keeps the turned hue below 360: a seed at 330 degrees gives 390, which becomes
    // 30.
    auto T = [hue](double t) { return okTone(std::fmod(hue + 60.0, 360.0), 24 * k, t); };
    auto N = [hue](double t) { return okTone(hue, 6 * k, t); };
    auto NV = [hue](double t) { return okTone(hue, 8 * k, t); };
    // Errors stay red whatever the seed, so this palette does not capture the hue.
    auto E = [](double t) { return okTone(27.0, 84 * k, t); };

    ColorScheme s;
    s.brightness = brightness;
    // A role and its "on" partner lie far apart in tone to keep text readable: primary is 40
    // against 100 here and 80 against 20 in the dark branch. Since okTone matches L*, the gap
    // hardly depends on the seed, so changing a tone means checking its partner too.
    if (brightness == Brightness::light) {
        s.primary = P(40), s.onPrimary = P(100), s.primaryContainer = P(90), s.onPrimaryContainer = P(10);
        s.secondary = S(40), s.onSecondary = S(100), s.secondaryContainer = S(90),
        s.onSecondaryContainer = S(10);
        s.tertiaryContainer = T(90), s.onTertiaryContainer = T(10);
        s.error = E(40), s.onError = E(100), s.errorContainer = E(90), s.onErrorContainer = E(10);
        s.surface = N(98), s.onSurface = N(10), s.onSurfaceVariant = NV(30);
        // In the light scheme the containers get darker step by step, from 100 down to 90; in the
        // dark one they get lighter, from 4 up to 22. Either way "highest" stands out most from
        // the surface.
        s.surfaceContainerLowest = N(100), s.surfaceContainerLow = N(96), s.surfaceContainer = N(94);
        s.surfaceContainerHigh = N(92), s.surfaceContainerHighest = N(90);
        s.outline = NV(50), s.outlineVariant = NV(80);
        s.inverseSurface = N(20), s.inverseOnSurface = N(95), s.inversePrimary = P(80);
    } else {
        s.primary = P(80), s.onPrimary = P(20), s.primaryContainer = P(30), s.onPrimaryContainer = P(90);
        s.secondary = S(80), s.onSecondary = S(20), s.secondaryContainer = S(30),
        s.onSecondaryContainer = S(90);
        s.tertiaryContainer = T(30), s.onTertiaryContainer = T(90);
        s.error = E(80), s.onError = E(20), s.errorContainer = E(30), s.onErrorContainer = E(90);
        s.surface = N(6), s.onSurface = N(90), s.onSurfaceVariant = NV(80);
        s.surfaceContainerLowest = N(4), s.surfaceContainerLow = N(10), s.surfaceContainer = N(12);
        s.surfaceContainerHigh = N(17), s.surfaceContainerHighest = N(22);
        s.outline = NV(60), s.outlineVariant = NV(30);
        s.inverseSurface = N(90), s.inverseOnSurface = N(20), s.inversePrimary = P(40);
    }
    return s;
}

bool loadFonts() {
    // Three states: -1 not tried yet, 0 at least one font failed, 1 all loaded. The work is done
    // once, so repeated applyTheme calls do not register the fonts again, and a failure is not
    // retried either.
    static int loaded = -1;
    if (loaded >= 0)
        return loaded == 1;
    int ok = 0;
    for (const char* f :
         {"InstrumentSans_400Regular", "InstrumentSans_500Medium", "InstrumentSans_600SemiBold",
          "InstrumentSans_700Bold", "InstrumentSans_400Regular_Italic"}) {
        if (QFontDatabase::addApplicationFont(
                QStringLiteral(":/vostel/fonts/%1.ttf").arg(QLatin1String(f))) >= 0)
            ++ok;
    }
    // The 5 must match the length of the list above; adding a font without raising it would make
    // this report failure.
    loaded = ok == 5 ? 1 : 0;
    return loaded == 1;
}

QPalette paletteFor(const ColorScheme& s) {
    QPalette p;
    // Active and Inactive get the same colours, so a window does not change its look when it loses
    // focus. Disabled is set apart below.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, s.surface);
        p.setColor(group, QPalette::WindowText, s.onSurface);
        p.setColor(group, QPalette::Base, s.surfaceContainerLowest);
        p.setColor(group, QPalette::AlternateBase, s.surfaceContainerLow);
        p.setColor(group, QPalette::Text, s.onSurface);
        p.setColor(group, QPalette::PlaceholderText, s.onSurfaceVariant);
        p.setColor(group, QPalette::Button, s.surfaceContainerHigh);
        p.setColor(group, QPalette::ButtonText, s.onSurface);
        p.setColor(group, QPalette::Highlight, s.primary);
        p.setColor(group, QPalette::HighlightedText, s.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, s.inverseSurface);
        p.setColor(group, QPalette::ToolTipText, s.inverseOnSurface);
        p.setColor(group, QPalette::Link, s.primary);
        p.setColor(group, QPalette::LinkVisited, s.primary);
        p.setColor(group, QPalette::Mid, s.outlineVariant);
        p.setColor(group, QPalette::Dark, s.outline);
        p.setColor(group, QPalette::Light, s.surfaceContainerHighest);
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
        p.setColor(group, QPalette::BrightText, s.onError);
    }
    // Disabled text uses alpha and not a fixed grey, so it fades against whatever lies behind it.
    // The style sheet uses the same 0.38 for text and 0.12 for fills; keep the two in step.
    const QColor disabled = withAlpha(s.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Window, s.surface);
    p.setColor(QPalette::Disabled, QPalette::Base, s.surfaceContainerLowest);
    p.setColor(QPalette::Disabled, QPalette::Button, withAlpha(s.onSurface, 0.12));
    return p;
}

QString styleSheetFor(const ColorScheme& s) {
    // Hover and press are mixed to opaque colours over the plain surface. The filled button needs
    // a mix of its own, because its base is the primary colour.
    const QString hover = css(blend(s.surface, s.onSurface, 0.08));
    const QString press = css(blend(s.surface, s.onSurface, 0.12));
    const QString primaryHover = css(blend(s.primary, s.onPrimary, 0.08));
    const QString divider = css(withAlpha(s.outlineVariant, 0.6));
    QString sheet = QStringLiteral(R"(
* { font-family: "Instrument Sans"; }
QWidget#page, QDialog { background: @surface; color: @onSurface; }
QToolTip { background: @inverseSurface; color: @inverseOnSurface; border: none; padding: 6px 8px; border-radius: 4px; }
QPushButton { min-height: 48px; min-width: 48px; padding: 0 20px; border-radius: 24px; font-weight: 600;
  background: transparent; color: @primary; border: 1px solid @outline; }
QPushButton:hover { background: @hover; }
QPushButton:pressed { background: @press; }
QPushButton:focus { border: 2px solid @primary; }
QPushButton:disabled { color: @disabledText; border-color: @disabledFill; }
QPushButton[variant="filled"] { background: @primary; color: @onPrimary; border: none; font-weight: 700; }
QPushButton[variant="filled"]:hover { background: @primaryHover; }
QPushButton[variant="filled"]:focus { border: 2px solid @onSurface; outline: none; }
QPushButton[variant="filled"]:disabled { background: @disabledFill; color: @disabledText; }
QPushButton[variant="text"] { border: none; padding: 0 12px; }
QPushButton[variant="tonal"] { background: @secondaryContainer; color: @onSecondaryContainer; border: none; }
QToolButton { min-height: 40px; min-width: 40px; border-radius: 20px; border: none; background: transparent; color: @onSurfaceVariant; }
QToolButton:hover { background: @hover; }
QToolButton:pressed { background: @press; }
QToolButton:focus { border: 2px solid @primary; }
QToolButton:disabled { color: @disabledText; }
QLineEdit { min-height: 46px; padding: 0 16px; }
QTextEdit, QPlainTextEdit { padding: 10px 16px; }
QLineEdit, QTextEdit, QPlainTextEdit { background: @fieldFill; color: @onSurface; border: 1px solid @outline;
  border-radius: 14px; selection-background-color: @primary; selection-color: @onPrimary; }
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid @primary; }
QLineEdit:read-only { color: @onSurfaceVariant; }
QLineEdit[error="true"] { border: 2px solid @error; }
QLabel[role="error"] { color: @error; }
QLabel[role="secondary"] { color: @onSurfaceVariant; }
QLabel[role="title"] { font-size: 22px; font-weight: 800; }
QFrame[role="divider"] { background: @divider; max-height: 1px; min-height: 1px; border: none; }
QCheckBox, QRadioButton { spacing: 10px; }
QMenu { background: @surfaceContainer; color: @onSurface; border-radius: 8px; padding: 6px 0; }
QMenu::item { padding: 10px 20px; }
QMenu::item:selected { background: @hover; }
QMenu::item:disabled { color: @disabledText; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: @outlineVariant; border-radius: 5px; min-height: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QProgressBar { background: @secondaryContainer; border: none; border-radius: 2px; max-height: 4px; }
QProgressBar::chunk { background: @primary; border-radius: 2px; }
QWidget#messageBar { background: @inverseSurface; border-radius: 8px; }
QWidget#messageBar QLabel { color: @inverseOnSurface; }
QWidget#messageBar QPushButton { color: @inversePrimary; border: none; min-height: 36px; }
)");
    // Each @name in the sheet needs an entry here. The names are replaced as plain text, so a new
    // name may be the beginning of another one only because of the sort that follows.
    std::vector<std::pair<QString, QString>> vars = {
        {"@onPrimaryContainer", css(s.onPrimaryContainer)},
        {"@onSecondaryContainer", css(s.onSecondaryContainer)},
        {"@secondaryContainer", css(s.secondaryContainer)},
        {"@primaryContainer", css(s.primaryContainer)},
        {"@primaryHover", primaryHover},
        {"@onPrimary", css(s.onPrimary)},
        {"@primary", css(s.primary)},
        {"@inverseOnSurface", css(s.inverseOnSurface)},
        {"@inverseSurface", css(s.inverseSurface)},
        {"@inversePrimary", css(s.inversePrimary)},
        {"@onSurfaceVariant", css(s.onSurfaceVariant)},
        {"@onSurface", css(s.onSurface)},
        {"@surfaceContainer", css(s.surfaceContainer)},
        {"@surface", css(s.surface)},
        {"@fieldFill", css(s.surfaceContainerLowest)},
        {"@outlineVariant", css(s.outlineVariant)},
        {"@outline", css(s.outline)},
        {"@error", css(s.error)},
        {"@divider", divider},
        {"@hover", hover},
        {"@press", press},
        {"@disabledText", css(withAlpha(s.onSurface, 0.38))},
        {"@disabledFill", css(withAlpha(s.onSurface, 0.12))},
    };
    // Longest names first, so "@surface" never eats the start of "@surfaceContainer".
    std::sort(vars.begin(), vars.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Order matters here: replacing "@primary" first would turn "@primaryHover" into a colour
    // followed by "Hover", which is no valid value.
    for (const auto& [name, value] : vars)
        sheet.replace(name, value);
    // The inserted values start with # and contain no @, so an @ left over is a name without an
    // entry. The check runs in debug builds only.
    Q_ASSERT(!sheet.contains(QLatin1Char('@')));
    return sheet;
}

namespace {

// The portal's latest answer and who waits for the read in flight. Only touched on the UI thread.
struct PortalScheme {
    // Set by the first request even if no bus is there, so systemBrightness starts at most one
    // read by itself.
    bool asked = false;
    // True while a read is in flight; requests made meanwhile join its waiting list and send no
    // second call.
    bool reading = false;
    // Empty until the portal has given a readable value. Later failures leave it as it is.
    std::optional<Brightness> answer;
    // The platform's own palette, seen before the first look was applied: afterwards the
    // application's palette is the one we set, which says nothing about the system.
    std::optional<Brightness> platform;
    struct Waiter {
        QPointer<QObject> context;
        // A QPointer is null both when no context was given and when the context has died. This
        // flag tells them apart: the first is still called, the second is not.
        bool hasContext;
        std::function<void()> callback;
    };
    // Waiting callbacks are used for one read and then dropped; watchers stay and are called for
    // each change signal.
    std::vector<Waiter> waiting;
    std::vector<Waiter> watchers;
    bool watching = false;
};

PortalScheme& portalScheme() {
    static PortalScheme state;
    return state;
}

// A portal that is being started on demand may take a while; nothing waits for it.
constexpr int portalTimeoutMs = 3000;

// Declared ahead because the reply parser and the watcher's slot both use it before its
// definition.
std::optional<Brightness> parsePortalValue(QVariant v);

std::optional<Brightness> parsePortalReply(const QDBusMessage& reply) {
    // An error reply, which is also how a timeout shows up, counts as no answer and not as light.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return parsePortalValue(reply.arguments().first());
}

// Calls each waiter whose context still lives (or that has none).
void notify(const std::vector<PortalScheme::Waiter>& waiters) {
    // Callbacks may register new ones, which could reallocate the shared vectors. Callers
    // therefore pass a copy or a list already moved out, not the live one.
    for (const auto& waiter : waiters)
        if (!waiter.hasContext || waiter.context)
            waiter.callback();
}

Brightness guessFromPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a window colour of 127 counts as dark and 128 as light.
    return palette.color(QPalette::Window).lightness() < 128 ? Brightness::dark : Brightness::light;
}

void rememberPlatformPalette() {
    PortalScheme& state = portalScheme();
    // Only the first look is kept, and only once an application object exists. It has to happen
    // before applyTheme sets a palette, or the guess would echo our own theme.
    if (!state.platform && QCoreApplication::instance())
        state.platform = guessFromPalette(QGuiApplication::palette());
}

// Receives the portal's change signal (QtDBus delivers signals to slots only).
class PortalWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

public Q_SLOTS:
    // Takes the whole message: QtDBus 6.4 refuses to connect a slot with a QDBusVariant parameter.
    void settingChanged(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        // The signal carries namespace, key and value and is sent for other desktop settings too;
        // those are ignored here.
        if (args.size() != 3 || args[0].toString() != QLatin1String("org.freedesktop.appearance") ||
            args[1].toString() != QLatin1String("color-scheme"))
            return;
        const std::optional<Brightness> answer = parsePortalValue(args[2]);
        // An unreadable value neither changes the stored answer nor wakes the watchers.
        if (!answer)
            return;
        PortalScheme& state = portalScheme();
        state.answer = answer;
        const auto watchers = state.watchers; // a callback may add watchers
        notify(watchers);
    }
};

std::optional<Brightness> parsePortalValue(QVariant v) {
    // The value arrives wrapped once or twice in a variant.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    // Only 1 means dark; 0, 2 and other numbers give light. A value that is no number has already
    // returned as no answer.
    return scheme == 1 ? Brightness::dark : Brightness::light;
}

} // namespace

void requestSystemBrightness(QObject* context, std::function<void()> onAnswer) {
    PortalScheme& state = portalScheme();
    // Queued before the check for a running read, so a caller arriving during one is still told of
    // its result.
    if (onAnswer)
        state.waiting.push_back({context, context != nullptr, std::move(onAnswer)});
    if (state.reading)
        return;
    state.asked = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !QCoreApplication::instance()) {
        // No read can start, so the callbacks are dropped without being called; callers must not
        // count on an answer.
        state.waiting.clear();
        return;
    }
    state.reading = true;
    // Qt 6.4 has no colour-scheme hint: ask the desktop portal directly.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Returns at once and the reply comes through the event loop, so a slow portal does not freeze
    // the window.
    const QDBusPendingCall pending = bus.asyncCall(call, portalTimeoutMs);
    // The application is the parent, so the watcher goes with it if no reply has come by then;
    // otherwise it deletes itself in the handler.
    auto* watcher = new QDBusPendingCallWatcher(pending, QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        PortalScheme& s = portalScheme();
        s.reading = false;
        // The list is moved out and reading is already false, so a callback that asks again starts
        // a new read with a fresh list instead of changing the one being walked.
        auto waiting = std::move(s.waiting);
        s.waiting.clear();
        const std::optional<Brightness> answer = parsePortalReply(w->reply());
        // A failed read keeps what an earlier one said.
        if (!answer)
            return;
        s.answer = answer;
        notify(waiting);
    });
}

bool systemBrightnessAnswered() {
    return portalScheme().answer.has_value();
}

void watchSystemBrightness(QObject* context, std::function<void()> onChange) {
    PortalScheme& state = portalScheme();
    // Entries of destroyed contexts are cleared on each registration, which keeps the list from
    // growing as windows come and go.
    std::erase_if(state.watchers, [](const PortalScheme::Waiter& w) { return w.hasContext && !w.context; });
    state.watchers.push_back({context, context != nullptr, std::move(onChange)});
    // One D-Bus connection serves all watchers, so later calls only add to the list.
    if (state.watching || !QCoreApplication::instance())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto* receiver = new PortalWatcher(QCoreApplication::instance());
    // The flag takes the result of the connection attempt. After a failure it stays false and the
    // next registration tries again, which is why the receiver is deleted below.
    state.watching = bus.connect(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), receiver,
        SLOT(settingChanged(QDBusMessage)));
    if (!state.watching)
        delete receiver;
}

Brightness systemBrightness() {
    // The read is asynchronous, so this first call cannot return its result. Callers that need the
    // real setting use requestSystemBrightness with a callback, or watch for changes.
    if (!portalScheme().asked)
        requestSystemBrightness();
    if (const std::optional<Brightness>& answer = portalScheme().answer)
        return *answer;
    // Fallback order: the portal's answer, then the palette the platform started with, then light
    // when no application object exists yet.
    rememberPlatformPalette();
    return portalScheme().platform.value_or(Brightness::light);
}

Brightness resolve(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::dark:
        return Brightness::dark;
    // Leaves the switch for the lookup below, as would a value outside the enum.
    case ThemeMode::system:
        break;
    }
    return systemBrightness();
}

const ColorScheme& currentScheme() {
    return *current();
}

void applyTheme(QApplication* app, Brightness brightness) {
    // Must come first: once setPalette has run below, the platform's own colours can no longer be
    // read.
    rememberPlatformPalette();
    *current() = buildScheme(brightness);
    loadFonts();
    // create returns null for an unknown style, and the present one is then kept. The application
    // takes ownership of the style it is given.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app->setStyle(fusion);
    QFont font(QString::fromLatin1(fontFamily));
    font.setPixelSize(14);
    app->setFont(font);
    // The shared scheme is already replaced here, so widgets that react to the palette or style
    // change by reading currentScheme get the new colours.
    app->setPalette(paletteFor(*current()));
    app->setStyleSheet(styleSheetFor(*current()));
}

QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal dpr) {
    // Physical pixels: size 22 at a ratio of 1.5 gives 33. The minimum of 1 avoids a null pixmap,
    // on which no painter can work.
    const int px = qMax(1, qRound(size * dpr));
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/vostel/icons/%1.svg").arg(name));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // SourceIn keeps the alpha of what is drawn and takes the colour from the fill. The icon's own
    // colours are lost and its soft edges stay, so one SVG serves each theme.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    // Set only after painting; earlier, the painter would work in logical units and the fill and
    // render sizes would no longer match the pixel count.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon themedIcon(const QString& name, const QColor& color, int size) {
    QIcon icon;
    icon.addPixmap(iconPixmap(name, color, size, 1.0));
    // The second pixmap serves high-density screens; Qt picks the fitting one by its device pixel
    // ratio.
    icon.addPixmap(iconPixmap(name, color, size, 2.0));
    QColor disabled = color;
    // Replaces the alpha of the given colour instead of scaling it, so a half-transparent colour
    // also ends at 0.38.
    disabled.setAlphaF(0.38);
    icon.addPixmap(iconPixmap(name, disabled, size, 1.0), QIcon::Disabled);
    return icon;
}

void setRoundButtonSize(QWidget* button, int size) {
    button->setFixedSize(size, size);
    // The fixed size alone is not enough, since the application sheet gives buttons a minimum
    // height and width. These rules are added without a selector, so a sheet already on the button
    // must be plain declarations too, ending in a semicolon. For size 40 the radius is 20, a full
    // circle.
    button->setStyleSheet(
        button->styleSheet() +
        QStringLiteral("min-width: %1px; max-width: %1px; min-height: %1px; max-height: %1px; "
                       "border-radius: %2px;")
            .arg(size)
            .arg(size / 2));
}

// Returns the text only; the caller sets it on the buttons or a parent. A button takes part
// through its dynamic "segment" property: "first" and "last" round the outer corners, "middle"
// rounds none.
QString segmentedButtonsSheet(const ColorScheme& s) {
    // Neighbours share their border: every segment after the first draws no left edge of its own.
    return QStringLiteral(
               "QPushButton[segment] { border-radius: 0; min-height: 40px; border: 1px solid %1; color: %2; }"
               "QPushButton[segment=\"middle\"], QPushButton[segment=\"last\"] { border-left: none; }"
               "QPushButton[segment=\"first\"] { border-top-left-radius: 20px; border-bottom-left-radius: "
               "20px; }"
               "QPushButton[segment=\"last\"] { border-top-right-radius: 20px; border-bottom-right-radius: "
               "20px; }"
               "QPushButton[segment]:checked { background: %3; color: %4; }"
               "QPushButton[segment]:focus { border: 2px solid %5; }")
        .arg(s.outline.name(), s.onSurface.name(), s.secondaryContainer.name(), s.onSecondaryContainer.name(),
             s.primary.name());
}

void recolorAfterThemeChange(QWidget* widget, const QEvent* event, bool& pending,
                             std::function<void()> apply) {
    // One theme change sends a widget several such events. The flag folds them into a single call
    // of apply.
    if ((event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange) || pending)
        return;
    pending = true;
    // Queued so that apply runs after the current event has been handled. Qt drops the call if the
    // widget is destroyed first, so the flag, held by reference, must live as long as the widget;
    // a member of it does.
    QMetaObject::invokeMethod(
        widget,
        [&pending, apply = std::move(apply)]() {
            // Cleared before apply, so a theme change that arrives during the call queues another
            // run and is not lost.
            pending = false;
            apply();
        },
        Qt::QueuedConnection);
}

namespace {
// The environment is read once, at first use. Any other value, or none, means desktop, and
// setPresentation overrides the result from then on.
Presentation& presentationSlot() {
    // VOSTEL_PRESENTATION=compact lets a developer run the compact form on a desktop to look at it.
    static Presentation value = qEnvironmentVariable("VOSTEL_PRESENTATION") == QLatin1String("compact")
                                    ? Presentation::compact
                                    : Presentation::desktop;
    return value;
}
} // namespace

Presentation presentation() {
    return presentationSlot();
}
void setPresentation(Presentation p) {
    presentationSlot() = p;
}

QColor accountColor(int index) {
    static const QRgb colors[6] = {0xFF1D4ED8, 0xFF0F766E, 0xFF6D28D9, 0xFFB91C5B, 0xFFA34A08, 0xFF475569};
    // An index outside 0 to 5 gets the first colour; it does not wrap, so 6 and -1 both give entry
    // 0.
    return QColor::fromRgb(colors[index >= 0 && index < 6 ? index : 0]);
}

} // namespace vostel::ui

#include "theme.moc"
