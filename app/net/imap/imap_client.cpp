/*
 * Runs one IMAP session over TLS as coroutines around a shared connection object. A command goes
 * through the connection's queue, is written piece by piece, and then waits for its tagged answer.
 * Meanwhile socket signals feed the parser, whose responses update session state, reach the
 * listener or are collected for the command, and wake the waiter to check again. The first failure
 * is kept and closes the line for good. A client connects once, and login must follow the
 * greeting.
 */
#include "imap_client.h"

#include "imap_command.h"

#include "app/async/shared_future.h"
#include "app/async/tasks.h"
#include "app/net/tls/trusted_authorities.h"
#include "app/net/wire/logging.h"
#include "app/net/wire/protocol_log.h"

#include <QCoreApplication>
#include <QSet>
#include <QSslSocket>
#include <QTimer>

#include <functional>
#include <map>

namespace vostel::imap {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What one command may collect in untagged data before the server counts as flooding us.
constexpr qsizetype maxCollectedBytes = 64 * 1024 * 1024;

} // namespace

namespace detail {

// Shared by the client and its running coroutines, so it can outlive the client. The socket's
// handlers capture a plain `this`, which is why the destructor has to cut them off through
// dropSocket.
struct ImapConnection {
    enum class State { Idle, Connecting, NotAuthenticated, Authenticated, Closed };

    milliseconds writeLimit;
    milliseconds responseLimit;
    ParserLimits parserLimits;

    std::unique_ptr<QSslSocket> socket;
    std::unique_ptr<ResponseParser> parser;
    std::unique_ptr<wire::ProtocolLog> transcript; // null unless a protocol log was asked for
    // Holds one waiter. A second wait at the same time would displace the first, so commands must
    // pass through `turns`.
    std::shared_ptr<async::Completer<void>> wake;
    quint64 moved = 0; // bytes read plus encrypted bytes written, for stall watching
    State state = State::Idle;
    std::optional<ImapError> failure; // why the line is unusable
    std::optional<Response> greeting;
    // Also cleared by loginAs, since the list from before the login may no longer hold.
    std::optional<QSet<QByteArray>> capabilities; // none until the server told us
    std::optional<SelectedFolder> selection;      // see ImapClient::selection
    std::function<void(const Response&)> updates; // see ImapClient::setUpdateListener
    bool idling = false;                          // IDLE is running: nothing is collected
    bool idleEnd = false;                         // endIdle() was called
    async::SerialQueue<int> turns;
    quint64 tagCounter = 0;

    // The command in flight.
    bool active = false;
    QByteArray tag;
    std::optional<Response> tagged;
    std::vector<Response> untagged;
    qsizetype collected = 0;
    // Go-aheads received and not yet used; a command takes one off before it sends its next piece.
    int continuations = 0;
    bool awaitingContinuation = false; // a literal is waiting for the server's go-ahead

    // Takes the completer out before completing it, so a waiter that resumes and installs a new
    // one does not have it wiped here. Further calls do nothing until the next wait.
    void notify() {
        if (auto w = std::move(wake))
            w->complete();
    }

    // Asks for encryption too, so nothing can be written between the TCP connect and the end of
    // the TLS handshake.
    bool usable() const {
        return socket && !failure && socket->state() == QAbstractSocket::ConnectedState &&
               socket->isEncrypted();
    }

    void fail(ImapError::Kind kind, const char* what) { fail(ImapError(kind, what)); }

    // The first reason wins; later calls just wake the waiter. `failure` is set before abort()
    // because abort can emit disconnected at once, and that handler calls fail() again: it then
    // finds the real cause recorded and does not replace it with a general one.
    void fail(ImapError error) {
        if (failure) {
            notify();
            return;
        }
        failure = std::move(error);
        state = State::Closed;
        if (socket)
            socket->abort();
        notify();
    }

    // Names are upper-cased so that lookups need not care how the server writes them. `from` skips
    // the leading word in an untagged CAPABILITY response (1); a response code has its names from
    // the start (0).
    static QSet<QByteArray> capabilityNames(const std::vector<Value>& values, size_t from) {
        QSet<QByteArray> names;
        for (size_t i = from; i < values.size(); ++i)
            if (values[i].isAtom())
                names.insert(values[i].text.toUpper());
        return names;
    }

    // What any response tells about the session as a whole, whoever waits for it.
    void note(const Response& r) {
        // The list can come as a code on any status response, such as the greeting or the answer
        // to LOGIN, so it is picked up here and not by one particular command.
        if (r.code == "CAPABILITY")
            capabilities = capabilityNames(r.codeData, 0);
        else if (r.code == "CLOSED")
            selection.reset();
        if (r.type != Response::Type::Untagged || r.status != Response::Status::None || r.data.empty())
            return;
        if (r.data[0].isAtom("CAPABILITY")) {
            capabilities = capabilityNames(r.data, 1);
        } else if (selection && r.data.size() >= 2) {
            // EXISTS carries the new total, EXPUNGE takes one message away: with 10 messages, "3
            // EXPUNGE" leaves 9. During SELECT there is no selection yet, so these counts are
            // skipped here and read by open() from the collected responses.
            if (r.data[1].isAtom("EXISTS")) {
                if (auto n = r.data[0].number())
                    selection->exists = *n;
            } else if (r.data[1].isAtom("EXPUNGE") && selection->exists > 0) {
                --selection->exists;
            }
        }
    }

    void dispatch(Response&& r, qsizetype size) {
        // Must come before the switch, which moves the response away.
        if (r.type != Response::Type::Continuation)
            note(r);
        switch (r.type) {
        case Response::Type::Continuation:
            if (!active || !awaitingContinuation)
                return fail(ImapError::Kind::Protocol, "The IMAP server asked for data out of turn");
            ++continuations;
            return;
        case Response::Type::Tagged:
            // A second tagged answer, arriving before the first was taken, fails the line as well.
            if (!active || r.tag != tag || tagged)
                return fail(ImapError::Kind::Protocol, "The IMAP server answered a command it was not given");
            tagged = std::move(r);
            return;
        case Response::Type::Untagged:
            // The first untagged response while connecting is the greeting. It is kept apart,
            // since no command is active that could collect it.
            if (state == State::Connecting && !greeting) {
                greeting = std::move(r);
                return;
            }
            // Runs inside the socket's read handler and before the response is collected, so the
            // listener also hears of changes that arrive in the middle of a command.
            if (updates && r.status == Response::Status::None && r.data.size() >= 2 &&
                (r.data[1].isAtom("EXISTS") || r.data[1].isAtom("EXPUNGE") || r.data[1].isAtom("FETCH")))
                updates(r);
            if (!active || idling)
                return; // unsolicited between commands, or reported while idling: nothing waits for it
            // Counts the responses kept for this command; InFlight sets it back to zero for the
            // next one.
            collected += size;
            if (collected > maxCollectedBytes)
                return fail(ImapError::Kind::Protocol, "The IMAP server sent too much data");
            untagged.push_back(std::move(r));
            return;
        }
    }

    // One read may hold several responses or just part of one, so the loop runs until the parser
    // has no complete response left. It also stops once dispatch() has failed the line, and what
    // is left in the parser is then not acted on.
    void take() {
        if (!socket || !parser)
            return;
        const QByteArray bytes = socket->readAll();
        moved += quint64(bytes.size());
        if (transcript)
            transcript->received(bytes);
        parser->feed(bytes);
        while (!failure) {
            std::optional<Response> r;
            try {
                r = parser->next();
            } catch (const ImapError& e) {
                // The reason and offset travel on inside the failure; the bytes never do.
                qCWarning(log::imap()) << "malformed response at byte" << e.offset() << ":" << e.what();
                fail(ImapError(ImapError::Kind::Protocol, "The IMAP server sent malformed data", e));
                break;
            }
            if (!r)
                break;
            dispatch(std::move(*r), parser->lastResponseSize());
        }
        notify();
    }

    // Sets everything up before the connection is started. The socket is the context object of
    // each handler, so the handlers end with it.
    void open(const QString& host) {
        socket.reset(new QSslSocket);
        parser = std::make_unique<ResponseParser>(parserLimits);
        QSslSocket* s = socket.get();
        s->setSslConfiguration(tls::clientConfiguration());
        s->setPeerVerifyName(host);
        transcript = wire::ProtocolLog::open(wire::ProtocolLog::Protocol::Imap, host);
        QObject::connect(s, &QIODevice::readyRead, s, [this]() { take(); });
        // Reads first, then fails: the last bytes may hold the answer a command waits for. As
        // waitUntil tests its condition before it looks at the failure, such a command still
        // succeeds although the server has hung up.
        QObject::connect(s, &QAbstractSocket::disconnected, s, [this]() {
            take();
            if (transcript)
                transcript->ended();
            fail(ImapError::Kind::Transport, "The connection to the IMAP server ended");
        });
        // An error while still connected does no more than wake the waiter; if the connection then
        // drops, the disconnected handler records the failure.
        QObject::connect(s, &QAbstractSocket::errorOccurred, s, [this](QAbstractSocket::SocketError) {
            if (socket && socket->state() != QAbstractSocket::ConnectedState)
                fail(ImapError::Kind::Transport, "The IMAP server could not be reached securely");
            else
                notify();
        });
        QObject::connect(s, &QSslSocket::encrypted, s, [this, host]() {
            // Before the greeting is read or anything is sent.
            if (!tls::alternativeNamesMatch(socket->peerCertificate(), host))
                fail(ImapError::Kind::Transport, "The IMAP server could not be reached securely");
            notify();
        });
        QObject::connect(s, &QIODevice::bytesWritten, s, [this]() { notify(); });
        // The clamp keeps a negative count from turning into a huge unsigned number. Counting
        // encrypted bytes shows what has left the TLS layer, not what was merely queued.
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, [this](qint64 n) {
            moved += quint64(std::max<qint64>(n, 0));
            notify();
        });
    }

    // The socket goes later: this may run inside one of its own signals.
    void dropSocket() {
        if (!socket)
            return;
        // The handlers go first, so abort() cannot call back into take() or fail(). After
        // release() the pointer is null, which usable() and take() check for.
        QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
        socket->abort();
        socket.release()->deleteLater();
    }

    // Recording the failure wakes a waiting coroutine with an error. If the line had failed
    // before, the earlier reason stays. The state is now Closed, so connectTo refuses to use this
    // object again.
    void close(const char* why) {
        fail(ImapError::Kind::Transport, why);
        dropSocket();
    }

    ~ImapConnection() { dropSocket(); }
};

} // namespace detail

namespace {

using Conn = std::shared_ptr<detail::ImapConnection>;
using Deadline = std::optional<Clock::time_point>;

// Fixes the deadline at the moment of the call, so each step that calls it gets the full limit
// anew. No limit gives no deadline, and the wait is then open-ended.
Deadline within(std::optional<milliseconds> limit) {
    if (!limit)
        return std::nullopt;
    return Clock::now() + *limit;
}

// Returns after any socket event, or at the deadline.
QCoro::Task<void> waitEvent(Conn c, Deadline deadline) {
    // The completer is installed before the coroutine first suspends, so no socket event can slip
    // in between the caller's check and the wait.
    auto wake = std::make_shared<async::Completer<void>>();
    c->wake = wake;
    QTimer timer;
    if (deadline) {
        timer.setSingleShot(true);
        // The timer reaches the completer through a weak pointer and so does not keep it alive;
        // c->wake is the owner once the local reference is dropped below.
        std::weak_ptr<async::Completer<void>> weak = wake;
        QObject::connect(&timer, &QTimer::timeout, [weak]() {
            if (auto w = weak.lock())
                w->complete();
        });
        // Rounds down to whole milliseconds, so the timer may fire slightly early; waitUntil then
        // finds the deadline not yet reached and waits once more. A deadline already past gives 0,
        // which fires on the next pass of the event loop.
        const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
        timer.start(std::max(left, milliseconds(0)));
    }
    auto future = wake->future();
    wake.reset();
    co_await future;
}

// Waits until `done` holds; the line failing or the deadline passing end the wait with an error.
QCoro::Task<void> waitUntil(Conn c, std::function<bool()> done, Deadline deadline, const char* timeoutText) {
    // A wake-up means that something happened, not that `done` holds, so it is tested again after
    // each one. The order matters: success first, then failure, then the deadline. A timeout fails
    // the whole connection and not just this command, so a late answer cannot be taken for the
    // answer to a later command.
    for (;;) {
        if (done())
            co_return;
        if (c->failure)
            throw *c->failure;
        if (deadline && Clock::now() >= *deadline) {
            c->fail(ImapError::Kind::Timeout, timeoutText);
            throw ImapError(ImapError::Kind::Timeout, timeoutText);
        }
        auto event = waitEvent(c, deadline);
        co_await std::move(event);
    }
}

QCoro::Task<void> writeAll(Conn c, QByteArray bytes, Deadline deadline) {
    if (!c->usable())
        throw c->failure.value_or(ImapError(ImapError::Kind::Transport, "The IMAP connection is not open"));
    c->socket->write(bytes);
    if (c->transcript)
        c->transcript->sent(bytes);
    // Both buffers must be empty: plain bytes may wait for encryption, encrypted ones for the
    // network. If the socket is dropped meanwhile this stays false, and the wait ends with the
    // recorded failure.
    std::function<bool()> drained = [c]() {
        return c->socket && c->socket->bytesToWrite() + c->socket->encryptedBytesToWrite() == 0;
    };
    auto draining = waitUntil(c, std::move(drained), deadline, "Writing to the IMAP server took too long");
    co_await std::move(draining);
}

struct Outcome {
    Response tagged;
    std::vector<Response> untagged;
};

// With neither `response` nor `ownResponse` set, the wait for an answer has no limit; that is how
// searches and fetches can run long. If both are given, `response` wins.
struct Limits {
    bool write = false;
    bool response = false;
    // A caller's own response limit, for the commands that do not take the client's.
    std::optional<milliseconds> ownResponse = std::nullopt;
};

// Marks a command as in flight for its whole run, whatever way it ends.
struct InFlight {
    // Clears what an earlier command left and opens the connection to tagged answers. The
    // destructor undoes this on exceptions too; without it, untagged data arriving between
    // commands would go on being collected. The reference is good because the coroutine that owns
    // this object also holds the Conn.
    explicit InFlight(detail::ImapConnection& c) : c(c) {
        c.active = true;
        c.tagged.reset();
        c.untagged.clear();
        c.collected = 0;
        c.continuations = 0;
        c.awaitingContinuation = false;
    }
    ~InFlight() {
        c.active = false;
        c.idling = false;
        c.awaitingContinuation = false;
        c.untagged.clear();
        c.tagged.reset();
    }
    detail::ImapConnection& c;
};

// Runs when the command's turn comes, so the line is checked then and not when the command was
// queued. Tags run V1, V2 and so on and do not repeat on one connection.
QCoro::Task<Outcome> runCommand(Conn c, CommandBuilder command, Limits limits) {
    if (!c->usable())
        throw c->failure.value_or(ImapError(ImapError::Kind::Transport, "The IMAP connection is not open"));
    InFlight flight(*c);
    c->tag = 'V' + QByteArray::number(++c->tagCounter);
    const QList<QByteArray> pieces = command.finish(c->tag);
    const std::optional<milliseconds> writeLimit =
        limits.write ? std::optional<milliseconds>(c->writeLimit) : std::nullopt;
    const std::optional<milliseconds> responseLimit =
        limits.response ? std::optional<milliseconds>(c->responseLimit) : limits.ownResponse;
    // A command in three pieces needs two go-aheads from the server. Write and response limits
    // start afresh for each piece, so they bound a single step and not the whole command.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        auto writing = writeAll(c, pieces[i], within(writeLimit));
        co_await std::move(writing);
        if (i + 1 == pieces.size())
            break;
        c->awaitingContinuation = true;
        std::function<bool()> goAhead = [c]() { return c->continuations > 0 || c->tagged.has_value(); };
        auto waiting =
            waitUntil(c, std::move(goAhead), within(responseLimit), "The IMAP server did not answer in time");
        co_await std::move(waiting);
        c->awaitingContinuation = false;
        // With a tagged answer the command is over. The remaining pieces must stay unsent, as the
        // server would read them as new commands.
        if (c->tagged)
            break; // refused before the literal
        // Uses up this go-ahead; otherwise the next piece would go out on the strength of the old
        // one.
        --c->continuations;
    }
    std::function<bool()> answered = [c]() { return c->tagged.has_value(); };
    auto answering =
        waitUntil(c, std::move(answered), within(responseLimit), "The IMAP server did not answer in time");
    co_await std::move(answering);
    // Both are moved out before `flight` is destroyed, as its destructor clears them on the
    // connection.
    Outcome out{std::move(*c->tagged), std::move(c->untagged)};
    co_return out;
}

// The lambda holds copies because it may run long after this call. It is no coroutine itself:
// runCommand takes its arguments by value, so the captures need not outlive the call. Commands
// share key 0 and so wait for each other.
QCoro::Task<Outcome> queued(Conn c, CommandBuilder command, Limits limits) {
    std::function<QCoro::Task<Outcome>()> turn = [c, command, limits]() {
        return runCommand(c, command, limits);
    };
    auto running = c->turns.run<Outcome>(0, std::move(turn));
    co_return co_await std::move(running);
}

// Joins code and text, for example "[TRYCREATE] No such mailbox". The cut at 512 keeps a long
// server text from swelling the error.
QByteArray describe(const Response& r) {
    QByteArray out;
    if (!r.code.isEmpty())
        out += '[' + r.code + "] ";
    out += r.text.left(512);
    return out;
}

// NO and BAD are treated alike. It throws without failing the connection, so further commands can
// follow a refusal.
void requireOk(const Response& tagged, const char* what, ImapError::Kind kind = ImapError::Kind::Rejected) {
    if (tagged.status != Response::Status::Ok)
        throw ImapError(kind, what, describe(tagged));
}

// One deadline covers the TCP connect, the TLS handshake and the greeting together. The state must
// be Connecting before data arrives, or dispatch() would not take the first response as the
// greeting.
QCoro::Task<void> connectTo(Conn c, QString host, quint16 port, milliseconds limit) {
    if (c->socket || c->state != detail::ImapConnection::State::Idle)
        throw std::logic_error("ImapClient connects only once");
    const auto deadline = Clock::now() + limit;
    c->state = detail::ImapConnection::State::Connecting;
    c->open(host);
    c->socket->connectToHostEncrypted(host, port);
    std::function<bool()> greeted = [c]() { return c->greeting.has_value(); };
    auto greeting = waitUntil(c, std::move(greeted), deadline, "The IMAP server did not greet in time");
    co_await std::move(greeting);
    const Response hello = *c->greeting;
    if (hello.type != Response::Type::Untagged || hello.status != Response::Status::Ok) {
        // BYE: the server turned us away. PREAUTH: a session we did not sign in to ourselves.
        c->close("The IMAP server did not accept the connection");
        throw ImapError(ImapError::Kind::Transport, "The IMAP server did not accept the connection",
                        describe(hello));
    }
    c->state = detail::ImapConnection::State::NotAuthenticated;
}

// Answers from the stored list when there is one, which may have come with the greeting, and sends
// CAPABILITY when there is none.
QCoro::Task<QSet<QByteArray>> askCapabilities(Conn c) {
    // Copies: co_return of an lvalue moves it out (QCoro's return_value takes a forwarding
    // reference).
    if (c->capabilities) {
        QSet<QByteArray> known = *c->capabilities;
        co_return known;
    }
    auto sending = queued(c, CommandBuilder("CAPABILITY"), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused CAPABILITY");
    // note() took the list as the untagged answer arrived.
    if (!c->capabilities)
        throw ImapError(ImapError::Kind::Protocol, "The IMAP server did not name its capabilities");
    QSet<QByteArray> named = *c->capabilities;
    co_return named;
}

QCoro::Task<void> loginAs(Conn c, QString user, QString password) {
    if (c->state != detail::ImapConnection::State::NotAuthenticated)
        throw ImapError(ImapError::Kind::Transport, "The IMAP connection is not ready for LOGIN");
    CommandBuilder command("LOGIN");
    command.string(user.toUtf8()).string(password.toUtf8());
    // What the server offered before the login may change with it; its answer may name the new list.
    c->capabilities.reset();
    // The list was cleared before sending, not after: the tagged OK may carry a new one, which
    // note() stores while the answer is read. A refused login leaves the list empty and the state
    // at NotAuthenticated, so another login can be tried.
    auto sending = queued(c, std::move(command), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server did not accept the login", ImapError::Kind::LoginRejected);
    c->state = detail::ImapConnection::State::Authenticated;
}

QCoro::Task<QList<ListedMailbox>> listAll(Conn c) {
    CommandBuilder command("LIST");
    command.string("").string("*");
    auto sending = queued(c, std::move(command), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused LIST");
    QList<ListedMailbox> mailboxes;
    // Responses the server mixes in for other reasons, such as EXISTS, are passed over.
    for (const Response& r : out.untagged)
        if (r.status == Response::Status::None && !r.data.empty() && r.data[0].isAtom("LIST"))
            mailboxes.append(readListEntry(r));
    co_return mailboxes;
}

QList<QByteArray> flagAtoms(const std::vector<Value>& values) {
    QList<QByteArray> out;
    for (const Value& v : values)
        if (v.isAtom())
            out.append(v.text);
    return out;
}

QCoro::Task<SelectedFolder> open(Conn c, QString path, bool readOnly) {
    CommandBuilder command(readOnly ? "EXAMINE" : "SELECT");
    command.mailbox(path);
    // Whatever was selected is closed as soon as the command starts, refused or not.
    c->selection.reset();
    auto sending = queued(c, std::move(command), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    // Cleared a second time because a SELECT queued earlier may have finished after the first
    // reset and stored its folder. If this command is refused, no selection is left.
    c->selection.reset();
    requireOk(out.tagged, readOnly ? "The IMAP server refused EXAMINE" : "The IMAP server refused SELECT");
    SelectedFolder folder;
    folder.path = path;
    // A server may grant SELECT and still allow no changes; it says so with the READ-ONLY code on
    // the tagged answer.
    folder.readOnly = readOnly || out.tagged.code == "READ-ONLY";
    for (const Response& r : out.untagged) {
        if (r.status == Response::Status::Ok) {
            // A code without a usable number leaves its field unset, while a malformed EXISTS
            // below ends the command with an error.
            const bool hasNumber = !r.codeData.empty() && r.codeData[0].number().has_value();
            if (r.code == "UIDVALIDITY" && hasNumber)
                folder.uidValidity = r.codeData[0].number();
            else if (r.code == "UIDNEXT" && hasNumber)
                folder.uidNext = r.codeData[0].number();
            else if (r.code == "PERMANENTFLAGS" && !r.codeData.empty() && r.codeData[0].isList())
                folder.permanentFlags = flagAtoms(r.codeData[0].list);
        } else if (r.status == Response::Status::None && r.data.size() >= 2) {
            if (r.data[1].isAtom("EXISTS")) {
                if (auto n = r.data[0].number())
                    folder.exists = *n;
                else
                    throw ImapError(ImapError::Kind::Protocol, "IMAP EXISTS response is malformed");
            } else if (r.data[0].isAtom("FLAGS") && r.data[1].isList()) {
                folder.flags = flagAtoms(r.data[1].list);
            }
        }
    }
    // Stored on success alone. From here on note() keeps the message count current; the returned
    // copy stays as it is.
    c->selection = folder;
    co_return folder;
}

// Item text goes into the command as it stands, so CR and LF must be kept out: they would end the
// command and start another. Printable ASCII, 0x20 to 0x7e, is let through.
void checkItems(const QByteArray& text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            throw ImapError(ImapError::Kind::Argument,
                            "IMAP command text holds a character that is not allowed");
    }
}

// Runs a SEARCH command and gathers the numbers of its answers.
QCoro::Task<QList<qint64>> runSearch(Conn c, CommandBuilder command,
                                     std::optional<milliseconds> responseLimit) {
    auto sending = queued(c, std::move(command), Limits{true, false, responseLimit});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused SEARCH");
    QList<qint64> numbers;
    // The answer may be spread over several SEARCH responses; their numbers are joined in the
    // order received.
    for (const Response& r : out.untagged)
        if (r.status == Response::Status::None && !r.data.empty() && r.data[0].isAtom("SEARCH"))
            numbers += readSearch(r);
    co_return numbers;
}

// Less strict than checkItems: bytes above 0x7f pass, and just CR, LF and NUL are refused.
QCoro::Task<QList<qint64>> search(Conn c, QByteArray criteria, std::optional<milliseconds> responseLimit) {
    for (char ch : criteria)
        if (ch == '\r' || ch == '\n' || ch == '\0')
            throw ImapError(ImapError::Kind::Argument, "IMAP search criteria hold a line break");
    CommandBuilder command("UID SEARCH");
    command.raw(criteria);
    auto searching = runSearch(c, std::move(command), responseLimit);
    co_return co_await std::move(searching);
}

// The verb decides what the numbers mean: "SEARCH" gives sequence numbers, "UID SEARCH" gives
// UIDs.
QCoro::Task<QList<qint64>> searchProgram(Conn c, QByteArray verb, SearchKey key,
                                         std::optional<milliseconds> responseLimit) {
    CommandBuilder command(verb);
    command.searchWithCharset(key);
    auto searching = runSearch(c, std::move(command), responseLimit);
    co_return co_await std::move(searching);
}

// Goes by the capabilities already known and does not ask for them. When ESEARCH is not among
// them, or no list is known since the login, the server sends the full list of matches and they
// are counted here.
QCoro::Task<qint64> countMatches(Conn c, SearchKey key) {
    if (!c->capabilities || !c->capabilities->contains("ESEARCH")) {
        auto searching = searchProgram(c, "SEARCH", std::move(key), std::nullopt);
        const QList<qint64> numbers = co_await std::move(searching);
        co_return numbers.size();
    }
    CommandBuilder command("SEARCH");
    command.raw("RETURN (COUNT)").searchWithCharset(key);
    auto sending = queued(c, std::move(command), Limits{true, false});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused SEARCH");
    for (const Response& r : out.untagged)
        if (r.status == Response::Status::None && !r.data.empty() && r.data[0].isAtom("ESEARCH"))
            co_return readEsearchCount(r);
    throw ImapError(ImapError::Kind::Protocol, "The IMAP server did not count the messages");
}

// The server does the sorting, and its order is kept. Support for SORT is not checked beforehand;
// a refusal reaches the caller as an error.
QCoro::Task<QList<qint64>> sortNewestFirst(Conn c, SearchKey key) {
    CommandBuilder command("UID SORT");
    command.raw("(REVERSE DATE) UTF-8").search(key);
    auto sending = queued(c, std::move(command), Limits{true, false});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused SORT");
    QList<qint64> uids;
    for (const Response& r : out.untagged)
        if (r.status == Response::Status::None && !r.data.empty() && r.data[0].isAtom("SORT"))
            uids += readSort(r);
    co_return uids;
}

// Like runCommand, but with an open-ended wait in the middle and a closing DONE. It holds its turn
// in the queue throughout, so other commands wait until endIdle() is called or the server ends the
// IDLE.
QCoro::Task<Outcome> runIdle(Conn c) {
    if (!c->usable())
        throw c->failure.value_or(ImapError(ImapError::Kind::Transport, "The IMAP connection is not open"));
    InFlight flight(*c);
    c->tag = 'V' + QByteArray::number(++c->tagCounter);
    auto writing = writeAll(c, c->tag + " IDLE\r\n", within(c->writeLimit));
    co_await std::move(writing);
    c->awaitingContinuation = true;
    std::function<bool()> goAhead = [c]() { return c->continuations > 0 || c->tagged.has_value(); };
    auto entering =
        waitUntil(c, std::move(goAhead), within(c->responseLimit), "The IMAP server did not answer in time");
    co_await std::move(entering);
    c->awaitingContinuation = false;
    if (!c->tagged) {
        --c->continuations;
        // From here dispatch() passes updates to the listener without collecting them, so a long
        // IDLE does not run into the limit on collected bytes.
        c->idling = true;
        // As long as it takes: the caller ends it.
        std::function<bool()> ended = [c]() { return c->idleEnd || c->tagged.has_value(); };
        auto waiting = waitUntil(c, std::move(ended), std::nullopt, "");
        co_await std::move(waiting);
        c->idling = false;
        // If the server ended the IDLE itself its tagged answer is already here, and a DONE would
        // arrive as a stray command.
        if (!c->tagged) {
            auto done = writeAll(c, "DONE\r\n", within(c->writeLimit));
            co_await std::move(done);
        }
    }
    std::function<bool()> answered = [c]() { return c->tagged.has_value(); };
    auto answering =
        waitUntil(c, std::move(answered), within(c->responseLimit), "The IMAP server did not answer in time");
    co_await std::move(answering);
    Outcome out{std::move(*c->tagged), {}};
    co_return out;
}

QCoro::Task<void> idleUntilEnded(Conn c) {
    std::function<QCoro::Task<Outcome>()> turn = [c]() { return runIdle(c); };
    auto running = c->turns.run<Outcome>(0, std::move(turn));
    const Outcome out = co_await std::move(running);
    requireOk(out.tagged, "The IMAP server refused IDLE");
}

// The client's response limit is switched on just when the caller gave none, because runCommand
// would prefer it to the caller's own.
QCoro::Task<void> checkLine(Conn c, std::optional<milliseconds> responseLimit) {
    auto sending = queued(c, CommandBuilder("NOOP"), Limits{true, !responseLimit, responseLimit});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused NOOP");
}

// Merges the FETCH responses of one command by sequence number, in sequence order.
std::map<qint64, FetchedMessage> collectFetches(const std::vector<Response>& untagged) {
    std::map<qint64, FetchedMessage> bySequence;
    for (const Response& r : untagged) {
        if (r.status != Response::Status::None || r.data.size() < 2 || !r.data[1].isAtom("FETCH"))
            continue;
        FetchedMessage m = readFetch(r);
        // A server may spread one message over several FETCH responses, for instance its flags
        // apart from its body. The first fills the entry and later ones are merged into it.
        auto [it, fresh] = bySequence.try_emplace(m.sequence);
        if (fresh)
            it->second = std::move(m);
        else
            it->second.merge(std::move(m));
    }
    return bySequence;
}

// The same by UID, for UID commands: the server may report expunges while it answers one (it
// does), which renumbers the messages after them, so a sequence number can name two messages
// within one answer. Responses without a UID cannot be told apart and are left out.
std::map<qint64, FetchedMessage> collectFetchesByUid(const std::vector<Response>& untagged) {
    std::map<qint64, FetchedMessage> byUid;
    for (const Response& r : untagged) {
        if (r.status != Response::Status::None || r.data.size() < 2 || !r.data[1].isAtom("FETCH"))
            continue;
        FetchedMessage m = readFetch(r);
        if (!m.uid)
            continue;
        // If UID 40 is reported as message 7, then expunged, and UID 41 comes next as message 7,
        // the two stay separate entries here.
        auto [it, fresh] = byUid.try_emplace(*m.uid);
        if (fresh)
            it->second = std::move(m);
        else
            it->second.merge(std::move(m));
    }
    return byUid;
}

// Without `last` the range is open, as in "5:*". The arguments are checked before anything is
// queued, so a bad range costs no round trip.
QCoro::Task<QList<FetchedMessage>> fetchRange(Conn c, qint64 first, std::optional<qint64> last,
                                              QByteArray items) {
    if (first <= 0 || (last && *last < first))
        throw ImapError(ImapError::Kind::Argument, "IMAP sequence range is empty");
    checkItems(items);
    CommandBuilder command("FETCH");
    command.raw(QByteArray::number(first) + ':' + (last ? QByteArray::number(*last) : QByteArray("*")))
        .raw(items);
    auto sending = queued(c, std::move(command), Limits{true, false});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused FETCH");
    QList<FetchedMessage> messages;
    // "*" stands for the highest message, so "5:*" in a mailbox of 3 makes the server answer with
    // message 3, which is dropped here. So are flag changes reported for messages outside the
    // range.
    for (auto& [seq, m] : collectFetches(out.untagged))
        if (seq >= first && (!last || seq <= *last))
            messages.append(std::move(m));
    co_return messages;
}

QCoro::Task<QList<FetchedMessage>> fetchUids(Conn c, QList<qint64> uids, QByteArray items,
                                             std::optional<milliseconds> responseLimit) {
    checkItems(items);
    CommandBuilder command("UID FETCH");
    command.raw(formatUidSet(uids)).raw(items);
    // Servers may add FETCH responses for other messages whose flags changed; this set sorts them
    // out. The result is in ascending UID order, not in that of `uids`, and UIDs the server did
    // not answer for are simply absent.
    const QSet<qint64> wanted(uids.begin(), uids.end());
    auto sending = queued(c, std::move(command), Limits{true, false, responseLimit});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused FETCH");
    QList<FetchedMessage> messages;
    for (auto& [uid, m] : collectFetchesByUid(out.untagged))
        if (wanted.contains(uid))
            messages.append(std::move(m));
    co_return messages;
}

// ".SILENT" asks the server not to send the new flags back, so the result says no more than that
// the command was accepted.
QCoro::Task<void> store(Conn c, QList<qint64> uids, ImapClient::FlagChange change, QList<QByteArray> flags) {
    CommandBuilder command("UID STORE");
    command.raw(formatUidSet(uids))
        .raw(change == ImapClient::FlagChange::Add ? "+FLAGS.SILENT" : "-FLAGS.SILENT")
        .raw(formatFlagList(flags));
    auto sending = queued(c, std::move(command), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused STORE");
}

QCoro::Task<void> moveTo(Conn c, QList<qint64> uids, QString target) {
    CommandBuilder command("UID MOVE");
    command.raw(formatUidSet(uids)).mailbox(target);
    auto sending = queued(c, std::move(command), Limits{true, false});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused MOVE");
}

// Neither writing nor answering is limited, since a large message on a slow line may take any
// length of time. bytesMoved() shows whether it is still getting on.
QCoro::Task<void> appendTo(Conn c, QString path, QList<QByteArray> flags, QByteArray message) {
    CommandBuilder command("APPEND");
    command.mailbox(path).raw(formatFlagList(flags)).literal(message);
    auto sending = queued(c, std::move(command), Limits{false, false});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused APPEND");
}

QCoro::Task<void> sayGoodbye(Conn c) {
    auto sending = queued(c, CommandBuilder("LOGOUT"), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    // Closes before the answer is judged, so the line is gone even when LOGOUT was refused. If the
    // server hung up first, its failure is already recorded and stays.
    c->close("The IMAP session was logged out");
    requireOk(out.tagged, "The IMAP server refused LOGOUT");
}

} // namespace

ImapClient::ImapClient(milliseconds writeLimit, milliseconds responseLimit, ParserLimits parserLimits)
    : _c(std::make_shared<detail::ImapConnection>()) {
    _c->writeLimit = writeLimit;
    _c->responseLimit = responseLimit;
    _c->parserLimits = parserLimits;
}

// Running coroutines hold the connection themselves, so it may live on; closing it makes them end
// with an error instead of waiting for a client that is gone.
ImapClient::~ImapClient() {
    _c->close("The IMAP client was closed");
}

// Like the other calls below that talk to the server, this hands `_c` by value to a free
// coroutine, which then does not touch the client object and can finish after it is destroyed.
QCoro::Task<void> ImapClient::connectToHost(QString host, quint16 port, milliseconds limit) {
    return connectTo(_c, std::move(host), port, limit);
}

// Stays false until the greeting was accepted, even when the TLS connection is already up.
bool ImapClient::isConnected() const {
    return _c->usable() && (_c->state == detail::ImapConnection::State::NotAuthenticated ||
                            _c->state == detail::ImapConnection::State::Authenticated);
}

bool ImapClient::isLoggedIn() const {
    return _c->usable() && _c->state == detail::ImapConnection::State::Authenticated;
}

QCoro::Task<void> ImapClient::login(QString user, QString password) {
    return loginAs(_c, std::move(user), std::move(password));
}

QCoro::Task<QList<ListedMailbox>> ImapClient::list() {
    return listAll(_c);
}

QCoro::Task<SelectedFolder> ImapClient::select(QString path) {
    return open(_c, std::move(path), false);
}

QCoro::Task<SelectedFolder> ImapClient::examine(QString path) {
    return open(_c, std::move(path), true);
}

QCoro::Task<QSet<QByteArray>> ImapClient::capabilities() {
    return askCapabilities(_c);
}

std::optional<SelectedFolder> ImapClient::selection() const {
    // The stored folder is not cleared when the line fails, so a dead connection has to be caught
    // here.
    if (!_c->usable())
        return std::nullopt;
    return _c->selection;
}

QCoro::Task<QList<qint64>> ImapClient::uidSearch(SearchKey key, std::optional<milliseconds> responseLimit) {
    return searchProgram(_c, "UID SEARCH", std::move(key), responseLimit);
}

QCoro::Task<qint64> ImapClient::searchCount(SearchKey key) {
    return countMatches(_c, std::move(key));
}

QCoro::Task<QList<qint64>> ImapClient::uidSortNewestFirst(SearchKey key) {
    return sortNewestFirst(_c, std::move(key));
}

void ImapClient::setUpdateListener(std::function<void(const Response&)> listener) {
    _c->updates = std::move(listener);
}

QCoro::Task<void> ImapClient::idle() {
    // Cleared here, not when the command starts, so an endIdle() that comes first still counts.
    _c->idleEnd = false;
    // If endIdle() comes while the IDLE is still queued, the IDLE is entered all the same and
    // closed with DONE straight away.
    return idleUntilEnded(_c);
}

// The flag alone would go unnoticed; notify() makes the waiting runIdle look at it. Another
// command that happens to be waiting just checks its own condition once more.
void ImapClient::endIdle() {
    _c->idleEnd = true;
    _c->notify();
}

QCoro::Task<void> ImapClient::noop(std::optional<milliseconds> responseLimit) {
    return checkLine(_c, responseLimit);
}

QCoro::Task<QList<qint64>> ImapClient::uidSearch(QByteArray criteria,
                                                 std::optional<milliseconds> responseLimit) {
    return search(_c, std::move(criteria), responseLimit);
}

QCoro::Task<QList<FetchedMessage>> ImapClient::fetch(qint64 first, std::optional<qint64> last,
                                                     QByteArray items) {
    return fetchRange(_c, first, last, std::move(items));
}

QCoro::Task<QList<FetchedMessage>> ImapClient::uidFetch(QList<qint64> uids, QByteArray items,
                                                        std::optional<milliseconds> responseLimit) {
    return fetchUids(_c, std::move(uids), std::move(items), responseLimit);
}

QCoro::Task<void> ImapClient::uidStore(QList<qint64> uids, FlagChange change, QList<QByteArray> flags) {
    return store(_c, std::move(uids), change, std::move(flags));
}

QCoro::Task<void> ImapClient::uidMove(QList<qint64> uids, QString targetPath) {
    return moveTo(_c, std::move(uids), std::move(targetPath));
}

QCoro::Task<void> ImapClient::append(QString path, QList<QByteArray> flags, QByteArray message) {
    return appendTo(_c, std::move(path), std::move(flags), std::move(message));
}

QCoro::Task<void> ImapClient::logout() {
    return sayGoodbye(_c);
}

// Ends the line at once, without LOGOUT. The command in flight gets an error, queued ones fail
// when their turn comes, and the client cannot connect again.
QCoro::Task<void> ImapClient::disconnect() {
    _c->close("The IMAP client was disconnected");
    co_return;
}

} // namespace vostel::imap

// ---- UID EXPUNGE (kept apart: used by replacing drafts) ------------------------------------------

namespace vostel::imap {

namespace {

// Names the messages to remove, so others marked \Deleted in the folder stay, which a plain
// EXPUNGE would take along.
QCoro::Task<void> expungeUids(Conn c, QList<qint64> uids) {
    CommandBuilder command("UID EXPUNGE");
    command.raw(formatUidSet(uids));
    auto sending = queued(c, std::move(command), Limits{true, true});
    const Outcome out = co_await std::move(sending);
    requireOk(out.tagged, "The IMAP server refused UID EXPUNGE");
}

} // namespace

QCoro::Task<void> ImapClient::uidExpunge(QList<qint64> uids) {
    return expungeUids(_c, std::move(uids));
}

// Grows over the whole life of the connection and is not reset between commands, so a caller
// compares two readings to tell a slow transfer from a stalled one.
quint64 ImapClient::bytesMoved() const {
    return _c->moved;
}

} // namespace vostel::imap
