#include "trusted_authorities.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslSocket>
#include <QUrl>

namespace vostel::tls {

namespace {

// A CA bundle is a few kilobytes; a file past this is not one, and a cut-off read would trust
// only part of it.
constexpr qint64 maxAuthorityFileBytes = 1024 * 1024;

// The system store plus the file's certificates, or nothing when the file adds none.
QList<QSslCertificate> authoritiesWith(const QString& extraCaFile) {
    const QList<QSslCertificate> extra = readAuthorityFile(extraCaFile);
    if (extra.isEmpty())
        return {};
    return QSslConfiguration::systemCaCertificates() + extra;
}

QSslConfiguration configured(const QList<QSslCertificate>& authorities) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    // Setting CAs stops Qt loading system roots on demand (how Windows supplies roots it has not
    // stored yet), so the list is set only when there is something to add.
    if (!authorities.isEmpty())
        conf.setCaCertificates(authorities);
    return conf;
}

} // namespace

QList<QSslCertificate> readAuthorityFile(const QString& path) {
    // Only a regular file: opening a pipe or a device could block or never end.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.read(maxAuthorityFileBytes + 1);
    if (pem.size() > maxAuthorityFileBytes)
        return {};
    return QSslCertificate::fromData(pem, QSsl::Pem);
}

QSslConfiguration clientConfiguration(const QString& extraCaFile) {
    static const QString buildFile = QStringLiteral(VOSTEL_EXTRA_CA_FILE);
    if (extraCaFile == buildFile) {
        // The build's file is fixed for the life of the process (per run in the sandbox).
        static const QList<QSslCertificate> authorities = authoritiesWith(buildFile);
        return configured(authorities);
    }
    return configured(authoritiesWith(extraCaFile));
}

bool alternativeNamesMatch(const QSslCertificate& certificate, const QString& host) {
    if (certificate.isNull() || host.isEmpty())
        return false;
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> names = certificate.subjectAlternativeNames();
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QString& ip : names.values(QSsl::IpAddressEntry))
            if (QHostAddress(ip) == address)
                return true;
        return false;
    }
    // Compared in their ASCII forms, lower case, without a final dot.
    const auto ascii = [](const QString& name) {
        QString out = QString::fromLatin1(QUrl::toAce(name)).toLower();
        if (out.endsWith(u'.'))
            out.chop(1);
        return out;
    };
    const QString wanted = ascii(host);
    if (wanted.isEmpty())
        return false;
    for (const QString& entry : names.values(QSsl::DnsEntry)) {
        const QString name = entry.toLower();
        if (name == wanted)
            return true;
        // "*.example.com" stands for one whole label, never for a public suffix or an IDN label.
        if (name.startsWith(QLatin1String("*.")) && name.count(u'.') >= 2 && !name.mid(2).contains(u'*')) {
            const qsizetype dot = wanted.indexOf(u'.');
            if (dot > 0 && !wanted.startsWith(QLatin1String("xn--")) && wanted.mid(dot + 1) == name.mid(2))
                return true;
        }
    }
    return false;
}

} // namespace vostel::tls
