#include "install/ZipExtractor.h"

#include "core/DataFolders.h"
#include "platform/process_lifetime.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace {

constexpr int StartTimeoutMs = 5000;
constexpr int ProgressIntervalMs = 2000;

const char *const CompletionMarker = "EXTRACT_DONE";

// argv: archive path, destination as passed, destination made absolute. Every entry is checked
// before anything is written; backslashes count as separators, as they do for the packages'
// Windows origin. Entries are written as plain files and folders only, never as links.
const char *const ScriptText = R"PY(import os, stat, sys, zipfile

class Refused(Exception):
    pass

def entry_target(root, name):
    relative = name.replace("\\", "/")
    target = os.path.abspath(os.path.join(root, relative))
    if relative.endswith("/") and not target.endswith(os.sep):
        target += os.sep
    return target

def check(root, name):
    if ".." in name or name.startswith("/") or name.startswith("\\\\") or ":" in name:
        raise Refused("Unsafe ZIP entry: " + name)
    if not entry_target(root, name).lower().startswith(root.lower()):
        raise Refused("ZIP entry escapes destination: " + name)

# The permission bits that a plain file's Unix mode records, at most rwxr-xr-x; an entry without
# one (an archive made on Windows) or of another type gets rw-r--r--.
def file_mode(entry):
    mode = entry.external_attr >> 16
    if stat.S_IFMT(mode) not in (0, stat.S_IFREG) or not mode & 0o777:
        return 0o644
    return mode & 0o755

def write_entry(archive, entry, target):
    if entry.is_dir() or target.endswith(os.sep):
        os.makedirs(target, exist_ok=True)
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    handle = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    os.fchmod(handle, file_mode(entry))
    with os.fdopen(handle, "wb") as output, archive.open(entry) as source:
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            output.write(chunk)

def main(archive_path, destination, destination_full):
    root = os.path.abspath(destination_full)
    if not root.endswith(os.sep):
        root += os.sep
    with zipfile.ZipFile(archive_path) as archive:
        entries = [entry for entry in archive.infolist()
                   if entry.filename and not entry.filename.isspace()]
        for entry in entries:
            check(root, entry.filename)
        os.makedirs(destination, exist_ok=True)
        for entry in entries:
            write_entry(archive, entry, entry_target(root, entry.filename))
    print("EXTRACT_DONE", flush=True)

try:
    main(sys.argv[1], sys.argv[2], sys.argv[3])
except Exception as error:
    text = str(error) if isinstance(error, Refused) else type(error).__name__ + ": " + str(error)
    sys.stderr.buffer.write((text + "\n").encode("utf-8", "replace"))
    sys.exit(1)
)PY";

QString interpreterPath()
{
    return UpdateCore::systemRootPath() + QStringLiteral("/bin/python3");
}

int countExtractedFiles(const QString &destDir)
{
    int count = 0;
    QDirIterator it(destDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

QString failureText(int exitCode, const QString &standardError)
{
    if (InstallSpaceUtils::looksLikeDiskSpaceError(standardError)) {
        return QStringLiteral("Windows needs more free space to prepare the files required for setup.\n\n"
                              "Please free up space on the system drive and try again.");
    }
    return QStringLiteral("ZIP extraction failed (exit code: %1).\n%2")
        .arg(exitCode)
        .arg(standardError.isEmpty() ? QStringLiteral("Make sure PowerShell is available on this system.")
                                     : standardError);
}

// What one run shares between its handlers; the extractor itself keeps nothing between runs.
struct ExtractionRun {
    QPointer<QProcess> process;
    QPointer<QTimer> timer;
    QByteArray standardError;
};

void stopTimer(ExtractionRun &run)
{
    if (run.timer) {
        run.timer->stop();
        run.timer->deleteLater();
    }
}

} // namespace

ZipExtractor::ZipExtractor(QObject *parent) : QObject(parent) {}

ZipExtractor::~ZipExtractor()
{
    // QObject's destructor deletes the process only after this part of the object is gone, and
    // the process reports the end of the interpreter it stops there.
    for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly))
        process->disconnect();
}

void ZipExtractor::extract(const QString &zipPath, const QString &destDir)
{
    QDir().mkpath(destDir);
    Q_EMIT extractingFile(QStringLiteral("Extracting archive..."));
    Q_EMIT progress(10);

    auto run = std::make_shared<ExtractionRun>();
    auto *process = new QProcess(this);
    run->process = process;

    connect(process, &QProcess::readyReadStandardOutput, process, [this, process] {
        const QString text = QString::fromUtf8(process->readAllStandardOutput());
        qDebug() << "PowerShell stdout:" << text;
        if (text.contains(QLatin1String(CompletionMarker))) {
            Q_EMIT progress(90);
            Q_EMIT extractingFile(QStringLiteral("Finalizing..."));
        }
    }, Qt::DirectConnection);
    connect(process, &QProcess::readyReadStandardError, process, [process, run] {
        const QByteArray piece = process->readAllStandardError();
        qDebug() << "PowerShell stderr:" << QString::fromUtf8(piece);
        run->standardError += piece;
    }, Qt::DirectConnection);
    connect(process, &QProcess::finished, process, [this, process, run](int exitCode, QProcess::ExitStatus exitStatus) {
        process->deleteLater();
        stopTimer(*run);
        if (exitStatus == QProcess::NormalExit && exitCode == 0) {
            Q_EMIT progress(100);
            Q_EMIT extractingFile(QStringLiteral("Extraction complete."));
            Q_EMIT finished();
            return;
        }
        Q_EMIT errorOccurred(failureText(exitCode, QString::fromUtf8(run->standardError)));
    }, Qt::DirectConnection);

    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Isolated mode: no environment variables, user site folder or current folder reach the
    // interpreter; the paths are arguments, never part of the script text.
    process->setProgram(interpreterPath());
    process->setArguments({QStringLiteral("-I"), QStringLiteral("-c"), ZipExtraction::extractionScript(), zipPath,
                           destDir, QDir(destDir).absolutePath()});
    // The extraction never outlives Halcyra: a killed Halcyra must not leave it writing on.
#ifdef Q_OS_UNIX
    const long parentId = static_cast<long>(QCoreApplication::applicationPid());
    process->setChildProcessModifier([parentId] { platform::endWithParent(parentId); });
#endif
    process->start();

    if (!process->waitForStarted(StartTimeoutMs)) {
        process->deleteLater();
        Q_EMIT errorOccurred(QStringLiteral("Failed to start PowerShell.\nMake sure PowerShell is available on this system."));
        return;
    }
    if (!platform::bindChildToThisProcess(static_cast<long>(process->processId())))
        qWarning() << "PowerShell could not be tied to this process";
    qDebug() << "PowerShell started, PID:" << process->processId();
    qDebug() << "Extracting:" << zipPath << "->" << destDir;

    auto *timer = new QTimer(this);
    run->timer = timer;
    connect(timer, &QTimer::timeout, timer, [this, timer, run, destDir] {
        if (!run->process || run->process->state() != QProcess::Running) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        const int fileCount = countExtractedFiles(destDir);
        Q_EMIT progress(ZipExtraction::progressForFileCount(fileCount));
        Q_EMIT extractingFile(QStringLiteral("Extracting files... (%1 files)").arg(fileCount));
    }, Qt::DirectConnection);
    timer->start(ProgressIntervalMs);
}

namespace ZipExtraction {

int progressForFileCount(int fileCount)
{
    return qMin(10 + fileCount / 5, 90);
}

QString extractionScript()
{
    return QString::fromUtf8(ScriptText);
}

} // namespace ZipExtraction

namespace InstallSpaceUtils {

bool looksLikeDiskSpaceError(const QString &text)
{
    static const char *const Phrases[] = {
        "disk full", "not enough space", "no space left on device", "insufficient disk space",
        "space on the disk", "0x80070070", "error 112",
    };
    const QString lower = text.toLower();
    for (const char *phrase : Phrases) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

} // namespace InstallSpaceUtils
