// The sign-in form over the real controller and vault, with a scripted gateway.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"

#include "app/state/mail_controller.h"
#include "app/ui/sign_in/sign_in.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace vostel;
using test::drain;

namespace {
// The tests type into a real sign-in form, start submit() as a task and look at what reached the
// gateway double. Fixture joins an in-memory secret store, the vault, the gateway and the
// controller. A request waits in gateway.writes, and the form stays busy, until the test completes
// or fails the front entry; setting autoWrite answers later writes without the test. A test
// therefore drains after submit(), checks the waiting state, settles the request and spins until
// the task or the form is done.
struct Fixture {
    // The order of these members matters: the vault is built on the store, and the controller on
    // the gateway and the vault. They are destroyed in reverse, so each user goes before what it
    // uses.
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    // Parent of the forms. Tests declare the form after the fixture, so the form is destroyed
    // first and the window does not try to delete an object on the stack.
    QWidget window;
    Fixture() {
        window.resize(1200, 900);
        // Runs while the store is still empty, so each test starts with no accounts. The shared
        // task is kept until the events have been handled.
        auto init = async::share(controller.initialize());
        drain();
    }
};
} // namespace

TEST(AccountSignIn, ValidatesLocallyAndPassesTheTextAsTyped) {
    Fixture f;
    ui::AccountSignIn form(f.controller, std::nullopt, &f.window);
    form.show();
    // Focus can be checked only in an active window, and not every desktop activates a new one, so
    // an inactive form passes.
    EXPECT_TRUE(form.addressField()->hasFocus() || !form.isActiveWindow());
    drain();
    // The height without error lines, kept to show below that the form grows when they appear.
    const int fitted = form.height();
    // The window is 900 high, so the form's upper limit would be 836. A fitted form has to stay
    // below it.
    EXPECT_LT(fitted, f.window.height() - 64) << "as tall as the form, not the window";
    auto empty = async::share(form.submit());
    drain();
    // Both fields complain after the same submit, so the check does not stop at the first mistake.
    // No call reaches the gateway.
    EXPECT_EQ(form.addressMessage(), QStringLiteral("Enter a full email address."));
    EXPECT_EQ(form.passwordMessage(), QStringLiteral("Enter your mailbox password."));
    EXPECT_GT(form.height(), fitted) << "grows with its error lines";
    EXPECT_TRUE(f.gateway.calls.empty());

    // Outer spaces and capitals are typed on purpose: the request must carry the cleaned address,
    // while the field keeps what was typed.
    QTest::keyClicks(form.addressField(), "  Alice@Vostel.TEST ");
    QTest::keyClicks(form.passwordField(), "   "); // spaces are a password
    // A field's name is its placeholder while it is empty and unfocused; with focus or text the
    // name floats at the top of the field, and the name field then shows its hint.
    auto floated = [](QLineEdit* field) {
        return field->findChild<QLabel*>(QStringLiteral("floatingLabel"))->isVisible();
    };
    EXPECT_TRUE(floated(form.addressField())) << "it has text";
    EXPECT_FALSE(floated(form.nameField()));
    EXPECT_EQ(form.nameField()->placeholderText(), QStringLiteral("Account name (optional)"));
    // A field gets keyboard focus only in the active window, and that may take a few events, hence
    // the wait.
    QApplication::setActiveWindow(&form);
    form.nameField()->setFocus();
    ASSERT_TRUE(test::spinUntil([&] { return form.nameField()->hasFocus(); }));
    EXPECT_TRUE(floated(form.nameField()));
    EXPECT_EQ(form.nameField()->placeholderText(), QStringLiteral("Work, personal\u2026"));
    EXPECT_EQ(form.nameField()->accessibleName(), QStringLiteral("Account name (optional)"));
    // Capitals are the keyboard's to offer; the form keeps the name as typed.
    QTest::keyClicks(form.nameField(), "work mail");
    EXPECT_EQ(form.nameField()->text(), QStringLiteral("work mail"));
    auto attempt = async::share(form.submit());
    drain();
    // Stops here if nothing was sent, because front() on an empty list is undefined. The request
    // stays unanswered for now, which holds the form in its busy state for the checks below.
    ASSERT_EQ(f.gateway.writes.size(), 1u);
    EXPECT_EQ(f.gateway.writes.front().call.op, QStringLiteral("verifyAccount"));
    EXPECT_EQ(f.gateway.writes.front().call.account.email(), QStringLiteral("alice@vostel.test"));
    EXPECT_EQ(f.gateway.writes.front().call.account.label(), QStringLiteral("work mail"));
    EXPECT_TRUE(form.busy());
    EXPECT_EQ(form.submitButton()->text(), QStringLiteral("Signing in\u2026"));
    EXPECT_FALSE(form.closeButton()->isEnabled());

    // Escape and close requests are refused while signing in.
    QTest::keyClick(&form, Qt::Key_Escape);
    // Escape, reject() and close() are separate ways out of a dialog, so each is tried. Leaving
    // now would abandon a request that is still running.
    form.reject();
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());

    f.gateway.writes.front().failWith(std::make_exception_ptr(model::MailboxReauthenticationRequired(
        "Sign-in failed. Check the email address and mailbox password.")));
    f.gateway.writes.pop_front();
    // The failure is followed by a further write, the sign-out. Without an automatic answer it
    // would wait in the queue and the attempt would not finish.
    f.gateway.autoWrite = [](const test::GatewayCall&) {};
    ASSERT_TRUE(test::spinUntil([&] { return attempt.isReady(); }));
    EXPECT_FALSE(form.busy());
    EXPECT_EQ(form.error(), QStringLiteral("Sign-in failed. Check the email address and mailbox password."));
    // Only the password is cleared after a failure. The address and the name stay as typed, so the
    // user has just one field to fill in again.
    EXPECT_TRUE(form.passwordField()->text().isEmpty());
    EXPECT_EQ(form.addressField()->text(), QStringLiteral("  Alice@Vostel.TEST "));
    EXPECT_EQ(form.nameField()->text(), QStringLiteral("work mail"));
    EXPECT_TRUE(form.isVisible());
}

TEST(AccountSignIn, EnterMovesOnToAnEmptyFieldAndSubmitsACompleteFormFromAnyField) {
    Fixture f;
    ui::AccountSignIn form(f.controller, std::nullopt, &f.window);
    form.show();
    form.activateWindow();
    // The key presses below move focus, which works only once the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // One key press: where it happens, which key it is, and the field that must have focus
    // afterwards. The name appears in failure messages.
    struct Case {
        const char* name;
        QLineEdit* field;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QLineEdit* focusAfter;
    };
    // Nothing typed yet: Enter goes to the address wherever it is pressed.
    for (QLineEdit* field : {form.addressField(), form.passwordField(), form.nameField()}) {
        // Starts from each field in turn, so the result cannot depend on where the focus was
        // before.
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        drain();
        EXPECT_TRUE(form.addressField()->hasFocus()) << field->accessibleName().toStdString();
    }
    QTest::keyClicks(form.addressField(), "alice@vostel.test");
    QTest::keyClicks(form.nameField(), "Work");
    // The address and the name are filled and the password is empty, so each row ends in the
    // password field, even the one that starts there. Return and the keypad's Enter are different
    // keys in Qt, so both are covered.
    const Case cases[] = {
        {"Return in the address", form.addressField(), Qt::Key_Return, Qt::NoModifier, form.passwordField()},
        {"keypad Enter in the address", form.addressField(), Qt::Key_Enter, Qt::KeypadModifier,
         form.passwordField()},
        {"Return in the name", form.nameField(), Qt::Key_Return, Qt::NoModifier, form.passwordField()},
        {"keypad Enter in the name", form.nameField(), Qt::Key_Enter, Qt::KeypadModifier,
         form.passwordField()},
        {"Return in the empty password", form.passwordField(), Qt::Key_Return, Qt::NoModifier,
         form.passwordField()},
    };
    for (const Case& c : cases) {
        c.field->setFocus();
        QTest::keyClick(c.field, c.key, c.modifiers);
        drain();
        EXPECT_TRUE(c.focusAfter->hasFocus()) << c.name;
        EXPECT_FALSE(form.busy()) << c.name;
        // A submit with an empty password would set this message, so an empty one shows that Enter
        // only moved the focus.
        EXPECT_TRUE(form.passwordMessage().isEmpty()) << c.name << ": no submit, so no complaint";
        EXPECT_TRUE(f.gateway.writes.empty()) << c.name;
    }

    // Complete: Enter submits from the name as from the password.
    QTest::keyClicks(form.passwordField(), "secret");
    // Pressed in the optional name field, to show that a complete form can be sent from there as
    // well.
    QTest::keyClick(form.nameField(), Qt::Key_Return);
    drain();
    EXPECT_TRUE(form.busy());
    ASSERT_EQ(f.gateway.writes.size(), 1u);
    EXPECT_EQ(f.gateway.writes.front().call.op, QStringLiteral("verifyAccount"));
    // The first request is still waiting, so a second submit would show up as a second entry.
    QTest::keyClick(form.passwordField(), Qt::Key_Return);
    drain();
    EXPECT_EQ(f.gateway.writes.size(), 1u) << "Enter while signing in starts nothing more";
    // Set before the request is completed, so that requests for mail and folders after a
    // successful sign-in get an empty answer at once.
    f.gateway.autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 1); };
    f.gateway.autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
    f.gateway.writes.front().complete();
    f.gateway.writes.pop_front();
    // Success closes the form without a further key press, and the account is then known to the
    // controller.
    EXPECT_TRUE(test::spinUntil([&] { return !form.isVisible(); })) << "closed after success";
    EXPECT_EQ(f.controller.accounts().size(), 1);
}

TEST(AccountSignIn, WhileSigningInTheButtonTurnsACircleBesideItsText) {
    // In the application's style sheet, which draws the button's icon itself. With
    // VOSTEL_SCREENSHOT_DIR set the busy form is kept there for a person to look at.
    ui::loadFonts();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    for (auto [brightness, theme] :
         {std::pair{ui::Brightness::light, "light"}, std::pair{ui::Brightness::dark, "dark"}}) {
        // Applied before the form is created, so the reference picture and the later ones are
        // drawn in the same theme.
        ui::applyTheme(app, brightness);
        Fixture f;
        ui::AccountSignIn form(f.controller, std::nullopt, &f.window);
        form.show();
        drain();
        QTest::keyClicks(form.addressField(), "alice@vostel.test");
        QTest::keyClicks(form.passwordField(), "secret");
        // The reference picture. It must stay the same while idle, and the button must match it
        // again after the failure.
        const QImage idle = form.submitButton()->grab().toImage();
        test::pump(120);
        EXPECT_EQ(form.submitButton()->grab().toImage(), idle) << theme << ": nothing turns while idle";

        auto attempt = async::share(form.submit());
        drain();
        ASSERT_TRUE(form.busy()) << theme;
        EXPECT_EQ(form.submitButton()->text(), QStringLiteral("Signing in\u2026"));
        EXPECT_FALSE(form.submitButton()->isEnabled());
        // Two pictures taken a moment apart while the request waits. Only a moving circle can make
        // them differ, since the text and the disabled state stay the same.
        const QImage first = form.submitButton()->grab().toImage();
        test::pump(120);
        EXPECT_NE(form.submitButton()->grab().toImage(), first) << theme << ": the circle turns";
        // Without the variable nothing is written, so a normal run leaves no pictures behind.
        if (const QString dir = qEnvironmentVariable("VOSTEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            form.grab().save(QDir(dir).filePath(QStringLiteral("sign-in-busy-%1.png").arg(theme)));
        }

        f.gateway.writes.front().fail("Sign-in failed. Check the email address and mailbox password.");
        f.gateway.writes.pop_front();
        f.gateway.autoWrite = [](const test::GatewayCall&) {}; // the sign-out after the failure
        ASSERT_TRUE(test::spinUntil([&] { return attempt.isReady(); })) << theme;
        // Equal to the last pixel, so the text, the enabled look and the icon have all returned.
        EXPECT_EQ(form.submitButton()->grab().toImage(), idle) << theme << ": the sign-in icon is back";
    }
    // The theme belongs to the application, which the other tests share, so the dark one must not
    // stay set.
    ui::applyTheme(app, ui::Brightness::light);
}

TEST(AccountSignIn, ALowWindowLimitsTheFormToItsHeightLess64) {
    Fixture f;
    // Made low before the form is built. 400 less 64 leaves 336, which is less than the form would
    // like to have.
    f.window.resize(1200, 400);
    ui::AccountSignIn form(f.controller, std::nullopt, &f.window);
    form.show();
    drain();
    EXPECT_EQ(form.height(), 400 - 64);
}

TEST(AccountSignIn, SignInAgainShowsTheAddressReadOnlyWithoutName) {
    Fixture f;
    // Set at the start, so the sign-in is answered without the test touching the queue.
    f.gateway.autoWrite = [](const test::GatewayCall&) {};
    // Put straight into the vault with an old password and no name. The form is then given this
    // account, which is what turns it into the sign-in-again form.
    model::MailAccount account = test::run(f.vault.add("bob@vostel.test", "", "old"));
    ui::AccountSignIn form(f.controller, account, &f.window);
    EXPECT_EQ(form.addressField()->text(), QStringLiteral("bob@vostel.test"));
    EXPECT_TRUE(form.addressField()->isReadOnly());
    // There is no name field at all in this mode, not a hidden one, so code that uses it has to
    // expect null.
    EXPECT_EQ(form.nameField(), nullptr);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Sign in again"));
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(test::spinUntil([&] { return form.passwordField()->hasFocus(); }))
        << "opens on the password: the address is fixed, the first keystrokes are the password";
    QTest::keyClick(form.addressField(), Qt::Key_Return);
    EXPECT_TRUE(form.passwordField()->hasFocus()) << "Enter in the read-only address moves on";
    QTest::keyClicks(form.passwordField(), "new-secret");
    auto attempt = async::share(form.submit());
    ASSERT_TRUE(test::spinUntil([&] { return attempt.isReady(); }));
    EXPECT_EQ(f.gateway.count("verifyAccount"), 1);
    // The key contains the id of the existing account. Finding the new password there shows that
    // the old one was replaced under the same account.
    EXPECT_EQ(f.store.values.value(QStringLiteral("account.%1.password").arg(account.id())),
              QStringLiteral("new-secret"));
    EXPECT_FALSE(form.isVisible()) << "closed after success";
}
