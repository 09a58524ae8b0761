// The application's end of the host channel for the window. `DesktopHost` tells the host the
// application is ready, runs the close sequence when the host asks to close, keeps the mail link
// the host or the command line handed over until a screen takes it, and finally asks the host to
// close the window. `DesktopCloseGuard` lets open screens veto closing (an unsaved draft).
#pragma once

#include "engine/method_channel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vostel::services {

inline constexpr const char* desktopHostChannelName = "vostel.mail/windows";
// Longest mail link accepted from the host, in UTF-16 code units.
inline constexpr int maxMailtoLength = 16384;

// The host did not answer "ready" or "closeWindow" with success.
class DesktopHostFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DesktopHost : public QObject {
    Q_OBJECT
public:
    using CloseCallback = std::function<QCoro::Task<void>()>;

    // `messenger` is the application's end; `initialMailto` the link from the command line.
    DesktopHost(engine::MessengerEndpoint* messenger, std::optional<QString> initialMailto,
                QObject* parent = nullptr);
    ~DesktopHost() override;

    // What runs when the host asks to close the window (the application's close sequence).
    CloseCallback onCloseRequested;

    // Installs the handler for the host's calls, then sends "ready" and waits for the answer.
    QCoro::Task<void> initialize();
    // The pending link, handed out once.
    std::optional<QString> takeMailto();
    // Asks the host to raise and focus the window, with the activation token a notice click or a
    // launcher handed over (may be empty). Nobody waits for the answer.
    void showWindow(const QString& activationToken);
    // Asks the host to close the window for good.
    QCoro::Task<void> closeWindow();

    const std::optional<QString>& pendingMailto() const { return _pendingMailto; }
    // A close request is being handled.
    bool closing() const { return _closing; }

    // A text of at most 16384 code units whose lower-cased form starts with "mailto:".
    static bool acceptableMailto(const QString& text);

Q_SIGNALS:
    // After every visible change (a new pending link).
    void changed();

private:
    void handleCall(const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply);
    static QCoro::Task<void> runCloseSequence(QPointer<DesktopHost> self, CloseCallback sequence,
                                              std::function<void(engine::MethodReply)> reply);

    engine::MethodChannel _channel;
    std::optional<QString> _pendingMailto;
    bool _closing = false;
};

class DesktopCloseGuard {
public:
    // true: closing may go on; false: keep the window open.
    using Guard = std::function<QCoro::Task<bool>()>;

    // Stores the guard under a new token; the returned function removes exactly that entry and may
    // be called any number of times. (`register` itself is a C++ keyword.)
    static std::function<void()> registerGuard(Guard guard);
    // Asks the guards registered now, newest first, one at a time; the first false ends it.
    static QCoro::Task<bool> mayClose();

private:
    struct Entry {
        std::uint64_t token;
        Guard guard;
    };
    static std::vector<Entry>& _guards();
};

} // namespace vostel::services
