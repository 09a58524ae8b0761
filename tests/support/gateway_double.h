// A scripted MailGateway for controller and screen tests: every call is recorded and waits until
// the test completes it (in any order), unless an automatic answer is set for that operation.
#pragma once

#include "app/async/shared_future.h"
#include "app/services/mail_gateway/mail_gateway.h"

#include <deque>
#include <functional>
#include <memory>

namespace vostel::test {

// Flat record of one gateway call; each operation fills only the fields it uses and the rest keep
// their defaults. A move stores its target in `folder`, and setSeen and setStarred store the new
// value in `flag`. The calls are built with designated initializers, which must follow the
// declaration order, so reordering fields here breaks them.
struct GatewayCall {
    QString op{};
    model::MailAccount account{};
    QString folder{};
    model::MailFilter filter = model::MailFilter::all;
    QString query{};
    int page = 0;
    model::MessageKey key{};
    bool flag = false;
    std::optional<model::ComposeDraft> draft{};
    model::RemoteAttachment attachment{};
    QList<model::MessageKey> keys{};
};

// A waiting call together with the means to answer it. The completer is held by shared pointer, so
// a copy taken out of a queue still answers the same waiting call.
template <typename T> struct Pending {
    GatewayCall call{};
    std::shared_ptr<async::Completer<T>> completer = std::make_shared<async::Completer<T>>();

    // The extra parameter U delays the check of the signature until the call. Written with T
    // directly, a by-value parameter of type void would make Pending<void> fail to compile.
    template <typename U = T>
    requires(!std::is_void_v<U>) void complete(U value) { completer->complete(std::move(value)); }
    template <typename U = T>
    requires std::is_void_v<U>
    void complete() { completer->complete(); }
    // Fails the call with a MailFailure carrying this text; failWith takes any other exception.
    void fail(const QString& mailFailureText) {
        completer->fail(std::make_exception_ptr(model::MailFailure(mailFailureText)));
    }
    void failWith(std::exception_ptr e) { completer->fail(std::move(e)); }
};

// A folder watch the test drives: it reports what the test hands to `report`.
struct WatchDouble : services::FolderWatch {
    model::MailAccount account{};
    QString folder{};
    std::function<void(services::FolderChanges)> onChanges{};
    bool stopped = false;
    void stop() override { stopped = true; }
    bool active() const override { return !stopped; }
    // A report after stop() is dropped, so a test can check that a stopped watch stays silent.
    // Before that, `onChanges` must be set, since calling an empty std::function throws.
    void report(services::FolderChanges changes) const {
        if (!stopped)
            onChanges(std::move(changes));
    }
};

// Operations record their call first, then answer from an automatic function or add a Pending
// entry and suspend. QCoro tasks start running when called, so a call is visible in `calls` and in
// its queue before the caller awaits the task.
class GatewayDouble : public services::MailGateway {
public:
    std::vector<std::shared_ptr<WatchDouble>> watches; // every watch begun, in order
    std::vector<GatewayCall> calls;                    // every call, in order
    // Entries stay here until the test removes them; completing one does not take it out. Adding
    // to the back of a deque keeps references to existing elements valid, so a test may hold one
    // while more calls arrive.
    std::deque<Pending<model::MailPage>> lists;
    std::deque<Pending<QList<model::MailFolder>>> folderLists;
    std::deque<Pending<model::MessageBody>> reads;
    std::deque<Pending<void>> writes; // setSeen, setStarred, move, saveDraft, verifyAccount, signOut
    std::deque<Pending<model::SendReceipt>> sends;
    std::deque<Pending<QByteArray>> downloads;
    std::deque<Pending<model::ComposeDraft>> draftOpens;
    std::deque<Pending<QList<model::MessageKey>>> keyLists;

    // Optional automatic answers (called at once instead of queueing).
    std::function<model::MailPage(const GatewayCall&)> autoList;
    // Like the other automatic answers, it runs after the call is recorded, so counts are the same
    // with or without it.
    std::function<QList<model::MailFolder>(const GatewayCall&)> autoFolders;
    std::function<void(const GatewayCall&)> autoWrite; // may throw

    // Adds each comparison as 0 or 1: after move, list, move, count("move") gives 2.
    int count(const QString& op) const {
        int n = 0;
        for (const auto& c : calls)
            n += c.op == op;
        return n;
    }

    QCoro::Task<void> verifyAccount(model::MailAccount account) override {
        return write(GatewayCall{.op = "verifyAccount", .account = account});
    }
    QCoro::Task<void> signOut(model::MailAccount account) override {
        return write(GatewayCall{.op = "signOut", .account = account});
    }
    // Finishes at once and leaves no entry in `calls`.
    QCoro::Task<void> closeAccount(QString) override { co_return; }
    // The returned watch is the same object kept in `watches`, so the test can report through it
    // and see whether the caller stopped it. It is not entered in `calls`, and the final predicate
    // is ignored.
    std::shared_ptr<services::FolderWatch> watch(model::MailAccount account, QString folderPath,
                                                 std::function<void(services::FolderChanges)> onChanges,
                                                 std::function<bool()>) override {
        auto w = std::make_shared<WatchDouble>();
        w->account = std::move(account);
        w->folder = std::move(folderPath);
        w->onChanges = std::move(onChanges);
        watches.push_back(w);
        return w;
    }
    QCoro::Task<void> closeAll() override { co_return; }

    QCoro::Task<QList<model::MailFolder>> folders(model::MailAccount account) override {
        GatewayCall call{.op = "folders", .account = account};
        calls.push_back(call);
        if (autoFolders)
            co_return autoFolders(call);
        folderLists.push_back({call});
        // The future is taken before suspending, so the coroutine does not go back to the queue
        // when it resumes; by then other entries may have been added or this one removed.
        auto future = folderLists.back().completer->future();
        co_return co_await future;
    }
    QCoro::Task<model::MailPage> list(model::MailAccount account, QString folderPath,
                                      model::MailFilter filter, QString query, int page) override {
        GatewayCall call{.op = "list",
                         .account = account,
                         .folder = folderPath,
                         .filter = filter,
                         .query = query,
                         .page = page};
        calls.push_back(call);
        // With an automatic answer set, nothing is added to `lists`, so a test must not look for a
        // pending entry there.
        if (autoList)
            co_return autoList(call);
        lists.push_back({call});
        auto future = lists.back().completer->future();
        co_return co_await future;
    }
    QCoro::Task<model::MessageBody> read(model::MailAccount account, model::MessageKey key) override {
        GatewayCall call{.op = "read", .account = account, .key = key};
        calls.push_back(call);
        reads.push_back({call});
        auto future = reads.back().completer->future();
        co_return co_await future;
    }
    QCoro::Task<QByteArray> download(model::MailAccount account,
                                     model::RemoteAttachment attachment) override {
        GatewayCall call{.op = "download", .account = account, .attachment = attachment};
        calls.push_back(call);
        downloads.push_back({call});
        auto future = downloads.back().completer->future();
        co_return co_await future;
    }
    QCoro::Task<void> setSeen(model::MailAccount account, model::MessageKey key, bool seen) override {
        return write(GatewayCall{.op = "setSeen", .account = account, .key = key, .flag = seen});
    }
    QCoro::Task<void> setStarred(model::MailAccount account, model::MessageKey key, bool starred) override {
        return write(GatewayCall{.op = "setStarred", .account = account, .key = key, .flag = starred});
    }
    // The destination is recorded as `folder`; there is no separate target field.
    QCoro::Task<void> move(model::MailAccount account, model::MessageKey key, QString target) override {
        return write(GatewayCall{.op = "move", .account = account, .folder = target, .key = key});
    }
    QCoro::Task<QList<model::MessageKey>> folderKeys(model::MailAccount account,
                                                     QString folderPath) override {
        return queued(&keyLists, GatewayCall{.op = "folderKeys", .account = account, .folder = folderPath});
    }
    // A write: completed from `writes` like a move.
    QCoro::Task<void> deleteForGood(model::MailAccount account, QList<model::MessageKey> keys) override {
        return write(GatewayCall{.op = "deleteForGood", .account = account, .keys = keys});
    }
    QCoro::Task<void> saveDraft(model::MailAccount account, model::ComposeDraft draft) override {
        return write(GatewayCall{.op = "saveDraft", .account = account, .draft = draft});
    }
    QCoro::Task<model::ComposeDraft> openDraft(model::MailAccount account, model::MessageKey key) override {
        return queued(&draftOpens, GatewayCall{.op = "openDraft", .account = account, .key = key});
    }
    QCoro::Task<model::SendReceipt> send(model::MailAccount account, model::ComposeDraft draft) override {
        GatewayCall call{.op = "send", .account = account, .draft = draft};
        calls.push_back(call);
        sends.push_back({call});
        auto future = sends.back().completer->future();
        co_return co_await future;
    }

private:
    // Records the call and waits until the test completes its entry in `queue`.
    template <typename T> QCoro::Task<T> queued(std::deque<Pending<T>>* queue, GatewayCall call) {
        // The call is a by-value parameter, so it lives in the coroutine frame and does not depend
        // on the temporary the caller built.
        calls.push_back(call);
        queue->push_back({call});
        auto future = queue->back().completer->future();
        co_return co_await future;
    }
    // Shared end of the operations that return no value; they all wait in the one `writes` queue,
    // told apart by `call.op`.
    QCoro::Task<void> write(GatewayCall call) {
        calls.push_back(call);
        if (autoWrite) {
            // An exception thrown here leaves through the task, so the awaiting code sees it as a
            // failed write.
            autoWrite(call);
            co_return;
        }
        writes.push_back({call});
        auto future = writes.back().completer->future();
        co_await future;
    }
};

} // namespace vostel::test
