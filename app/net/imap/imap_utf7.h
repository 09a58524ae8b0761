// Modified UTF-7 (RFC 3501, 5.1.3): how mailbox names travel when the server has no UTF-8 mode.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vostel::imap {

QByteArray encodeMailboxName(const QString& name);
// None when the bytes are not canonical modified UTF-7 (so decoding would not round-trip).
std::optional<QString> decodeMailboxName(const QByteArray& encoded);
// decodeMailboxName, or for a name the server did not encode properly, its bytes read as UTF-8.
QString mailboxNameForDisplay(const QByteArray& encoded);

} // namespace vostel::imap
