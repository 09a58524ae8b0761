/*
 * Checks which certificate authorities a TLS client configuration ends up trusting and which host
 * names a certificate is accepted for. The first test builds one file system entry per case, hands
 * its path to clientConfiguration and readAuthorityFile, and compares the outcome with the lists
 * Qt itself reports. The second parses two embedded certificates and runs a table of host names
 * through alternativeNamesMatch. No connection is opened, but the system store is read from the
 * machine, so expected sizes are relative to it and not fixed.
 */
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

// Parses the text again on each call. That is enough for the contains() check, because
// QSslCertificate compares by content and not by object.
QSslCertificate extraCa() {
    return QSslCertificate(QByteArray(extraCaPem), QSsl::Pem);
}

enum class Entry { unset, missing, file, directory, pipe };

// One way the setting can look. The content is written for Entry::file and ignored for the other
// kinds, and trustsExtra decides both the expected CA list and the expected count from
// readAuthorityFile.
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
        // The file object ends with this block, which flushes and closes the file before the
        // caller has it read back.
        QFile f(path);
        // A short write counts as a failure too. ADD_FAILURE is used because the ASSERT macros
        // return without a value and so do not fit a function that returns a path.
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
    // The first byte is a NUL, so the length has to be passed along: built from the bare pointer,
    // the array would end at once and repeat the empty file case. The -1 drops only the terminator
    // that the literal adds.
    constexpr char garbage[] = "\x00\xff not a certificate \x01";
    // A valid certificate followed by 1 MiB of line breaks. The PEM block alone would be accepted,
    // as the "valid PEM" case shows, so the size is the one reason to refuse this file.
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
        // Each case needs its own folder because all entries share the name ca.pem. A leftover
        // from the previous case would make mkdir or mkfifo fail and would give the "file absent"
        // case a file.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = makeEntry(dir, c);

        const QSslConfiguration conf = clientConfiguration(path);
        EXPECT_EQ(conf.peerVerifyMode(), QSslSocket::VerifyPeer);
        EXPECT_EQ(conf.protocol(), QSsl::TlsV1_2OrLater);
        const QList<QSslCertificate> trusted = conf.caCertificates();
        EXPECT_EQ(trusted.contains(extraCa()), c.trustsExtra);
        // With 140 system CAs the configuration must name 141. This relies on the extra CA not
        // being in the machine's own store.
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
        // Reads the same entry once more without the configuration around it. Refused entries give
        // an empty list, and for the pipe the call has to return at all, or the test would hang
        // here.
        EXPECT_EQ(readAuthorityFile(path).size(), c.trustsExtra ? 1 : 0);
    }
}

namespace {

// Subject alternative names mail.vostel.test, *.wild.test, xn--bcher-kva.test and 127.0.0.1; the
// common name cn-only-name.test.
constexpr char alternativeNamesPem[] = R"(-----BEGIN CERTIFICATE-----
MIIB0zCCAXmgAwIBAgIUAs3WelLsQysEs/oxBXlf7GsEiiwwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRY24tb25seS1uYW1lLnRlc3QwHhcNMjYxMjE5MDE1MDM4WhcN
MzYxMjE2MDE1MDM4WjAcMRowGAYDVQQDDBFjbi1vbmx5LW5hbWUudGVzdDBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABLESZgcy/8JH/hqmGv5Gg9ZIAFB5uxinxPyx
jjv/8HeW/SyEvKY4rmpYeO3e7bjkP9EdBCsWboGX/zE08Ne1hZCjgZgwgZUwHQYD
VR0OBBYEFJskIZR1Kb8G5ecp7ABDqKysUsQ8MB8GA1UdIwQYMBaAFJskIZR1Kb8G
5ecp7ABDqKysUsQ8MA8GA1UdEwEB/wQFMAMBAf8wQgYDVR0RBDswOYIQbWFpbC52
b3N0ZWwudGVzdIILKi53aWxkLnRlc3SCEnhuLS1iY2hlci1rdmEudGVzdIcEfwAA
ATAKBggqhkjOPQQDAgNIADBFAiEA4pc5zDN0OEbjoZtByu6QSuV3GRn7KnEdI8rP
zcXDDjcCIGbpexHUlrjywHVy6Otz8m/2ZloX+YxG3NKbDWzlDdbR
-----END CERTIFICATE-----
)";
// Only the common name mail.vostel.test, no alternative names.
constexpr char commonNameOnlyPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBijCCATGgAwIBAgIUbJXRIs9TGXEIeiAhODYFnag1TBUwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQbWFpbC52b3N0ZWwudGVzdDAeFw0yNjEyMTkwMTUwMzZaFw0z
NjEyMTYwMTUwMzZaMBsxGTAXBgNVBAMMEG1haWwudm9zdGVsLnRlc3QwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAASCTHXsuq1bwP8Kep2oi7ZL1yl228HARKhv4VK1
hAynpjZeKiuWpqjs9V77yBdDkhX9Gn2TlGGxBnTdBN7Yw/AIo1MwUTAdBgNVHQ4E
FgQUIXg4OSx2GQ+Db1vvSpNFuNBw7DEwHwYDVR0jBBgwFoAUIXg4OSx2GQ+Db1vv
SpNFuNBw7DEwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiA6BbDM
ixwCkfev4pzc2hHY3wcjw/JIqFHV6acz3ZqlcgIgLU0gS4gQ8FDXkf7Uc05WPU3S
FrhPvAu1sjgGqxTke88=
-----END CERTIFICATE-----
)";

// Text that does not parse gives a null certificate and no error, so callers have to check isNull
// themselves.
QSslCertificate pem(const char* text) {
    return QSslCertificate(QByteArray(text), QSsl::Pem);
}

} // namespace

TEST(TrustedAuthorities, OnlyAlternativeNamesNameTheHost) {
    const QSslCertificate named = pem(alternativeNamesPem);
    const QSslCertificate commonOnly = pem(commonNameOnlyPem);
    // Without these two checks a certificate that failed to parse would still satisfy the cases
    // that expect no match.
    ASSERT_FALSE(named.isNull());
    ASSERT_FALSE(commonOnly.isNull());
    struct Case {
        const char* host;
        bool matches;
    };
    // The name webmail.vostel.test ends in mail.vostel.test, so it catches a comparison by suffix,
    // while vostel.test catches one that accepts a parent domain. The trailing dot marks a fully
    // qualified name and must make no difference, and neither must letter case.
    const Case cases[] = {
        {"mail.vostel.test", true},
        {"MAIL.Vostel.Test", true},
        {"mail.vostel.test.", true},
        {"webmail.vostel.test", false},
        {"vostel.test", false},
        {"a.wild.test", true},
        {"wild.test", false},               // a wildcard needs a label of its own
        {"a.b.wild.test", false},           // and stands for one label only
        {"xn--bcher-kva.wild.test", false}, // never for an IDN label
        {"b\u00fccher.test", true},         // compared in ASCII form
        {"xn--bcher-kva.test", true},
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"cn-only-name.test", false}, // the common name never counts
        {"", false},
    };
    // Hosts are decoded as UTF-8 so that the ü in the table arrives as one character, ready for
    // conversion to its xn-- form.
    for (const Case& c : cases)
        EXPECT_EQ(alternativeNamesMatch(named, QString::fromUtf8(c.host)), c.matches) << c.host;
    // A certificate with only a common name names no host at all, not even its own common name.
    EXPECT_FALSE(alternativeNamesMatch(commonOnly, QStringLiteral("mail.vostel.test")));
    // A null certificate has to give a plain false.
    EXPECT_FALSE(alternativeNamesMatch(QSslCertificate(), QStringLiteral("mail.vostel.test")));
}
