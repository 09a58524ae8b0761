// The developer switch for the compact form: read once, at the first question, from the environment.
// Its own executable, so nothing has asked for the presentation before the test sets the variable.
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QtGlobal>

using namespace vostel;

TEST(Presentation, VostelPresentationCompactStartsTheCompactFormAndTestsCanStillSwitch) {
    qputenv("VOSTEL_PRESENTATION", "compact");
    EXPECT_EQ(ui::presentation(), ui::Presentation::compact);
    // Read once: a later change of the environment does not flip the presentation under the screens.
    qputenv("VOSTEL_PRESENTATION", "desktop");
    EXPECT_EQ(ui::presentation(), ui::Presentation::compact);
    ui::setPresentation(ui::Presentation::desktop);
    EXPECT_TRUE(ui::desktopPresentation());
}
