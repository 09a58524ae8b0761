// The controller under out-of-order completion, driven through a scripted gateway double.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"

#include "app/state/mail_controller.h"

#include <gtest/gtest.h>

using namespace vostel;
using model::MailAccount;
using model::MailFilter;
using model::MailFolder;
using model::MailPage;
using model::MessageKey;
using model::MessageSummary;
using state::MailController;
using test::drain;
using test::run;
using test::spinUntil;

namespace {

// The key (account, folder, validity, uid) identifies a row, so two calls with the same arguments
// name the same message even though their dates, taken from the current time, may differ slightly.
// A larger minutesAgo gives an older row. The default validity of 7 matches the default in page(),
// so plain rows and pages agree.
MessageSummary row(const QString& account, std::int64_t uid, int minutesAgo, const QString& folder = "INBOX",
                   std::int64_t validity = 7, bool seen = false, bool starred = false) {
    MessageSummary::Fields f;
    f.key = MessageKey(account, folder, validity, uid);
    f.subject = QStringLiteral("Message %1").arg(uid);
    f.senderEmail = QStringLiteral("someone@vostel.test");
    f.date = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
    f.seen = seen;
    f.starred = starred;
    f.messageId = QStringLiteral("<%1.%2@vostel.test>").arg(account).arg(uid);
    return MessageSummary(f);
}

// The page carries its own validity, separate from the one inside the rows. A test that changes
// the folder's validity has to pass the new number to both row() and page().
MailPage page(QList<MessageSummary> rows, bool more = false, std::int64_t validity = 7) {
    return MailPage(std::move(rows), more, validity);
}

// Member order matters here: vault holds on to store, and controller is built from gateway and
// vault. Members are destroyed in reverse, so the controller goes before the objects it was given.
// The list, read, write and send calls stay queued in the gateway until a test completes them,
// which is how the tests choose the order of answers.
class ControllerTest : public ::testing::Test {
protected:
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    std::unique_ptr<MailController> controller = std::make_unique<MailController>(gateway, vault);

    // Stores accounts directly (as a previous run would have) and initializes.
    QList<MailAccount> start(int accounts) {
        gateway.autoWrite = [](const test::GatewayCall&) {};
        for (int i = 0; i < accounts; ++i)
            run(vault.add(QStringLiteral("user%1@vostel.test").arg(i), QString(), QStringLiteral("pw")));
        // From here on writes queue up in gateway.writes again, so a test decides when and how
        // they finish, unless it sets autoWrite itself.
        gateway.autoWrite = nullptr;
        // Initialization is started but not waited for, because nothing has answered its list
        // calls yet. With one account there is one call left in gateway.lists on return, with
        // three there are three. A test must answer them before it counts the calls of a later
        // refresh.
        auto init = async::share(controller->initialize());
        drain();
        return controller->accounts();
    }
    // Answers every pending list call with the given page (in call order).
    void answerLists(const std::function<MailPage(const test::GatewayCall&)>& answer) {
        // The queue is checked again after every answer, and a call is taken off before it is
        // completed. A list call added as a result of an answer is therefore answered by this same
        // loop with the same function.
        while (!gateway.lists.empty()) {
            auto p = gateway.lists.front();
            gateway.lists.pop_front();
            p.complete(answer(p.call));
        }
        drain();
    }
};

} // namespace

TEST_F(ControllerTest, StartWithNothingStoredIsReadyWithoutRefresh) {
    start(0);
    EXPECT_TRUE(controller->initialized());
    EXPECT_TRUE(controller->ready().isReady());
    EXPECT_FALSE(controller->activeAccountId());
    EXPECT_EQ(gateway.count("list"), 0);
    EXPECT_FALSE(controller->notice());
    // Waiting for the whole refresh works here without answering anything: with no account there
    // is no list call to wait for, and loading has to drop back to false by itself.
    run(controller->refresh());
    EXPECT_FALSE(controller->loading());
    EXPECT_FALSE(controller->notice()) << "no targets, no notice";
}

// One account becomes the active one. With two, activeAccountId stays empty, which stands for all
// inboxes, and there is one list call per account.
TEST_F(ControllerTest, OneStoredAccountIsSelectedTwoListAllInboxes) {
    auto one = start(1);
    ASSERT_EQ(controller->activeAccountId(), one[0].id());
    ASSERT_EQ(gateway.lists.size(), 1u);
    EXPECT_EQ(gateway.lists[0].call.folder, QStringLiteral("INBOX"));

    // The fixture's controller has already been initialized with one account, so the case with two
    // needs its own store, vault, gateway and controller.
    test::MemorySecretStore store2;
    services::SecureAccountVault vault2{store2};
    test::GatewayDouble gw2;
    gw2.autoWrite = [](const test::GatewayCall&) {};
    run(vault2.add("a@vostel.test", "", "pw"));
    run(vault2.add("b@vostel.test", "", "pw"));
    MailController two(gw2, vault2);
    auto init = async::share(two.initialize());
    drain();
    EXPECT_FALSE(two.activeAccountId());
    EXPECT_EQ(gw2.lists.size(), 2u);
}

TEST_F(ControllerTest, CorruptStoredListAsksToRemoveItAndNoAccounts) {
    // The broken value has to be in the store before initialize() reads it, which is why this test
    // does not go through start(). Initialization must still complete: a list that cannot be
    // parsed is reported through the notice and the flag, not through a failed start.
    store.values.insert("accounts.v1", "{not json");
    auto init = async::share(controller->initialize());
    drain();
    EXPECT_TRUE(controller->ready().isReady());
    EXPECT_TRUE(controller->accounts().isEmpty());
    EXPECT_TRUE(controller->storedAccountsUnreadable());
    EXPECT_EQ(controller->notice(),
              QStringLiteral("Saved accounts could not be opened on this device. Remove "
                             "them and sign in again?"));
    // Removal deletes the stored entry and also takes back both the flag and the notice, so the
    // question is not left on screen after it was answered.
    test::run(controller->removeUnreadableAccounts());
    EXPECT_FALSE(store.values.contains("accounts.v1"));
    EXPECT_FALSE(controller->storedAccountsUnreadable());
    EXPECT_FALSE(controller->notice());
}

TEST_F(ControllerTest, StorageThatDoesNotAnswerKeepsTheListAndOffersNoRemoval) {
    // The stored value itself is valid JSON and only reading it fails. This separates a store that
    // gives no answer from contents that are damaged: the first must not lead to an offer to
    // delete, since the list may be intact.
    store.values.insert("accounts.v1", "[]");
    store.failingReads.insert("accounts.v1");
    auto init = async::share(controller->initialize());
    drain();
    EXPECT_TRUE(controller->ready().isReady());
    EXPECT_FALSE(controller->storedAccountsUnreadable());
    EXPECT_EQ(controller->notice(),
              QStringLiteral("Saved accounts could not be opened safely. Try restarting your device."));
    // Calling the removal anyway must do nothing while storedAccountsUnreadable() is false. If it
    // deleted the entry here, a passing read error would cost the user the account list.
    test::run(controller->removeUnreadableAccounts());
    EXPECT_TRUE(store.values.contains("accounts.v1"));
}

TEST_F(ControllerTest, TwoRefreshesBackToBackDropTheFirstOnesLateResults) {
    auto accounts = start(1);
    const QString id = accounts[0].id();
    // Answers the list call left over from start(), so that the two refreshes below account for
    // exactly the two calls expected in the queue.
    answerLists([&](auto&) { return page({row(id, 1, 5)}); });
    auto first = async::share(controller->refresh());
    auto second = async::share(controller->refresh());
    ASSERT_EQ(gateway.lists.size(), 2u);
    // Calls are queued in the order they were made, so the front one belongs to the first refresh.
    // It is copied and set aside, which leaves the second refresh's call at the front to be
    // answered first.
    auto late = gateway.lists.front();
    gateway.lists.pop_front();
    gateway.lists.front().complete(page({row(id, 2, 1)}));
    drain();
    // This page answers the first refresh, which the second has replaced. Its row 99 must not be
    // merged or shown: the list keeps uid 2 alone, and loading stays false.
    late.complete(page({row(id, 99, 1)})); // arrives last
    drain();
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages()[0].key().uid(), 2);
    EXPECT_FALSE(controller->loading());

    // A late failure of a superseded refresh records nothing.
    auto third = async::share(controller->refresh());
    auto fourth = async::share(controller->refresh());
    auto stale = gateway.lists.front();
    gateway.lists.pop_front();
    gateway.lists.front().complete(page({}));
    drain();
    stale.fail("Mailbox access is temporarily unavailable.");
    drain();
    EXPECT_FALSE(controller->accountErrors().contains(id));
}

TEST_F(ControllerTest, FailuresOfSomeAccountsAreListedTheNoticeOnlyWhenAllFail) {
    auto accounts = start(3);
    ASSERT_EQ(gateway.lists.size(), 3u);
    // The three calls of the first refresh end in three ways. The message given to fail() is shown
    // for its account as it is, the runtime_error is replaced by a general connection text so that
    // "socket" does not reach the user, and the third account delivers a row. One success is
    // enough to keep the notice empty.
    gateway.lists[0].fail("Sign in to this mailbox again.");
    gateway.lists[1].failWith(std::make_exception_ptr(std::runtime_error("socket")));
    gateway.lists[2].complete(page({row(accounts[2].id(), 1, 1)}));
    gateway.lists.clear();
    drain();
    EXPECT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->accountErrors().value(accounts[0].id()),
              QStringLiteral("Sign in to this mailbox again."));
    EXPECT_EQ(controller->accountErrors().value(accounts[1].id()),
              QStringLiteral("Mail is unavailable right now. Check your connection and try again."));
    EXPECT_FALSE(controller->notice());

    // When all fail, the third account's rows stay, marked as out of date.
    auto again = async::share(controller->refresh());
    for (auto& p : gateway.lists)
        p.fail("Mailbox access is temporarily unavailable.");
    gateway.lists.clear();
    drain();
    EXPECT_EQ(controller->messages().size(), 1);
    EXPECT_TRUE(controller->outOfDate());
    EXPECT_EQ(controller->notice(),
              QStringLiteral("This list is out of date. Mailbox access is temporarily unavailable."));

    // All fail in a view without rows: the notice of the whole view.
    auto inbox = async::share(controller->chooseAccount(accounts[0].id()));
    for (auto& p : gateway.lists)
        p.fail("Mailbox access is temporarily unavailable.");
    gateway.lists.clear();
    drain();
    EXPECT_TRUE(controller->messages().isEmpty());
    EXPECT_FALSE(controller->outOfDate());
    EXPECT_EQ(controller->notice(),
              QStringLiteral("Your mail could not be refreshed. Check the accounts that need attention."));
}

TEST_F(ControllerTest, AFailedRefreshKeepsTheRowsShownUntilTheNextOneSucceeds) {
    auto accounts = start(1);
    const QString id = accounts[0].id();
    // The page says there is more, so the loop below can check that a failed refresh keeps
    // hasMore() as well as the two rows.
    answerLists([&](auto&) { return page({row(id, 1, 5), row(id, 2, 1)}, true); });
    ASSERT_EQ(controller->messages().size(), 2);

    // The rows stay while the refresh runs and when it fails (a network error, access withdrawn).
    for (const char* why : {"", "Mailbox access changed. Sign in again to continue."}) {
        auto again = async::share(controller->refresh());
        // Checked before the call is answered: starting a refresh must not empty the list.
        EXPECT_EQ(controller->messages().size(), 2);
        ASSERT_EQ(gateway.lists.size(), 1u);
        if (*why)
            gateway.lists.front().fail(QString::fromUtf8(why));
        else
            gateway.lists.front().failWith(std::make_exception_ptr(std::runtime_error("socket")));
        gateway.lists.clear();
        drain();
        EXPECT_EQ(controller->messages().size(), 2);
        EXPECT_TRUE(controller->hasMore());
        EXPECT_TRUE(controller->outOfDate());
        EXPECT_EQ(controller->notice(),
                  QStringLiteral("This list is out of date. ") +
                      (*why ? QString::fromUtf8(why)
                            : QStringLiteral(
                                  "Mail is unavailable right now. Check your connection and try again.")));
        EXPECT_FALSE(controller->loading());
    }

    // The next refresh tries again; its first page replaces the rows.
    auto retry = async::share(controller->refresh());
    answerLists([&](auto&) { return page({row(id, 3, 0)}); });
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages()[0].key().uid(), 3);
    EXPECT_FALSE(controller->outOfDate());
    EXPECT_FALSE(controller->notice());
    EXPECT_FALSE(controller->accountErrors().contains(id));
}

TEST_F(ControllerTest, AFolderDeletedElsewhereSaysSoAndReadsTheFolderListAgain) {
    auto accounts = start(1);
    const QString id = accounts[0].id();
    answerLists([&](auto&) { return page({row(id, 1, 5)}); });
    const MailFolder gone(id, QStringLiteral("Projects"), QStringLiteral("Projects"),
                          model::FolderKind::custom);
    // Counted before the folder is chosen, so folder reads made during start-up do not satisfy the
    // check at the end. That check asks for more calls than before and leaves their exact number
    // open.
    const int folderCalls = gateway.count("folders");
    auto choosing = async::share(controller->chooseFolder(gone));
    ASSERT_EQ(gateway.lists.size(), 1u);
    // FolderUnavailable gets its own notice, which tells the user to choose another folder,
    // instead of the texts for a failed refresh.
    gateway.lists.front().failWith(std::make_exception_ptr(model::FolderUnavailable()));
    gateway.lists.clear();
    drain();
    EXPECT_EQ(controller->notice(),
              QStringLiteral("This folder is no longer available. Choose another folder."));
    EXPECT_GT(gateway.count("folders"), folderCalls);
}

TEST_F(ControllerTest, AllInboxesListsInboxEvenWithAnotherFolderChosenBefore) {
    auto accounts = start(2);
    answerLists([](auto&) { return page({}); });
    auto choose = async::share(controller->chooseAccount(accounts[0].id()));
    answerLists([](auto&) { return page({}); });
    // Choosing an account is complete once its list call has been answered; nothing else may be
    // left to wait for.
    ASSERT_TRUE(choose.isReady());
    gateway.autoFolders = [&](auto&) {
        return QList<MailFolder>{
            MailFolder(accounts[0].id(), "Archive", "Archive", model::FolderKind::archive)};
    };
    auto choosing = async::share(controller->chooseFolder(
        MailFolder(accounts[0].id(), "Archive", "Archive", model::FolderKind::archive)));
    ASSERT_EQ(gateway.lists.back().call.folder, QStringLiteral("Archive"));
    answerLists([](auto&) { return page({}); });
    // Choosing a folder of another account changes nothing.
    const auto before = gateway.calls.size();
    // The active account is the first one and this folder belongs to the second. Accepting it
    // would show one account's path under the other, so the request is ignored and the folder
    // stays Archive.
    run(controller->chooseFolder(MailFolder(accounts[1].id(), "Sent", "Sent", model::FolderKind::sent)));
    EXPECT_EQ(gateway.calls.size(), before);
    EXPECT_EQ(controller->folderPath(), QStringLiteral("Archive"));

    // Going back to all inboxes must forget the Archive path. If it were kept, both accounts would
    // be asked for a folder that was chosen in just one of them.
    auto all = async::share(controller->chooseAccount(std::nullopt));
    ASSERT_EQ(gateway.lists.size(), 2u);
    for (const auto& p : gateway.lists)
        EXPECT_EQ(p.call.folder, QStringLiteral("INBOX"));
    EXPECT_EQ(controller->folderPath(), QStringLiteral("INBOX")) << "the view reset";
}

TEST_F(ControllerTest, LoadMoreIgnoredDuringRefreshDropsRowsOfAChangedFolderAndSkipsDuplicates) {
    auto accounts = start(2);
    const QString a = accounts[0].id(), b = accounts[1].id();
    // Both list calls from start() are still unanswered at this point, so this loadMore() arrives
    // in the middle of the first refresh. The count stays at 2 because it sends nothing.
    auto loadDuring = async::share(controller->loadMore());
    drain();
    EXPECT_EQ(gateway.count("list"), 2) << "loadMore during refresh does nothing";
    // Both accounts report more rows under validity 7. That makes the next loadMore() ask each of
    // them for page 2.
    answerLists([&](const test::GatewayCall& c) {
        return c.account.id() == a ? page({row(a, 10, 1), row(a, 9, 2)}, true, 7)
                                   : page({row(b, 5, 3)}, true, 7);
    });
    auto more = async::share(controller->loadMore());
    ASSERT_EQ(gateway.lists.size(), 2u);
    for (auto& p : gateway.lists)
        EXPECT_EQ(p.call.page, 2);
    // A uid means something only together with its validity. Account a answers with 8 instead of
    // 7, so its new row cannot be joined to rows 10 and 9, and all of its rows leave the list with
    // an error asking for a refresh. Account b repeats uid 5 from page 1 and sends uid 4 twice;
    // each is kept once, which gives 5 (3 minutes old) and then 4 (6 minutes old).
    answerLists([&](const test::GatewayCall& c) {
        return c.account.id() == a ? page({row(a, 8, 4, "INBOX", 8)}, false, 8) // UID validity changed
                                   : page({row(b, 5, 3), row(b, 4, 6), row(b, 4, 6)}, false, 7);
    });
    QList<std::int64_t> uids;
    for (const auto& m : controller->messages())
        uids << m.key().uid();
    EXPECT_EQ(uids, (QList<std::int64_t>{5, 4})) << "a's rows dropped; b's duplicate skipped, newest first";
    EXPECT_EQ(controller->accountErrors().value(a),
              QStringLiteral("This folder changed. Pull to refresh it."));
    EXPECT_FALSE(controller->hasMore());
    EXPECT_FALSE(controller->loadingMore());
    // Four list calls are two for the first pages and two for the second. As hasMore() is false,
    // this call returns without adding a fifth.
    run(controller->loadMore());
    EXPECT_EQ(gateway.count("list"), 4) << "nothing more to load";
}

TEST_F(ControllerTest, OpeningBThenAKeepsOnlyTheLatestAndAStaleBodyIsReported) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    answerLists([&](auto&) { return page({row(a, 1, 1), row(a, 2, 2)}); });
    // Opening the second message does not withdraw the first read, so both are in the queue:
    // reads[0] for uid 1 and reads[1] for uid 2.
    auto openA = async::share(controller->openMessage(row(a, 1, 1)));
    auto openB = async::share(controller->openMessage(row(a, 2, 2)));
    ASSERT_EQ(gateway.reads.size(), 2u);
    gateway.reads[1].complete(model::MessageBody(row(a, 2, 2), "B text", {}, false, std::nullopt));
    drain();
    // The failure belongs to a message that is no longer the open one. It must neither replace the
    // body already shown nor set openError().
    gateway.reads[0].fail("late failure of A");
    drain();
    ASSERT_TRUE(controller->openedBody());
    EXPECT_EQ(controller->openedBody()->text(), QStringLiteral("B text"));
    EXPECT_FALSE(controller->openError());
    EXPECT_FALSE(controller->opening());

    auto openC = async::share(controller->openMessage(row(a, 1, 1)));
    // The request was for uid 1 but the body that comes back carries uid 3. The controller
    // compares the keys and reports that the folder changed, rather than showing another message's
    // text under the chosen row.
    gateway.reads.back().complete(model::MessageBody(row(a, 3, 1), "other", {}, false, std::nullopt));
    drain();
    EXPECT_EQ(controller->openError(),
              QStringLiteral("This folder changed. Refresh it before trying again."));
    EXPECT_FALSE(controller->openedBody());
}

TEST_F(ControllerTest, StarTwiceSendsOneRequestAndFailuresNoticeUnlessSilent) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    answerLists([&](auto&) { return page({row(a, 1, 1)}); });
    const MessageSummary m = controller->messages()[0];
    auto first = async::share(controller->setStarred(m, true));
    // The first request is still waiting, so the message's key is in pendingKeys() and the second
    // one is dropped before it reaches the gateway.
    auto second = async::share(controller->setStarred(m, true));
    drain();
    EXPECT_EQ(gateway.count("setStarred"), 1);
    EXPECT_TRUE(controller->pendingKeys().contains(m.key()));
    gateway.writes.front().fail(
        "Mail could not be loaded. Check your connection and mailbox password, then try again.");
    gateway.writes.pop_front();
    drain();
    EXPECT_FALSE(controller->messages()[0].starred()) << "rows change only after the server accepted";
    EXPECT_EQ(controller->notice(),
              QStringLiteral(
                  "Mail could not be loaded. Check your connection and mailbox password, then try again."));
    EXPECT_FALSE(controller->pendingKeys().contains(m.key()));

    // The notice of the failed star is cleared first; otherwise the check below could not tell
    // whether the silent failure had set one.
    controller->clearNotice();
    // The last argument makes the change silent. The failure still leaves the row unread, it just
    // does not tell the user.
    auto silent = async::share(controller->setSeen(m, true, true));
    gateway.writes.front().fail("nope");
    gateway.writes.pop_front();
    drain();
    EXPECT_FALSE(controller->notice()) << "a silent mark-read failure sets no notice";
    EXPECT_FALSE(controller->messages()[0].seen());

    // The key was released when the first attempt failed, so the same change can be sent again.
    // This time the server accepts it and the row takes the star.
    auto ok = async::share(controller->setStarred(m, true));
    gateway.writes.front().complete();
    gateway.writes.pop_front();
    drain();
    EXPECT_TRUE(controller->messages()[0].starred());
}

TEST_F(ControllerTest, MovingTheOpenedMessageClosesTheReaderAndTrashChecksTheFolder) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    // The second row carries the folder Trash inside the same list, so the refusal for a message
    // that is already there can be tested later on.
    answerLists([&](auto&) { return page({row(a, 1, 1), row(a, 2, 2, "Trash")}); });
    // trash() is given no destination. It needs the account's folder list to find the folder of
    // kind trash, and the write below shows that path as its target.
    gateway.autoFolders = [&](auto&) {
        return QList<MailFolder>{MailFolder(a, "INBOX", "Inbox", model::FolderKind::inbox),
                                 MailFolder(a, "Trash", "Trash", model::FolderKind::trash)};
    };
    drain();
    auto open = async::share(controller->openMessage(row(a, 1, 1)));
    gateway.reads.front().complete(model::MessageBody(row(a, 1, 1), "x", {}, false, std::nullopt));
    drain();
    ASSERT_TRUE(controller->openedBody());
    // The reader and the row stay as they are until the write is completed. After that the row
    // leaves the list, the reader closes because it showed this very message, and the status line
    // is set. The row that remains is uid 2.
    auto trashing = async::share(controller->trash(row(a, 1, 1)));
    drain();
    ASSERT_EQ(gateway.writes.size(), 1u);
    EXPECT_EQ(gateway.writes.front().call.folder, QStringLiteral("Trash"));
    gateway.writes.front().complete();
    gateway.writes.pop_front();
    drain();
    EXPECT_FALSE(controller->openedSummary()) << "the reader went back to the list";
    EXPECT_EQ(controller->status(), QStringLiteral("Moved to Trash."));
    EXPECT_EQ(controller->messages().size(), 1);

    const auto writesBefore = gateway.calls.size();
    // The message is already in Trash, so the call throws before anything is sent. The unchanged
    // number of calls is what proves the order of check and request.
    EXPECT_THROW(run(controller->trash(row(a, 2, 2, "Trash"))), model::MailFailure);
    EXPECT_EQ(gateway.calls.size(), writesBefore) << "nothing sent for a message already in Trash";
    try {
        // The folder's account id differs from the message's, which is refused with its own text.
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow it
        // when no failure is raised.
        run(controller->moveMessage(row(a, 1, 1), MailFolder("other", "X", "X", model::FolderKind::custom)));
        FAIL();
    } catch (const model::MailFailure& f) {
        EXPECT_EQ(f.message(), QStringLiteral("Choose a folder in the same account."));
    }
    // The two refusals above leave the status of the successful move in place. It goes as soon as
    // the next message starts to open, before its body has arrived.
    ASSERT_TRUE(controller->status());
    auto next = async::share(controller->openMessage(controller->messages()[0]));
    EXPECT_FALSE(controller->status()) << "the move's line goes once another message opens";
    ASSERT_FALSE(gateway.reads.empty());
    gateway.reads.front().complete(
        model::MessageBody(controller->messages()[0], "y", {}, false, std::nullopt));
    drain();
}

TEST_F(ControllerTest, SendWaitsForWritesOfTheAccountAndDraftsOfRemovedAccountsFail) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    answerLists([&](auto&) { return page({row(a, 1, 1)}); });
    // The star write stays unanswered, which keeps the account busy. Sending in that state is
    // refused with a message rather than queued behind the write.
    auto star = async::share(controller->setStarred(controller->messages()[0], true));
    drain();
    model::ComposeDraft draft(a, {.to = "b@vostel.test", .subject = "Hi", .body = "Body"});
    try {
        run(controller->send(draft));
        FAIL();
    } catch (const model::MailFailure& f) {
        EXPECT_EQ(f.message(), QString::fromUtf8("Wait for this account\u2019s current action to finish."));
    }
    gateway.writes.front().complete();
    gateway.writes.pop_front();
    drain();
    // With the star finished the same draft goes out. The account counts as busy until the gateway
    // has delivered the receipt, and the receipt's value is passed on to the caller.
    auto sending = async::share(controller->send(draft));
    drain();
    ASSERT_EQ(gateway.sends.size(), 1u);
    EXPECT_TRUE(controller->busy(a));
    gateway.sends.front().complete(model::SendReceipt(true));
    drain();
    EXPECT_TRUE(sending.get().savedToSent());
    EXPECT_FALSE(controller->busy(a));

    // No account with this id exists, as happens when an account is removed while a draft for it
    // is still open. Saving and sending must fail with the same message.
    model::ComposeDraft orphan(QStringLiteral("gone"));
    for (auto* op : {"save", "send"}) {
        try {
            if (QString::fromLatin1(op) == "save")
                run(controller->saveDraft(orphan));
            else
                run(controller->send(orphan));
            FAIL();
        } catch (const model::MailFailure& f) {
            EXPECT_EQ(f.message(), QStringLiteral("Choose an active account."));
        }
    }
}

TEST_F(ControllerTest, MarkOpenedReadOnceAndNotAgainAfterMarkUnread) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    answerLists([&](auto&) { return page({row(a, 1, 1)}); });
    auto open = async::share(controller->openMessage(row(a, 1, 1)));
    gateway.reads.front().complete(model::MessageBody(row(a, 1, 1), "x", {}, false, std::nullopt));
    drain();
    gateway.autoWrite = [](const test::GatewayCall&) {};
    // The generation identifies this one opening of the message. Passing it back lets
    // markOpenedRead() tell whether the message has already been marked during this opening.
    const auto gen = controller->openGeneration();
    controller->markOpenedRead(row(a, 1, 1).key(), gen);
    drain();
    EXPECT_EQ(gateway.count("setSeen"), 1);
    EXPECT_TRUE(controller->openedSummary()->seen());
    // The user's own change counts as the second setSeen call. The automatic mark that follows
    // uses the same key and generation and must send nothing, or the message would turn read again
    // right after the user marked it unread.
    run(controller->setSeen(*controller->openedSummary(), false));
    controller->markOpenedRead(row(a, 1, 1).key(), gen);
    drain();
    EXPECT_EQ(gateway.count("setSeen"), 2) << "only the user's mark-unread, no second automatic mark";
    EXPECT_FALSE(controller->openedSummary()->seen());
}

TEST_F(ControllerTest, AddAccountRejectedLeavesNothingStoredAndTheEleventhIsRefusedFirst) {
    start(0);
    // The address is given with spaces around it and capital letters. What reaches the gateway is
    // trimmed and in lower case, as the check on the call's account shows.
    auto adding = async::share(controller->addAccount(" New@Vostel.test ", "Work", "wrong"));
    drain();
    ASSERT_EQ(gateway.writes.size(), 1u);
    EXPECT_EQ(gateway.writes.front().call.op, QStringLiteral("verifyAccount"));
    EXPECT_EQ(gateway.writes.front().call.account.email(), QStringLiteral("new@vostel.test"));
    gateway.writes.front().failWith(std::make_exception_ptr(model::MailboxReauthenticationRequired(
        "Sign-in failed. Check the email address and mailbox password.")));
    gateway.writes.pop_front();
    // This is set only after verifyAccount has been taken off the queue. Set any earlier, it would
    // have answered the verification itself and the account would have been accepted.
    gateway.autoWrite = [](const test::GatewayCall&) {}; // the sign-out during clean-up
    ASSERT_TRUE(spinUntil([&] { return adding.isReady(); }));
    try {
        adding.get();
        FAIL();
    } catch (const model::MailFailure& f) {
        EXPECT_EQ(f.message(),
                  QStringLiteral("Sign-in failed. Check the email address and mailbox password."));
    }
    EXPECT_TRUE(controller->accounts().isEmpty());
    EXPECT_EQ(gateway.count("signOut"), 1);
    // A rejected sign-in must not leave a password or session behind, so every key in the store is
    // checked by its ending.
    for (auto it = store.values.cbegin(); it != store.values.cend(); ++it)
        EXPECT_FALSE(it.key().endsWith(".password") || it.key().endsWith(".session"))
            << it.key().toStdString();
    // The default makes both outcomes acceptable: the list entry may be absent, or it may be
    // present and empty.
    EXPECT_EQ(store.values.value("accounts.v1", "[]"), QStringLiteral("[]"));

    // The ten accounts go straight into the vault and not through the controller, so the limit has
    // to hold for what is stored. The address tried next is already among them, and the answer is
    // still the one about the limit, given before any call to the gateway.
    for (int i = 0; i < 10; ++i)
        run(vault.add(QStringLiteral("u%1@vostel.test").arg(i), "", "pw"));
    const auto calls = gateway.calls.size();
    try {
        run(controller->addAccount("u0@vostel.test", "", "pw"));
        FAIL();
    } catch (const model::MailFailure& f) {
        EXPECT_EQ(f.message(), QStringLiteral("You can add up to ten accounts on this device."));
    }
    EXPECT_EQ(gateway.calls.size(), calls) << "no traffic for the eleventh account";
}

TEST_F(ControllerTest, RemovingTheSecondOfTwoSelectsTheOtherAndBusyAccountsAreKept) {
    auto accounts = start(2);
    answerLists([&](const test::GatewayCall& c) { return page({row(c.account.id(), 1, 1)}); });
    gateway.autoFolders = [](auto&) { return QList<MailFolder>(); };
    auto star = async::share(controller->setStarred(controller->messages()[0], true));
    drain();
    // Both rows are one minute old and were built moments apart, so which of them is first is not
    // assumed. The busy account is taken from the row that was starred.
    const QString busyId = controller->messages()[0].key().accountId();
    const MailAccount busyAccount = *controller->accountFor(busyId);
    try {
        // Removal is refused while the star is still on its way, and both accounts stay. Once the
        // write has finished, the removal further down goes through.
        run(controller->removeAccount(busyAccount));
        FAIL();
    } catch (const model::MailFailure& f) {
        EXPECT_EQ(f.message(), QString::fromUtf8("Wait for this account\u2019s current action to finish."));
    }
    EXPECT_EQ(controller->accounts().size(), 2);
    gateway.writes.front().complete();
    gateway.writes.pop_front();
    drain();

    gateway.autoWrite = [](const test::GatewayCall&) {};
    auto removing = async::share(controller->removeAccount(accounts[1]));
    answerLists([&](const test::GatewayCall& c) { return page({row(c.account.id(), 1, 1)}); });
    ASSERT_TRUE(spinUntil([&] { return removing.isReady(); }));
    EXPECT_EQ(controller->accounts().size(), 1);
    // The view was all inboxes, with no active account. With just one account left, the controller
    // selects it as it would at start-up, and the removed account's rows are gone.
    EXPECT_EQ(controller->activeAccountId(), accounts[0].id());
    for (const auto& m : controller->messages())
        EXPECT_EQ(m.key().accountId(), accounts[0].id());
}

TEST_F(ControllerTest, RowsEndNewestFirstWithUndatedLastAndTiesInArrivalOrder) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    MessageSummary::Fields undated;
    undated.key = MessageKey(a, "INBOX", 7, 50);
    const MessageSummary noDate(undated);
    // One fixed time is shared by two rows to make an exact tie. Separate calls to row() each read
    // the clock and could differ.
    const QDateTime same = QDateTime::currentDateTimeUtc().addSecs(-1800);
    auto at = [&](std::int64_t uid, QDateTime when) {
        MessageSummary::Fields f = row(a, uid, 0).fields();
        f.date = when;
        return MessageSummary(f);
    };
    // The page arrives in the order 50, 1, 2, 3. Row 2 is ten minutes newer than the others and
    // moves to the front, 1 and 3 tie and keep their order, and 50 has no date and goes last even
    // though it arrived first.
    answerLists([&](auto&) { return page({noDate, at(1, same), at(2, same.addSecs(600)), at(3, same)}); });
    QList<std::int64_t> uids;
    for (const auto& m : controller->messages())
        uids << m.key().uid();
    EXPECT_EQ(uids, (QList<std::int64_t>{2, 1, 3, 50}));
}

TEST_F(ControllerTest, AnOlderCopyOfARowDoesNotUndoAFlagSetMeanwhile) {
    auto accounts = start(1);
    answerLists([&](auto&) { return page({row(accounts[0].id(), 1, 1)}); });
    gateway.autoWrite = [](const test::GatewayCall&) {};
    // This copy keeps seen as false even after the change below. Starring with it must alter the
    // star alone on the current row; putting the whole copy back would make the message unread
    // again.
    const MessageSummary before = controller->messages()[0];
    run(controller->setSeen(before, true));
    run(controller->setStarred(before, true)); // a screen still holding the unread copy
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_TRUE(controller->messages()[0].seen());
    EXPECT_TRUE(controller->messages()[0].starred());
}

TEST_F(ControllerTest, RemovingTheLastAccountEndsTheLoadsItOvertook) {
    auto accounts = start(1);
    ASSERT_TRUE(controller->loading()) << "the first refresh is still waiting for its page";
    gateway.autoWrite = [](const test::GatewayCall&) {};
    // The list call from start() is never answered, so the flags cannot rely on it to be cleared.
    // Removing the last account has to end the loading state itself, or the view would show a load
    // that never finishes.
    run(controller->removeAccount(accounts[0]));
    EXPECT_TRUE(controller->accounts().isEmpty());
    EXPECT_FALSE(controller->loading());
    EXPECT_FALSE(controller->loadingMore());
    EXPECT_FALSE(controller->hasMore());
}

TEST_F(ControllerTest, AccountListChangesStartedTogetherAllReachTheVault) {
    auto accounts = start(3);
    answerLists([&](const test::GatewayCall& c) { return page({row(c.account.id(), 1, 1)}); });
    gateway.autoWrite = [](const test::GatewayCall&) {};
    gateway.autoList = [](const test::GatewayCall&) { return page({}); };
    // Set after start(), so that storing the three accounts is not affected by it.
    store.laterTurns = true;
    // The second removal is started without waiting for the first. If each wrote back a list it
    // had read before the other's write, the later one would restore an account that was just
    // removed. The result is therefore read from the vault and not from the controller's own list.
    auto first = async::share(controller->removeAccount(accounts[0]));
    auto second = async::share(controller->removeAccount(accounts[1]));
    ASSERT_TRUE(spinUntil([&] { return first.isReady() && second.isReady(); }));
    const QList<MailAccount> stored = run(vault.loadAccounts());
    ASSERT_EQ(stored.size(), 1) << "both removals were written";
    EXPECT_EQ(stored[0].id(), accounts[2].id());
}

// The conversations are kept between changes; after any change they are what grouping the rows
// afresh gives, and a flag keeps every other conversation's storage.
TEST_F(ControllerTest, ConversationsFollowEveryChangeOfTheRows) {
    auto accounts = start(1);
    const QString a = accounts[0].id();
    // Rows that refer to the same root form one conversation. The root is not the message id of
    // any listed row, so the shared reference alone joins them.
    auto reply = [&](std::int64_t uid, int minutesAgo, const QString& root) {
        MessageSummary::Fields f = row(a, uid, minutesAgo).fields();
        f.references = QStringList{root};
        return MessageSummary(f);
    };
    // Sorted newest first the rows are 5, 4, 3, 2, 1. As 4 and 2 share a root, the conversations
    // are 5, then 4 with 2, then 3, then 1: four in all.
    answerLists([&](auto&) {
        return page({row(a, 1, 50), reply(2, 40, "<t@vostel.test>"), row(a, 3, 30),
                     reply(4, 20, "<t@vostel.test>"), row(a, 5, 10)},
                    true);
    });
    gateway.autoWrite = [](const test::GatewayCall&) {};
    // Groups the current rows from scratch and compares the result with the kept conversations,
    // both in order and in flags. A failed ASSERT leaves just this lambda, so the step name shows
    // where the two first differed while the test goes on.
    auto same = [&](const char* step) {
        const QList<model::ThreadPreview> fresh = model::groupThreads(controller->messages());
        const QList<model::ThreadPreview>& kept = controller->threads();
        ASSERT_EQ(kept.size(), fresh.size()) << step;
        for (qsizetype t = 0; t < kept.size(); ++t) {
            ASSERT_EQ(kept[t].messages().size(), fresh[t].messages().size()) << step;
            for (qsizetype i = 0; i < kept[t].messages().size(); ++i) {
                const MessageSummary& x = kept[t].messages()[i];
                const MessageSummary& y = fresh[t].messages()[i];
                EXPECT_EQ(x.key(), y.key()) << step;
                EXPECT_EQ(x.seen(), y.seen()) << step;
                EXPECT_EQ(x.starred(), y.starred()) << step;
            }
        }
    };
    same("listed");
    ASSERT_EQ(controller->threads().size(), 4);
    const QList<model::ThreadPreview> before = controller->threads();
    // Qt lists share storage until one is changed. Two calls returning lists with the same storage
    // means the conversations were not built anew for each call.
    EXPECT_TRUE(controller->threads().isSharedWith(controller->threads())) << "kept, not grouped per call";

    // Row 1 in the sorted list is uid 4, the latest of conversation 1, so the star must show
    // there. Conversation 0 holds uid 5 alone and has to keep the rows it had in the copy taken
    // before.
    run(controller->setStarred(controller->messages()[1], true)); // uid 4, in the conversation of 2
    same("starred");
    EXPECT_TRUE(controller->threads()[1].latest().starred());
    EXPECT_TRUE(controller->threads()[0].sameRows(before[0])) << "the other conversations stay as they were";
    run(controller->setSeen(controller->messages()[4], true));
    same("read");

    // Moves uid 5, which was a conversation of its own, so the number drops from four to three.
    // Moving uid 4 instead would have left uid 2 behind and the number unchanged.
    run(controller->moveMessage(controller->messages()[0],
                                MailFolder(a, "Archive", "Archive", model::FolderKind::archive)));
    same("moved away");
    EXPECT_EQ(controller->threads().size(), 3);

    // The first page promised more, so loadMore() still has something to ask for after the move.
    // Uid 0 is 60 minutes old, older than all other rows, and has to form the last conversation.
    gateway.autoList = [&](const test::GatewayCall&) { return page({row(a, 0, 60)}); };
    run(controller->loadMore());
    same("more");
    EXPECT_EQ(controller->threads().back().latest().key().uid(), 0);
}

TEST_F(ControllerTest, WatchedFolderMergesNewMailFlagsAndExpungesAndKeepsTheReader) {
    auto accounts = start(1);
    const QString id = accounts[0].id();
    answerLists([&](auto&) { return page({row(id, 1, 50), row(id, 2, 40), row(id, 3, 30)}); });
    // The watch exists once the single account's inbox has been listed, and it names the account
    // and folder being shown.
    ASSERT_EQ(gateway.watches.size(), 1u);
    const auto watch = gateway.watches.back();
    EXPECT_EQ(watch->folder, "INBOX");
    EXPECT_EQ(watch->account.id(), id);

    // The reader is open on message 2.
    auto opening = async::share(controller->openMessage(controller->messages()[1]));
    // The read is left unanswered, so the merge below meets a reader that has a summary but no
    // body yet.
    ASSERT_EQ(gateway.reads.size(), 1u);
    const std::uint64_t opened = controller->openGeneration();

    // One report carries all three kinds of change. From rows 3, 2, 1 it adds uid 4, skips uid 3
    // as already listed, sets both flags on uid 2 and removes uid 1, which leaves 4, 3, 2.
    services::FolderChanges changes;
    changes.arrived = {row(id, 4, 0), row(id, 3, 30)}; // one new, one already listed
    changes.flagged = {{MessageKey(id, "INBOX", 7, 2), {.seen = true, .starred = true}}};
    changes.expunged = {MessageKey(id, "INBOX", 7, 1)};
    int notified = 0;
    // Connected only now, so signals from the loading steps above are not counted. The report must
    // be applied as one change, with a single signal for all of it.
    QObject::connect(controller.get(), &MailController::changed, [&] { ++notified; });
    watch->report(changes);
    EXPECT_EQ(notified, 1);
    QList<qint64> uids;
    for (const auto& m : controller->messages())
        uids << m.key().uid();
    EXPECT_EQ(uids, (QList<qint64>{4, 3, 2}));
    EXPECT_TRUE(controller->messages()[2].seen());
    EXPECT_TRUE(controller->messages()[2].starred());
    // The flags also have to reach the reader's own summary of uid 2. The unchanged generation
    // shows that the message was updated in place and not opened again.
    ASSERT_TRUE(controller->openedSummary());
    EXPECT_EQ(controller->openedSummary()->key().uid(), 2);
    EXPECT_TRUE(controller->openedSummary()->starred());
    EXPECT_EQ(controller->openGeneration(), opened) << "the reader stays open";

    // A report that changes nothing says nothing.
    watch->report(changes);
    EXPECT_EQ(notified, 1);
}

TEST_F(ControllerTest, TheWatchFollowsTheOpenFolderAndLateReportsOfAnOldOneAreDropped) {
    auto accounts = start(2);
    answerLists([&](auto&) { return page({}); });
    EXPECT_TRUE(gateway.watches.empty()) << "All inboxes is not watched";

    const QString id = accounts[0].id();
    auto choosing = async::share(controller->chooseAccount(id));
    answerLists([&](auto&) { return page({row(id, 1, 5)}); });
    ASSERT_EQ(gateway.watches.size(), 1u);
    const auto inbox = gateway.watches.back();

    // The same view refreshed keeps its watch.
    auto again = async::share(controller->refresh());
    answerLists([&](auto&) { return page({row(id, 1, 5)}); });
    EXPECT_EQ(gateway.watches.size(), 1u);
    EXPECT_FALSE(inbox->stopped);

    const MailFolder sent(id, QStringLiteral("Sent"), QStringLiteral("Sent"), model::FolderKind::sent);
    auto toSent = async::share(controller->chooseFolder(sent));
    services::FolderChanges late;
    late.arrived = {row(id, 9, 0)};
    // Uid 9 belongs to INBOX, while the view has already moved on to Sent. Merging it would put an
    // INBOX row in the Sent list, so after loading that list must hold uid 5 alone.
    inbox->report(late); // the old folder's news while the new one loads
    answerLists([&](auto&) { return page({row(id, 5, 5, "Sent")}); });
    EXPECT_TRUE(inbox->stopped);
    ASSERT_EQ(gateway.watches.size(), 2u);
    EXPECT_EQ(gateway.watches.back()->folder, "Sent");
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages()[0].key().uid(), 5);

    // A search lists what the server matched: new mail waits for the next refresh.
    auto searching = async::share(controller->submitSearch(QStringLiteral("report")));
    answerLists([&](auto&) { return page({row(id, 5, 5, "Sent")}); });
    services::FolderChanges news;
    news.arrived = {row(id, 6, 0, "Sent")};
    // The controller cannot tell whether uid 6 matches the search, as the server did the matching.
    // Even though the row is in the right folder it is not added, and the result keeps its one
    // row.
    gateway.watches.back()->report(news);
    EXPECT_EQ(controller->messages().size(), 1);

    // All inboxes has no watch, so leaving the single folder must stop the last one instead of
    // letting it go on reporting.
    auto back = async::share(controller->chooseAccount(std::nullopt));
    answerLists([&](auto&) { return page({}); });
    EXPECT_TRUE(gateway.watches.back()->stopped);
}
