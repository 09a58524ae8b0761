// One running instance per user and login session. The first start holds an advisory lock on a
// file in the user's runtime folder for its whole life (the kernel drops it when the process ends,
// however it ends, so there is no stale lock to guess about) and listens on a local socket beside
// it; a later start finds the lock taken, hands its arguments and activation token to the first
// through the socket (a mail link opens there) and ends.
#pragma once

#include "core/start_message.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace vostel::host {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { Acquired, HeldElsewhere, Failed };

    // `runtimeDir`: the user's private runtime folder; `tag`: names the user and session.
    SingleInstance(QString runtimeDir, QString tag, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR (or Qt's private fallback); empty when there is none.
    static QString defaultRuntimeDir();
    // The user id and the login session: "<uid>-<session>".
    static QString defaultTag();

    QString lockPath() const { return _lockPath; }
    QString socketPath() const { return _socketPath; }

    // Takes the lock without waiting. Needs no Qt application object.
    Claim claim();
    // From a later start: hands `start` to the running instance; false when nobody answered (it
    // may not be listening yet). Needs no Qt application object.
    bool notifyRunning(const ForwardedStart& start) const;
    // What this start forwards: its arguments and the token from its environment.
    static ForwardedStart thisStart(const std::vector<std::string>& arguments);
    // From the first start, once the application object exists: answers later starts.
    bool listen();
    // Stops answering; call before the application object goes away.
    void stopListening();

Q_SIGNALS:
    // A later start asked for the window; `arguments` are its own, `activationToken` may be empty.
    void startRequested(const QStringList& arguments, const QString& activationToken);

private:
    void serveConnection();

    QString _lockPath;
    QString _socketPath;
    int _lockFd = -1;
    QLocalServer* _server = nullptr;
};

} // namespace vostel::host
