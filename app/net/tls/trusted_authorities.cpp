#include "trusted_authorities.h"

#include <QFile>
#include <QFileInfo>
#include <QSslSocket>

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

} // namespace vostel::tls
