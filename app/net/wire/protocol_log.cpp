/*
 * Writes one connection's traffic to a text file, with placeholders for what follows LOGIN,
 * AUTHENTICATE and AUTH, for client literals and for SMTP message data. sent() and received()
 * buffer bytes, cut them into lines and pass these to clientLine() and serverLine(). Server
 * replies set the flags that decide how the next client bytes are read, so both methods must be
 * called in the order of the real exchange: if a 354 came in after the message was passed to
 * sent(), the message would be logged as commands.
 */
#include "protocol_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <atomic>
#include <optional>

namespace vostel::wire {

namespace {

bool printable(QByteArrayView line) {
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e)
            return false;
    }
    return true;
}

// The first word of an IMAP command line after its tag, upper-cased.
QByteArray imapCommandName(const QByteArray& line) {
    // For "a1 LOGIN joe pw" space is 2 and end is 8, which gives "LOGIN". A line of one word, such
    // as "DONE", has no command name.
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return {};
    qsizetype end = line.indexOf(' ', space + 1);
    if (end < 0)
        end = line.size();
    return line.mid(space + 1, end - space - 1).toUpper();
}

// The length of a literal marker "{n}" or "{n+}" ending the line, or -1.
qint64 trailingLiteral(const QByteArray& line) {
    if (!line.endsWith('}'))
        return -1;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0)
        return -1;
    // In "a1 LOGIN {5}" the size is 12 and open is 9, so one character, "5", is taken.
    QByteArray digits = line.mid(open + 1, line.size() - open - 2);
    if (digits.endsWith('+'))
        digits.chop(1);
    // Ten digits fit easily in 64 bits, so the count cannot overflow.
    if (digits.isEmpty() || digits.size() > 10)
        return -1;
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

// The next whole line (its line break included) taken off the front of buffer, if one is there.
std::optional<QByteArray> takeLine(QByteArray& buffer) {
    const qsizetype lf = buffer.indexOf('\n');
    if (lf < 0)
        return std::nullopt;
    QByteArray line = buffer.left(lf + 1);
    buffer.remove(0, lf + 1);
    return line;
}

QByteArray withoutLineEnd(const QByteArray& raw) {
    if (raw.endsWith("\r\n"))
        return raw.chopped(2);
    if (raw.endsWith('\n'))
        return raw.chopped(1);
    return raw;
}

} // namespace

QByteArray escapeBytes(QByteArrayView bytes) {
    QByteArray out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Each escape starts with a backslash, so a backslash in the data is doubled to keep the
        // two apart. Byte 7 becomes "\x07", padded to two digits.
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (u < 0x20 || u > 0x7e)
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

std::unique_ptr<ProtocolLog> ProtocolLog::open(Protocol protocol, const QString& host) {
    const QString folder = qEnvironmentVariable("VOSTEL_PROTOCOL_LOG");
    if (folder.isEmpty())
        return nullptr;
    // Tells apart connections opened within the same second by one process; without it the second
    // file name would exist already and openFile() would return null.
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("%1-%2-%3-%4.txt")
                             .arg(protocol == Protocol::Imap ? u"imap" : u"smtp")
                             .arg(QDateTime::currentDateTimeUtc().toString(u"yyyyMMdd-HHmmss"))
                             .arg(QCoreApplication::applicationPid())
                             .arg(++counter);
    return openFile(protocol, host, QDir(folder).filePath(name));
}

std::unique_ptr<ProtocolLog> ProtocolLog::openFile(Protocol protocol, const QString& host,
                                                   const QString& path) {
    std::unique_ptr<ProtocolLog> log(new ProtocolLog(protocol));
    log->_file.setFileName(path);
    // NewOnly: never append to, or follow a link to, a file someone else put there.
    if (!log->_file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return nullptr;
    // Escaped so that a line break in the host cannot start a log line of its own.
    const QByteArray safeHost = escapeBytes(host.toUtf8());
    log->write("# " + QByteArray(protocol == Protocol::Imap ? "IMAP" : "SMTP") + " connection to " +
               safeHost + ", " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + "\n");
    return log;
}

void ProtocolLog::write(const QByteArray& text) {
    _file.write(text);
    // Flushed after each entry, so the log is not left in Qt's buffer if the process dies.
    _file.flush();
}

void ProtocolLog::sent(QByteArrayView bytes) {
    _out.append(bytes.data(), bytes.size());
    for (;;) {
        // One call may carry the end of a literal, commands and message data together, so each
        // pass handles one piece in the current mode and loops until the buffer has no more to
        // give.
        if (_literalLeft > 0) {
            const qint64 take = std::min<qint64>(_literalLeft, _out.size());
            if (take == 0)
                return;
            if (!_literalAnnounced) {
                write("C-BYTES: " + QByteArray::number(_literalLeft) + "\n");
                _literalAnnounced = true;
            }
            _out.remove(0, take);
            _literalLeft -= take;
            if (_literalLeft > 0)
                return;
            continue;
        }
        if (_inData) {
            // The terminator is five bytes long and may be split between calls, so up to four
            // trailing bytes are kept for the next search.
            const qsizetype end = _out.indexOf("\r\n.\r\n");
            if (end < 0) {
                // Keep only what could still start the terminator.
                if (_out.size() > 4)
                    _out.remove(0, _out.size() - 4);
                return;
            }
            _out.remove(0, end + 5);
            _inData = false;
            write("C-UNTIL: \\r\\n.\\r\\n\n");
            continue;
        }
        const std::optional<QByteArray> line = takeLine(_out);
        if (!line)
            return;
        clientLine(*line);
    }
}

void ProtocolLog::clientLine(const QByteArray& raw) {
    const QByteArray line = withoutLineEnd(raw);
    if (_protocol == Protocol::Imap) {
        // Worked out before the branches because a credential command can announce a literal too:
        // "a1 LOGIN {3}" must still have its next 3 bytes counted as data, not read as a line.
        const qint64 literal = trailingLiteral(line);
        if (!_secretTag.isEmpty()) {
            // Still inside a command that carries a credential: its further lines (after a
            // literal, or answers to the server's challenges) are written as placeholders only.
            write(raw.endsWith("\r\n") && printable(line)
                      ? QByteArray("C-MATCH: .*\n")
                      : "C-BYTES: " + QByteArray::number(raw.size()) + "\n");
        } else if (const QByteArray command = imapCommandName(line);
                   command == "LOGIN" || command == "AUTHENTICATE") {
            _secretTag = line.left(line.indexOf(' '));
            write("C-PREFIX: " + _secretTag + ' ' + command + "\n");
        } else {
            writeLine("C", raw, line);
        }
        // With "{0}" nothing is left to skip, so sent() goes straight back to reading lines and no
        // C-BYTES entry is written.
        if (literal >= 0) {
            _literalLeft = literal;
            _literalAnnounced = false; // written once its bytes are on their way
        }
        return;
    }
    // Set by a 334 reply: this line answers a challenge and may hold a password, so none of it is
    // logged.
    if (_answering) {
        _answering = false;
        write("C-MATCH: .*\n");
        return;
    }
    const QByteArray upper = line.toUpper();
    if (upper.startsWith("AUTH ")) {
        // Only the mechanism is kept. An initial response after it is cut off; without one, end is
        // -1 and mid() takes the rest of the line.
        qsizetype end = line.indexOf(' ', 5);
        write("C-PREFIX: AUTH " + line.mid(5, end < 0 ? -1 : end - 5) + "\n");
        _authNext = true;
        return;
    }
    _dataNext = upper == "DATA";
    writeLine("C", raw, line);
}

// Printable lines ended by CRLF are written as they are. Otherwise a client line leaves only its
// length, line break included, while a server line is written in full with escapes.
void ProtocolLog::writeLine(const char* side, const QByteArray& raw, const QByteArray& line) {
    const bool client = side[0] == 'C';
    if (raw.endsWith("\r\n") && printable(line))
        write(QByteArray(side) + ':' + (line.isEmpty() ? QByteArray() : ' ' + line) + '\n');
    else if (client)
        write("C-BYTES: " + QByteArray::number(raw.size()) + "\n");
    else
        write("S-RAW: " + escapeBytes(raw) + "\n");
}

void ProtocolLog::received(QByteArrayView bytes) {
    _in.append(bytes.data(), bytes.size());
    while (const std::optional<QByteArray> line = takeLine(_in))
        serverLine(*line);
}

void ProtocolLog::serverLine(const QByteArray& raw) {
    const QByteArray line = withoutLineEnd(raw);
    writeLine("S", raw, line);
    if (_protocol == Protocol::Imap) {
        // The added space keeps tag "a1" from matching a reply to "a10". Until this line arrives,
        // client lines stay hidden.
        if (!_secretTag.isEmpty() && line.startsWith(_secretTag + ' '))
            _secretTag.clear(); // the credential-carrying command is answered
        return;
    }
    // The last line of a reply has a space (or nothing) after its code.
    const bool last = line.size() < 4 || line[3] != '-';
    if (!last)
        return;
    const QByteArray code = line.left(3);
    // Only a 354 switches to message data; after a refusal the client's next bytes are commands
    // again.
    if (_dataNext) {
        _dataNext = false;
        _inData = code == "354";
    }
    if (_authNext) {
        // _authNext stays set after a 334, so a mechanism with several challenges has each answer
        // hidden; any other final code ends the exchange.
        _answering = code == "334";
        _authNext = _answering;
    }
}

void ProtocolLog::ended() {
    // An unfinished server line is still worth logging, but unfinished client bytes are dropped
    // without a trace, as they may be part of a credential.
    if (!_in.isEmpty())
        write("S-RAW: " + escapeBytes(_in) + "\n");
    _in.clear();
    _out.clear();
    write("# the connection ended\n");
}

} // namespace vostel::wire
