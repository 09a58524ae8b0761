/*
 * Checks the theme functions from colour arithmetic up to the applied look. A scheme built for a
 * brightness supplies the roles that fill the style sheet, and applyTheme makes such a scheme the
 * current one and sets the application palette from it. That applied look is shared by the whole
 * process, so a test that depends on one applies it first.
 */
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>

using namespace vostel::ui;

TEST(Theme, ToneIsPerceptualLightnessAndKeepsTheSeedHue) {
    double seedHue = 0;
    lchOf(QColor::fromRgb(seedColor), nullptr, nullptr, &seedHue);
    for (double tone : {10.0, 40.0, 80.0, 98.0}) {
        double l = 0, c = 0, h = 0;
        lchOf(toneColor(seedHue, 50, tone), &l, &c, &h);
        EXPECT_NEAR(l, tone, 1.0) << tone;
        // Near white or black a tone can hold little chroma, and there rounding to whole colour
        // channels swings the hue angle widely, so hue is compared only above chroma 5.
        if (c > 5) {
            EXPECT_NEAR(h, seedHue, 4.0) << tone;
        }
    }
    EXPECT_EQ(toneColor(seedHue, 50, 100).rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(toneColor(seedHue, 50, 0).rgb(), QColor(Qt::black).rgb());
}

TEST(Theme, LightAndDarkSchemesMapTheRoles) {
    const ColorScheme light = buildScheme(Brightness::light);
    const ColorScheme dark = buildScheme(Brightness::dark);
    EXPECT_GT(light.surface.lightness(), 240);
    EXPECT_LT(dark.surface.lightness(), 30);
    EXPECT_LT(light.primary.lightness(), dark.primary.lightness());
    // Text on its container stays readable in both.
    for (const ColorScheme* s : {&light, &dark}) {
        // QColor lightness runs from 0 to 255, so a gap of 150 is more than half the range.
        EXPECT_GT(std::abs(s->onSurface.lightness() - s->surface.lightness()), 150);
        EXPECT_GT(std::abs(s->onPrimary.lightness() - s->primary.lightness()), 90);
    }
}

TEST(Theme, FontsAndIconsAreBundled) {
    EXPECT_TRUE(loadFonts());
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Instrument Sans")));
    QPixmap star = iconPixmap(QStringLiteral("star"), Qt::red, 24);
    QImage img = star.toImage();
    // Counts pixels that are mostly opaque and strongly red; a blank pixmap, or an icon left in
    // black, gives 0.
    int red = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            red += img.pixelColor(x, y).alpha() > 128 && img.pixelColor(x, y).red() > 200;
    EXPECT_GT(red, 20) << "the icon is drawn in the asked colour";
}

TEST(Theme, ExplicitModesResolveWithoutTheSystem) {
    EXPECT_EQ(resolve(ThemeMode::light), Brightness::light);
    EXPECT_EQ(resolve(ThemeMode::dark), Brightness::dark);
    applyTheme(qApp, Brightness::dark);
    EXPECT_EQ(currentScheme().brightness, Brightness::dark);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), currentScheme().surface);
}

TEST(Theme, StyleSheetHasNoUnresolvedRoles) {
    for (auto b : {Brightness::light, Brightness::dark}) {
        const QString sheet = styleSheetFor(buildScheme(b));
        EXPECT_FALSE(sheet.contains(QLatin1Char('@'))) << "a role name was left in the style sheet";
        // If a short role is replaced inside a longer one ending in Container, the leftover
        // carries no @ and would pass the check above.
        EXPECT_FALSE(sheet.contains(QStringLiteral("Container;"))) << "a role was replaced only in part";
    }
}

TEST(Theme, SystemWithoutAPortalFollowsThePlatformNotTheLastLookApplied) {
    if (systemBrightnessAnswered())
        GTEST_SKIP() << "a desktop portal answers here";
    // The offscreen platform's palette is light; after a dark look the application's own palette
    // is dark, which must not be taken for the system's choice.
    applyTheme(qApp, Brightness::dark);
    EXPECT_EQ(resolve(ThemeMode::system), Brightness::light);
    // Puts the light look back, so a later test in this process does not start from the dark one.
    applyTheme(qApp, Brightness::light);
}
