/*
 * Connects the application to its window host over a method channel and lets parts of the
 * application refuse a close. Host calls arrive in handleCall: a mail link is stored and announced
 * with changed(), and a close request starts runCloseSequence, which runs the application's
 * callback and answers afterwards. The _closing flag keeps a second sequence from starting
 * meanwhile. DesktopCloseGuard is separate static state: a process-wide list of guards that
 * mayClose questions in turn.
 */
#include "desktop_host.h"

#include "app/async/tasks.h"

#include <algorithm>

namespace vostel::services {

using engine::EncodableValue;
using engine::MethodReply;

DesktopHost::DesktopHost(engine::MessengerEndpoint* messenger, std::optional<QString> initialMailto,
                         QObject* parent)
    : QObject(parent), _channel(messenger, QString::fromLatin1(desktopHostChannelName)),
      _pendingMailto(std::move(initialMailto)) {}

DesktopHost::~DesktopHost() {
    // The handler captures this, so it has to go before the object does.
    _channel.setMethodCallHandler({});
}

bool DesktopHost::acceptableMailto(const QString& text) {
    // The length test comes first, so an overlong text is not lower-cased at all.
    return text.size() <= maxMailtoLength && text.toLower().startsWith(QLatin1String("mailto:"));
}

QCoro::Task<void> DesktopHost::initialize() {
    // In place before "ready" goes out, since the host may start calling as soon as it hears that.
    _channel.setMethodCallHandler(
        [this](const engine::MethodCall& call, std::function<void(MethodReply)> reply) {
            handleCall(call, std::move(reply));
        });
    engine::ChannelResult ready = co_await _channel.invokeMethod("ready");
    if (!ready.ok())
        throw DesktopHostFailure("The host did not accept \"ready\"");
}

std::optional<QString> DesktopHost::takeMailto() {
    std::optional<QString> link = std::move(_pendingMailto);
    // A moved-from optional still holds a value, so without the reset a second call would return a
    // leftover string instead of none.
    _pendingMailto.reset();
    return link;
}

void DesktopHost::showWindow(const QString& activationToken) {
    engine::EncodableMap argument;
    if (!activationToken.isEmpty())
        argument.emplace_back(EncodableValue(std::string("activation_token")),
                              EncodableValue(activationToken.toStdString()));
    _channel.notify("showWindow", EncodableValue(std::move(argument)));
}

QCoro::Task<void> DesktopHost::closeWindow() {
    engine::ChannelResult closed = co_await _channel.invokeMethod("closeWindow");
    if (!closed.ok())
        throw DesktopHostFailure("The host did not accept \"closeWindow\"");
}

void DesktopHost::handleCall(const engine::MethodCall& call, std::function<void(MethodReply)> reply) {
    if (call.method == "closeRequested") {
        // One close sequence at a time; a repeated request is answered at once and changes nothing.
        if (_closing) {
            reply(MethodReply::success(EncodableValue()));
            return;
        }
        _closing = true;
        // The coroutine gets its own copy of the callback and a QPointer instead of this, since
        // the object may be destroyed while the sequence runs.
        async::launch(runCloseSequence(QPointer<DesktopHost>(this), onCloseRequested, std::move(reply)));
        return;
    }
    if (call.method == "mailTo") {
        if (const std::string* text = call.argument.get<std::string>()) {
            const QString link = QString::fromStdString(*text);
            // Text that is not UTF-8 does not survive the round trip and is ignored like any other junk.
            if (link.toStdString() == *text && acceptableMailto(link)) {
                // A newer link replaces one that no screen has taken yet.
                _pendingMailto = link;
                Q_EMIT changed();
            }
        }
    }
    // Unknown methods and refused links are answered with success as well.
    reply(MethodReply::success(EncodableValue()));
}

// Catching everything lets one path clear _closing and send the answer. Otherwise a throwing
// sequence would leave the flag set, and later close requests would be answered without running
// anything. With no callback set, the answer is success.
QCoro::Task<void> DesktopHost::runCloseSequence(QPointer<DesktopHost> self, CloseCallback sequence,
                                                std::function<void(MethodReply)> reply) {
    bool failed = false;
    try {
        if (sequence)
            co_await sequence();
    } catch (...) {
        failed = true;
    }
    if (self)
        self->_closing = false;
    // The host does not wait for this answer; the error only records that the window stays open.
    reply(failed ? MethodReply::failure("close_failed", "The window could not be closed.")
                 : MethodReply::success(EncodableValue()));
}

std::vector<DesktopCloseGuard::Entry>& DesktopCloseGuard::_guards() {
    static std::vector<Entry> guards;
    return guards;
}

std::function<void()> DesktopCloseGuard::registerGuard(Guard guard) {
    static std::uint64_t lastToken = 0;
    // Tokens count up and are not reused, so calling the removal function again finds nothing,
    // even after other guards have joined or left.
    const std::uint64_t token = ++lastToken;
    _guards().push_back({token, std::move(guard)});
    return [token]() {
        auto& guards = _guards();
        guards.erase(std::remove_if(guards.begin(), guards.end(),
                                    [token](const Entry& e) { return e.token == token; }),
                     guards.end());
    };
}

QCoro::Task<bool> DesktopCloseGuard::mayClose() {
    // Copied because guards may be registered or removed while an answer is awaited, which could
    // invalidate iterators into the shared list. A guard removed meanwhile is still asked.
    std::vector<Guard> asked;
    for (const Entry& e : _guards())
        asked.push_back(e.guard);
    // With guards A, B and C registered in that order, C is asked first; if B then refuses, A is
    // not asked. With no guards, closing is allowed.
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        QCoro::Task<bool> answer = (*it)();
        const bool agreed = co_await std::move(answer);
        if (!agreed)
            co_return false;
    }
    co_return true;
}

} // namespace vostel::services
