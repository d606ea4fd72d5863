/*
 * Runs the openssl command in a temporary folder to make a self-signed authority and a server
 * certificate signed by it, then keeps the results in memory as Qt objects. The constructor does
 * all of this, once per process through shared(), and stops at the first failure with a text in
 * m_errorText. A non-empty text means that the certificates and the key may be null, so check
 * isValid() before using them.
 */
#include "support/TestCertificateAuthority.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs openssl in folder; returns an error text, empty on success.
QString runOpenssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // False both when openssl could not be started and when a minute was not enough; errorString()
    // tells the two apart.
    if (!process.waitForFinished(60000))
        return QStringLiteral("openssl did not run: %1").arg(process.errorString());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2")
            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
    return {};
}

// Both key pairs use these options. With -nodes the private keys are written unencrypted, so
// openssl does not stop to ask for a passphrase and QSslKey reads them without one.
const QStringList EcKeyOptions = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                           QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

} // namespace

const TestCertificateAuthority &TestCertificateAuthority::shared()
{
    // Built on the first call. Initialisation of a local static is thread-safe, so the test thread
    // and a server thread may both call this.
    static const TestCertificateAuthority Authority;
    return Authority;
}

TestCertificateAuthority::TestCertificateAuthority()
{
    // Removed with its content when the constructor returns, so everything needed later has to be
    // read into the members before that.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        m_errorText = QStringLiteral("no temporary folder for the test certificates");
        return;
    }
    const QString dir = folder.path();
    QFile extensions(folder.filePath(QStringLiteral("server.ext")));
    // A client compares the host of its URL with subjectAltName. An address needs an IP entry and
    // a name a DNS entry, hence both.
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
               < 0) {
        m_errorText = QStringLiteral("cannot write the server certificate extensions");
        return;
    }
    // Flushes the text to disk before another process reads the file.
    extensions.close();

    // The order matters: the first step makes ca.key and ca.pem, the second server.key and
    // server.csr, and the third signs the request with the files of both.
    const QList<QStringList> steps = {
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EcKeyOptions
            + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                          QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("7"),
                          QStringLiteral("-subj"), QStringLiteral("/CN=Kelvane Test CA"),
                          QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                          QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
        QStringList{QStringLiteral("req")} + EcKeyOptions
            + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                          QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
        QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("7"),
                    QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                    QStringLiteral("server.pem")},
    };
    for (const QStringList &step : steps) {
        m_errorText = runOpenssl(dir, step);
        if (!m_errorText.isEmpty())
            return;
    }

    m_caCertificate = QSslCertificate(readFile(folder.filePath(QStringLiteral("ca.pem"))), QSsl::Pem);
    m_serverCertificate = QSslCertificate(readFile(folder.filePath(QStringLiteral("server.pem"))), QSsl::Pem);
    // The algorithm has to match the kind of key that EcKeyOptions asks for.
    m_serverKey = QSslKey(readFile(folder.filePath(QStringLiteral("server.key"))), QSsl::Ec, QSsl::Pem);
    if (m_caCertificate.isNull() || m_serverCertificate.isNull() || m_serverKey.isNull())
        m_errorText = QStringLiteral("openssl made certificates that Qt cannot read");
}

void TestCertificateAuthority::trustInDefaultConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Keeps repeated calls from adding the same authority again.
    if (configuration.caCertificates().contains(m_caCertificate))
        return;
    configuration.addCaCertificate(m_caCertificate);
    // defaultConfiguration() returned a copy, so the addition counts only once it is set back.
    QSslConfiguration::setDefaultConfiguration(configuration);
}
