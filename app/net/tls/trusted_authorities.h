#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace vostel::tls {

// The CA certificates in a PEM file. Empty when the path is empty, is not a regular file, cannot
// be read, is larger than any CA bundle would be, or holds no certificate.
QList<QSslCertificate> readAuthorityFile(const QString& path);

// TLS settings for every connection the application makes: the peer's certificate is always
// verified, TLS 1.2 or later, trusting the system store plus the certificates of `extraCaFile`
// when it holds any. The build's own file is read once per process; any other path on each call.
QSslConfiguration clientConfiguration(const QString& extraCaFile = QStringLiteral(VOSTEL_EXTRA_CA_FILE));

} // namespace vostel::tls
