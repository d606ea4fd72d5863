#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command when first asked for in a process. Nothing is written outside a temporary folder
// and nothing touches the machine's trust store.
class TestCertificateAuthority
{
public:
    static const TestCertificateAuthority &shared();

    bool isValid() const { return m_errorText.isEmpty(); }
    QString errorText() const { return m_errorText; }

    QSslCertificate caCertificate() const { return m_caCertificate; }
    QSslCertificate serverCertificate() const { return m_serverCertificate; }
    QSslKey serverKey() const { return m_serverKey; }

    // Adds the authority to Qt's default TLS configuration of this process (Qt 6.4 ignores
    // SSL_CERT_FILE), so that code which sets no TLS configuration of its own trusts the server.
    void trustInDefaultConfiguration() const;

private:
    TestCertificateAuthority();

    QString m_errorText;
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
};
