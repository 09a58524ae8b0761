// How commands are written. Every string argument goes out as a quoted string with its backslashes
// and quotes escaped, or as a literal when it holds line breaks or 8-bit bytes; nothing from
// outside is ever pasted into a command as it is.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace vostel::imap {

// A search program (RFC 3501 §6.4.4) built from typed keys; every key in it must match. Texts go
// out as quoted strings while they are ASCII and as literals otherwise, never pasted into the
// command. A program that holds a text is sent with CHARSET UTF-8 by SEARCH (SORT names its
// charset itself).
class SearchKey {
public:
    static SearchKey all();
    static SearchKey unseen();
    static SearchKey flagged();
    // TEXT: the words anywhere in the header or body.
    static SearchKey text(const QString& words);
    // UID first:last (last none for "*"). ImapError Argument for a UID that is not above 0.
    static SearchKey uidRange(qint64 first, std::optional<qint64> last);

    // This key and `other` both.
    SearchKey operator&(const SearchKey& other) const;
    // Whether a text is part of the program.
    bool hasText() const;

private:
    friend class CommandBuilder;
    struct Part {
        bool text = false; // a string argument, else protocol words
        QByteArray bytes;
    };
    QList<Part> _parts;
};

class CommandBuilder {
public:
    explicit CommandBuilder(QByteArrayView verb);

    // Protocol text written as given (command words, fixed item lists). Never outside input.
    CommandBuilder& raw(QByteArrayView text);
    // A string argument: quoted, or a literal when quoting cannot carry it. NUL cannot be sent at
    // all (ImapError Argument).
    CommandBuilder& string(QByteArrayView bytes);
    // A mailbox path: modified UTF-7, then as string().
    CommandBuilder& mailbox(const QString& path);
    // A literal whatever its content (APPEND's message).
    CommandBuilder& literal(QByteArrayView bytes);
    // A search program's keys, texts quoted or as literals.
    CommandBuilder& search(const SearchKey& key);
    // The same as SEARCH takes it: with CHARSET UTF-8 in front when the program holds a text.
    CommandBuilder& searchWithCharset(const SearchKey& key);

    // The pieces to write, the tag in front. After every piece but the last the server must answer
    // with a continuation before the next piece is written.
    QList<QByteArray> finish(QByteArrayView tag) const;

private:
    void space();
    QList<QByteArray> _pieces;
};

// A quoted string, or none when the bytes need a literal (CR, LF, NUL or 8-bit).
std::optional<QByteArray> quotedString(QByteArrayView bytes);
// "1:3,7,9:10" for the UIDs given (in order, consecutive runs joined). ImapError Argument when a
// UID is not above 0 or the list is empty.
QByteArray formatUidSet(const QList<qint64>& uids);
// Search criteria "HEADER <field> <value>" with both quoted (a substring match of that header
// field); none when either needs a literal, which the criteria text of uidSearch cannot carry.
std::optional<QByteArray> headerSearchCriteria(QByteArrayView field, QByteArrayView value);
// A flag list "(\Seen \Flagged)". ImapError Argument for anything that is not a flag name.
QByteArray formatFlagList(const QList<QByteArray>& flags);

} // namespace vostel::imap
