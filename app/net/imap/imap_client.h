// Our IMAP4rev1 client: TLS from the first byte (certificates always verified), one command at a
// time, every argument quoted or sent as a literal. It knows nothing of accounts or grants.
//
// Time limits: `writeLimit` bounds writing a command, `responseLimit` the wait for its answer. Each
// command kind applies the ones the application relies on: LOGIN, LIST, SELECT, EXAMINE, STORE and
// LOGOUT both; SEARCH, FETCH and MOVE the write limit only; APPEND neither. UID SEARCH and UID FETCH
// also take a response limit of the caller's own, for callers that must not wait on a silent
// server. A time-out closes the connection. Callers bound whole operations themselves.
#pragma once

#include "imap_command.h"
#include "imap_data.h"
#include "imap_error.h"
#include "imap_parser.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vostel::imap {

namespace detail {
struct ImapConnection;
}

class ImapClient {
public:
    ImapClient(std::chrono::milliseconds writeLimit, std::chrono::milliseconds responseLimit,
               ParserLimits parserLimits = {});
    // Closes the line at once; commands still waiting fail with a transport error.
    ~ImapClient();
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    // TCP, TLS (server certificate checked for `host` against the system store plus the build's
    // extra CA file) and the server greeting, all within `limit`.
    QCoro::Task<void> connectToHost(QString host, quint16 port, std::chrono::milliseconds limit);
    bool isConnected() const;
    bool isLoggedIn() const;

    // A refusal is ImapError LoginRejected.
    QCoro::Task<void> login(QString user, QString password);
    // What the server offers, names in upper case ("SORT", "IDLE", "AUTH=PLAIN"): the list the
    // server last sent on its own (greeting, LOGIN's answer), else asked with CAPABILITY once.
    // A login forgets a list from before it, as the list may change then.
    QCoro::Task<QSet<QByteArray>> capabilities();
    // The folder the last SELECT or EXAMINE opened, with EXISTS kept up to date from what the
    // server reported since; none after a refused SELECT, a [CLOSED] or the line ending.
    std::optional<SelectedFolder> selection() const;
    // LIST "" "*": every mailbox at every level.
    QCoro::Task<QList<ListedMailbox>> list();
    QCoro::Task<SelectedFolder> select(QString path);
    QCoro::Task<SelectedFolder> examine(QString path);
    // UID SEARCH with criteria text that the caller has built with every string quoted (for
    // example `CHARSET UTF-8 ALL TEXT "a \"b\""`). Line breaks and NUL are refused. Without
    // `responseLimit` the answer is awaited for as long as it takes.
    QCoro::Task<QList<qint64>>
    uidSearch(QByteArray criteria, std::optional<std::chrono::milliseconds> responseLimit = std::nullopt);
    // UID SEARCH of a typed program, with CHARSET UTF-8 when it holds a text.
    QCoro::Task<QList<qint64>>
    uidSearch(SearchKey key, std::optional<std::chrono::milliseconds> responseLimit = std::nullopt);
    // How many messages match: SEARCH RETURN (COUNT) where ESEARCH is offered, else the length of
    // a plain SEARCH's answer. Needs capabilities() to have answered.
    QCoro::Task<qint64> searchCount(SearchKey key);
    // UID SORT (REVERSE DATE) UTF-8: the UIDs of the matching messages newest first, a message
    // without a Date header by its arrival (RFC 5256). Only where the server offers SORT. Like
    // SEARCH, bounded by the write limit only.
    QCoro::Task<QList<qint64>> uidSortNewestFirst(SearchKey key);
    // Every untagged EXISTS, EXPUNGE and FETCH the server sends from now on, whatever command
    // runs (none but IDLE, while idling): a folder watch follows its folder by them. The listener
    // is called as the data arrives; it must not call back into the client.
    void setUpdateListener(std::function<void(const Response&)> listener);
    // IDLE (RFC 2177) until endIdle(): the server reports changes as they happen, to the update
    // listener. Completes once the server has answered DONE; fails when the line ends. Only where
    // the server offers IDLE. The write and response limits bound entering and leaving it.
    QCoro::Task<void> idle();
    // Ends the IDLE that idle() began (or is about to begin).
    void endIdle();
    // NOOP, answered within `responseLimit` (else the client's): proves the line still carries
    // answers and brings the updates the server holds (expunges, new mail, flags).
    QCoro::Task<void> noop(std::optional<std::chrono::milliseconds> responseLimit = std::nullopt);
    // FETCH of the sequence range first:last (last none for "*"); `items` is the fetch item list,
    // e.g. "(UID FLAGS)". Results in sequence order, one per message, data of repeated responses
    // merged; messages outside the range (unsolicited updates) are left out.
    QCoro::Task<QList<FetchedMessage>> fetch(qint64 first, std::optional<qint64> last, QByteArray items);
    // UID FETCH; only messages whose UID was asked for are returned, in UID order. `responseLimit` as for
    // uidSearch.
    QCoro::Task<QList<FetchedMessage>>
    uidFetch(QList<qint64> uids, QByteArray items,
             std::optional<std::chrono::milliseconds> responseLimit = std::nullopt);
    enum class FlagChange { Add, Remove };
    // UID STORE +FLAGS.SILENT / -FLAGS.SILENT.
    QCoro::Task<void> uidStore(QList<qint64> uids, FlagChange change, QList<QByteArray> flags);
    QCoro::Task<void> uidMove(QList<qint64> uids, QString targetPath);
    QCoro::Task<void> append(QString path, QList<QByteArray> flags, QByteArray message);
    QCoro::Task<void> logout();

    // UID EXPUNGE (RFC 4315, needs UIDPLUS): removes only these messages, and only if they are
    // flagged \Deleted, whatever else is flagged so in the folder.
    QCoro::Task<void> uidExpunge(QList<qint64> uids);
    // Bytes that have moved on the line so far (read, and written out encrypted): a caller watching
    // a long transfer tells a slow line from a stalled one by it.
    quint64 bytesMoved() const;

    // Closes the socket without LOGOUT; commands still waiting fail with a transport error.
    QCoro::Task<void> disconnect();

private:
    std::shared_ptr<detail::ImapConnection> _c;
};

} // namespace vostel::imap
