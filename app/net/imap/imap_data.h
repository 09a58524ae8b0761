// Typed readings of response data: LIST entries, folder state from SELECT, SEARCH results and the
// FETCH items the application asks for (ENVELOPE, BODYSTRUCTURE, FLAGS, UID, RFC822.SIZE, sections).
// Texts stay as the server's bytes; decoding of encoded words and dates is the MIME layer's work.
#pragma once

#include "imap_parser.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vostel::imap {

struct ListedMailbox {
    QString path;            // decoded from modified UTF-7
    QString name;            // last segment after the hierarchy delimiter, decoded
    QByteArray encodedPath;  // as the server sent it
    QList<QByteArray> flags; // attributes as sent, e.g. "\HasNoChildren", "\Sent", "\Noselect"
    std::optional<char> delimiter;

    // Case-insensitive, as attributes are.
    bool hasFlag(const char* flag) const;
};

struct SelectedFolder {
    QString path;
    qint64 exists = 0;
    std::optional<qint64> uidValidity; // absent when the server did not report one
    std::optional<qint64> uidNext;
    QList<QByteArray> flags;
    QList<QByteArray> permanentFlags;
    bool readOnly = false;
};

struct Address {
    QByteArray name;    // display name, possibly with encoded words
    QByteArray mailbox; // local part
    QByteArray host;    // domain; empty for group markers

    // "mailbox@host", or empty when either part is missing (group start/end markers).
    QByteArray email() const;
};

struct Envelope {
    QByteArray date;
    QByteArray subject;
    QList<Address> from, sender, replyTo, to, cc, bcc;
    QByteArray inReplyTo;
    QByteArray messageId;
};

struct BodyPart {
    QByteArray type;    // lower case, e.g. "text", "multipart"
    QByteArray subtype; // lower case, e.g. "plain", "mixed"
    // Parameter names in lower case, values as sent.
    QList<std::pair<QByteArray, QByteArray>> parameters;
    QByteArray id;
    QByteArray description;
    QByteArray encoding; // lower case; empty for multiparts
    std::optional<qint64> size;
    std::optional<qint64> lines;
    QByteArray md5;
    QByteArray disposition; // lower case, e.g. "attachment"; empty when none
    QList<std::pair<QByteArray, QByteArray>> dispositionParameters;
    QList<QByteArray> languages;
    QByteArray location;

    // IMAP section number of this part: "" for a single-part message body, "1", "2.1", ...
    QString section;
    std::vector<BodyPart> children;            // multipart only
    std::shared_ptr<Envelope> messageEnvelope; // message/rfc822 only
    std::shared_ptr<BodyPart> messageBody;     // message/rfc822 only

    bool isMultipart() const { return type == "multipart"; }
    QByteArray mediaType() const { return type + '/' + subtype; }
    // Case-insensitive lookups; none when absent.
    std::optional<QByteArray> parameter(const char* name) const;
    std::optional<QByteArray> dispositionParameter(const char* name) const;
    // Depth-first search by section number, through encapsulated messages too.
    const BodyPart* find(const QString& section) const;
    // Whether this part or any part below it has the disposition "attachment".
    bool hasAttachment() const;
};

struct FetchedSection {
    QByteArray spec; // inside the brackets, upper case, e.g. "HEADER.FIELDS (MESSAGE-ID)" or "1.2"
    std::optional<qint64> origin;   // from "<n>" after the brackets
    std::optional<QByteArray> data; // none for NIL
};

struct FetchedMessage {
    qint64 sequence = 0;
    std::optional<qint64> uid;
    std::optional<QList<QByteArray>> flags;
    std::optional<qint64> size; // RFC822.SIZE
    QByteArray internalDate;    // INTERNALDATE as sent ("17-Jul-1996 02:44:25 -0700"); empty if absent
    std::optional<Envelope> envelope;
    std::optional<BodyPart> body; // BODYSTRUCTURE (or BODY)
    QList<FetchedSection> sections;

    bool hasFlag(const char* flag) const;
    // The first section whose spec equals `spec` (compared in upper case with single spaces).
    const FetchedSection* section(const QByteArray& spec) const;
    // Adds what a later FETCH response for the same message carried.
    void merge(FetchedMessage&& later);
};

// The instant of an INTERNALDATE ("dd-Mon-yyyy hh:mm:ss +hhmm", the day may have a leading
// space); none when it does not have that shape.
std::optional<QDateTime> parseInternalDate(QByteArrayView text);

// Readers of one response each. They throw ImapError (Protocol) when the data does not have the
// expected shape.
ListedMailbox readListEntry(const Response& response);
// The numbers of "* SEARCH n n n" (a trailing "(MODSEQ n)" is ignored).
QList<qint64> readSearch(const Response& response);
// The UIDs of "* SORT n n n" in the server's order (a trailing "(MODSEQ n)" is ignored).
QList<qint64> readSort(const Response& response);
// COUNT of "* ESEARCH (TAG "x") [UID] COUNT n"; 0 when the server left it out (no match).
qint64 readEsearchCount(const Response& response);
// "* n FETCH (...)".
FetchedMessage readFetch(const Response& response);
Envelope readEnvelope(const Value& value);
// `section` is the number the part gets; children and encapsulated messages are numbered below it.
BodyPart readBodyStructure(const Value& value, const QString& section = {}, int depth = 0);

// Normalises a section spec: upper case, runs of spaces to one, no spaces inside parentheses edges.
QByteArray normaliseSectionSpec(QByteArrayView spec);

} // namespace vostel::imap
