#include "wine_check.h"
WINE_TEST(placeholder) { CHECK(true); }
