#include "app/net/tls/trusted_authorities.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

using namespace vostel::tls;

namespace {

// A self-signed CA that signs nothing; only its presence in the trusted list matters here.
constexpr char extraCaPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBpjCCAUugAwIBAgIUJ3rJpvzdDyray7x6oEMijKk+AIMwCgYIKoZIzj0EAwIw
HzEdMBsGA1UEAwwUVm9zdGVsIFRlc3QgRXh0cmEgQ0EwIBcNMjYxMjE4MTQyMzQ1
WhgPMjEyNjExMjQxNDIzNDVaMB8xHTAbBgNVBAMMFFZvc3RlbCBUZXN0IEV4dHJh
IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAELFmBVuMkm0CtSe6MZ5j2nppB
wqxwf50RTMx9Zl0FAQe8yVWCPRYTex4m73pkps1+HnGbl/OeQlImwpQleBN136Nj
MGEwHQYDVR0OBBYEFKd2BY1o2bYTCtQ1ryCWg9Zx4iK6MB8GA1UdIwQYMBaAFKd2
BY1o2bYTCtQ1ryCWg9Zx4iK6MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQD
AgEGMAoGCCqGSM49BAMCA0kAMEYCIQDd7OgV0qHZVtgaPc7AZ6VtYBrdYbyPeZU9
SP6wwrMUaQIhAI4TVPyq9VIKB92JMQ2B03RaC6b4b1kwHqwNGtUS1zFP
-----END CERTIFICATE-----
)";

QSslCertificate extraCa() {
    return QSslCertificate(QByteArray(extraCaPem), QSsl::Pem);
}

enum class Entry { unset, missing, file, directory, pipe };

struct Case {
    const char* name;
    Entry entry;
    QByteArray content;
    bool trustsExtra;
};

// Makes the entry under test in `dir` and returns its path ("" for an empty setting).
QString makeEntry(const QTemporaryDir& dir, const Case& c) {
    const QString path = dir.filePath(QStringLiteral("ca.pem"));
    switch (c.entry) {
    case Entry::unset:
        return QString();
    case Entry::missing:
        return path;
    case Entry::file: {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(c.content) != c.content.size())
            ADD_FAILURE() << "could not write " << path.toStdString();
        return path;
    }
    case Entry::directory:
        if (!QDir(dir.path()).mkdir(QStringLiteral("ca.pem")))
            ADD_FAILURE() << "could not make a directory";
        return path;
    case Entry::pipe:
        // Nobody ever writes to it: opening it for reading would wait for ever.
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            ADD_FAILURE() << "could not make a pipe";
        return path;
    }
    return path;
}

} // namespace

TEST(TrustedAuthorities, SystemStorePlusTheExtraFileOnlyWhenItHoldsCertificates) {
    constexpr char garbage[] = "\x00\xff not a certificate \x01";
    const QByteArray oversized = QByteArray(extraCaPem) + QByteArray(1024 * 1024, '\n');
    const Case cases[] = {
        {"empty setting", Entry::unset, {}, false},
        {"file absent", Entry::missing, {}, false},
        {"valid PEM", Entry::file, QByteArray(extraCaPem), true},
        {"PEM after other text", Entry::file, "# sandbox CA\n" + QByteArray(extraCaPem), true},
        {"empty file", Entry::file, {}, false},
        {"garbage", Entry::file, QByteArray(garbage, sizeof garbage - 1), false},
        {"broken PEM block", Entry::file,
         "-----BEGIN CERTIFICATE-----\nAAAAnotbase64!!\n-----END CERTIFICATE-----\n", false},
        {"larger than any CA bundle", Entry::file, oversized, false},
        {"a directory", Entry::directory, {}, false},
        {"a pipe", Entry::pipe, {}, false},
    };
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    const QList<QSslCertificate> untouched = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = makeEntry(dir, c);

        const QSslConfiguration conf = clientConfiguration(path);
        EXPECT_EQ(conf.peerVerifyMode(), QSslSocket::VerifyPeer);
        EXPECT_EQ(conf.protocol(), QSsl::TlsV1_2OrLater);
        const QList<QSslCertificate> trusted = conf.caCertificates();
        EXPECT_EQ(trusted.contains(extraCa()), c.trustsExtra);
        if (c.trustsExtra) {
            // Naming CAs replaces the system store, so it must be there in full.
            EXPECT_EQ(trusted.size(), system.size() + 1);
            for (const QSslCertificate& s : system)
                ASSERT_TRUE(trusted.contains(s)) << s.subjectDisplayName().toStdString();
        } else {
            // Left as Qt sets it up: the system store, loaded when needed.
            EXPECT_TRUE(trusted == untouched)
                << trusted.size() << " CAs named instead of " << untouched.size();
        }
        EXPECT_EQ(readAuthorityFile(path).size(), c.trustsExtra ? 1 : 0);
    }
}
