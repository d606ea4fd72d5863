// One package download in a process of its own, so that its memory is measured alone:
//
//   download_probe URL SIZE SHA256
//
// Downloads and verifies the package into the cache folder under $ProgramData, then prints
//   result ok            (or "result failed: <error text>", exit code 1)
//   download_ms N        from the call to "download finished"
//   verify_ms N          from "download finished" to the end of the call (size and hash checks)
//   vmhwm_kib N          the process's peak resident memory (VmHWM)

#include "service/PackageDownloader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

namespace {

qint64 peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        out << "usage: download_probe URL SIZE SHA256\n";
        return 2;
    }

    AppManifest manifest;
    manifest.appName = QStringLiteral("Kelvane");
    manifest.version = QStringLiteral("9.9.9");
    manifest.zipUrl = arguments.at(1);
    manifest.zipSize = arguments.at(2).toLongLong();
    manifest.zipSha256 = arguments.at(3);
    manifest.mainExe = QStringLiteral("Kelvane.exe");
    manifest.installerSha256 = manifest.zipSha256;
    manifest.mainExeSha256 = manifest.zipSha256;

    UpdateCore::PackageDownloader downloader;
    QElapsedTimer clock;
    qint64 downloadMs = -1;
    QObject::connect(&downloader, &UpdateCore::PackageDownloader::statusMessage, [&](const QString &message) {
        if (message == QLatin1String("download finished"))
            downloadMs = clock.elapsed();
    });

    QString packagePath;
    QString error;
    clock.start();
    const bool downloaded = downloader.download(manifest, &packagePath, &error);
    const qint64 totalMs = clock.elapsed();

    out << (downloaded ? QStringLiteral("result ok") : QStringLiteral("result failed: ") + error) << '\n'
        << "download_ms " << downloadMs << '\n'
        << "verify_ms " << (downloadMs < 0 ? -1 : totalMs - downloadMs) << '\n'
        << "vmhwm_kib " << peakResidentKib() << '\n';
    return downloaded ? 0 : 1;
}
