#include "support/TestApplication.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr qint64 PackageBytes = 256LL * 1024 * 1024;
constexpr qint64 PeakLimitKib = 64 * 1024;

// Writes a package of pseudo-random bytes block by block and gives its SHA-256, so that this
// process never holds it whole either.
QString writePackage(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint32 state = 0x9E3779B9u;
    for (qint64 written = 0; written < size; written += block.size()) {
        for (char &byte : block) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        hash.addData(block);
        if (file.write(block) != block.size())
            return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The server serves the file with sendfile, far faster than a download can write it away, so
// that a download which let Qt read ahead without bound would pile the package up in memory.
class PackageDownloadMemory : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
    }

    // The port the server listens on; 0 when it did not start.
    quint16 startServer(const QString &packagePath)
    {
        server.start(QStringLiteral(PACKAGE_FILE_SERVER_PATH), {packagePath});
        if (!server.waitForStarted(5000) || !server.waitForReadyRead(5000))
            return 0;
        const QByteArray line = server.readLine().trimmed();
        return line.startsWith("port ") ? line.mid(5).toUShort() : 0;
    }

    QTemporaryDir folder;
    TestApplication application;
    QProcess server;
};

TEST_F(PackageDownloadMemory, PeakResidentMemoryStaysFarBelowThePackageSize)
{
    const QString packagePath = folder.filePath(QStringLiteral("package.zip"));
    const QString sha256 = writePackage(packagePath, PackageBytes);
    ASSERT_FALSE(sha256.isEmpty());
    const quint16 port = startServer(packagePath);
    ASSERT_NE(port, 0) << server.readAllStandardError().toStdString();

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ProgramData"), folder.filePath(QStringLiteral("ProgramData")));
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(DOWNLOAD_PROBE_PATH),
                {QStringLiteral("http://127.0.0.1:%1/kelvane.zip").arg(port), QString::number(PackageBytes), sha256});
    ASSERT_TRUE(probe.waitForFinished(240000)) << "the probe did not end";
    const QString report = QString::fromUtf8(probe.readAllStandardOutput());
    const QStringList lines = report.split(QLatin1Char('\n'));

    ASSERT_EQ(lines.value(0), QStringLiteral("result ok")) << report.toStdString();
    const QStringList peak = lines.filter(QStringLiteral("vmhwm_kib "));
    ASSERT_EQ(peak.size(), 1) << report.toStdString();
    const qint64 peakKib = peak.first().mid(10).toLongLong();
    EXPECT_GT(peakKib, 0);
    EXPECT_LT(peakKib, PeakLimitKib) << "peak resident memory in KiB for a " << PackageBytes / (1024 * 1024)
                                     << " MiB package";
}

} // namespace
