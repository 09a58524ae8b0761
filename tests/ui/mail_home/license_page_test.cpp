// The licence page names every library the program is built with or links, each with its text.
#include "support/async_test.h"

#include "app/ui/mail_home/mail_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTextBrowser>

using namespace vostel;

// Finds the page's text browser, then takes the sections one at a time and looks for each text
// only between its own heading and the next. A licence text that sits under the wrong heading
// therefore fails, even though its words occur somewhere on the page.
TEST(LicensePage, EveryLibraryComesWithItsLicenceText) {
    QWidget context;
    ui::showLicensePage(&context);
    QTextBrowser* text = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
        // The browser is looked up by object name below every top-level widget, and the lookup
        // repeats until it turns up.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = top->findChild<QTextBrowser*>(QStringLiteral("licenseText")))
                text = found;
        return text != nullptr;
    }));
    const QString body = text->toPlainText();
    // Each section with a line only its own text holds.
    const std::pair<const char*, const char*> sections[] = {
        {"== Qt 6 (GNU Lesser General Public License 3) ==", "Version 3, 29 June 2007"},
        {"== QCoro (MIT License) ==", "Daniel Vrátil"},
        {"== Gumbo HTML parser (Apache License 2.0) ==", "Copyright 2010-2014 Google Inc."},
        {"== GMime (GNU Lesser General Public License 2.1 or later) ==", "Version 2.1, February 1999"},
        {"== GLib (GNU Lesser General Public License 2.1 or later) ==", "Used by GMime."},
        {"== libsodium (ISC License) ==", "Frank Denis"},
        {"== JSON for Modern C++ by Niels Lohmann (MIT License) ==", "Niels Lohmann <https://nlohmann.me>"},
        {"== libxcb (MIT License) ==", "Bart Massey, Jamey Sharp, and Josh Triplett"},
        {"== Material Symbols icons (Apache License 2.0) ==", "TERMS AND CONDITIONS FOR USE, REPRODUCTION"},
    };
    for (const auto& [heading, line] : sections) {
        const qsizetype at = body.indexOf(QString::fromUtf8(heading));
        ASSERT_GE(at, 0) << heading;
        // The search starts one character after this heading, so it finds the following one. The
        // last section has no successor: next is -1, and mid() with a length of -1 takes
        // everything to the end of the body.
        const qsizetype next = body.indexOf(QStringLiteral("\n== "), at + 1);
        EXPECT_TRUE(body.mid(at, next < 0 ? -1 : next - at).contains(QString::fromUtf8(line))) << heading;
    }
    EXPECT_TRUE(body.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE"))) << "LGPL 3 builds on the GPL 3";
}
