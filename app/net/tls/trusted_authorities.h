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

// Whether the certificate names `host` in its subject alternative names (RFC 6125): a DNS entry
// equal to the host, or a wildcard standing for its whole leftmost label, or an IP entry for an
// address. The common name is never used: Qt falls back to it when a certificate has no DNS
// names, so every client checks this once the handshake is done, before it sends anything.
bool alternativeNamesMatch(const QSslCertificate& certificate, const QString& host);

} // namespace vostel::tls
