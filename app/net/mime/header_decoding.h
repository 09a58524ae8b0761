// Reading message headers: unfolding, RFC 2047 encoded words (subjects and display names), dates
// and address lists. Shared by listing, reading and sending; everything here is a pure function
// of outside bytes and never fails: what cannot be decoded is kept as it came.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace vostel::mime {

struct HeaderField {
    QByteArray name;  // as sent
    QByteArray value; // unfolded, without the leading space
};

// The fields of a header block (up to its first empty line), in order.
QList<HeaderField> parseHeaderFields(QByteArrayView block);
// The value of the first field with this name (case-insensitive), or none.
std::optional<QByteArray> headerValue(const QList<HeaderField>& fields, QByteArrayView name);

// Unstructured text (Subject, display names): unfolds, decodes encoded words (B and Q, any
// character set the platform knows; adjacent words joined), reads other 8-bit bytes as UTF-8, or
// as Windows-1252 when they are not valid UTF-8. C1 controls become U+FFFD.
QString decodeHeaderText(QByteArrayView raw);

// The text with every C1 control (U+0080 to U+009F) replaced by U+FFFD, so none reaches the screen.
QString withoutC1Controls(QString text);

// An RFC 5322 date (obsolete forms too: two-digit years, named zones, missing seconds, comments)
// as UTC; none when it cannot be read.
std::optional<QDateTime> parseHeaderDate(QByteArrayView raw);

struct MailboxAddress {
    QString name;    // decoded display name, may be empty
    QString address; // addr-spec as written, e.g. "ann@example.com"; may be empty for bad input
};

// An address list header value (From, To, Cc, Reply-To, Sender). Groups contribute their members.
QList<MailboxAddress> parseAddressList(QByteArrayView raw);

} // namespace vostel::mime
