/*
 * Runs an external interpreter on a ZIP archive and turns its output, its exit and a periodic file
 * count into progress and outcome signals. extract starts the process and returns; from then on
 * the handlers depend on the calling thread's event loop. The handlers of one call share an
 * ExtractionRun through a shared pointer in their closures. Once the process has started, its exit
 * status and code alone decide the outcome; the marker on standard output only moves the progress.
 */
#include "install/ZipExtractor.h"
#include "install/ZipExtractor_p.h"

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

// Walks the whole tree on each call, so a progress tick costs more as more files appear. Folders
// are not counted.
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
    // A full disk gets a text of its own, without the exit code and the raw error output that the
    // general text carries.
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
    // Process and timer go through deleteLater while closures can still hold the run, so these
    // pointers turn null instead of dangling.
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
        // 90 is also the ceiling of the file-count estimate, so the marker never moves the display
        // backwards.
        if (text.contains(QLatin1String(CompletionMarker))) {
            Q_EMIT progress(90);
            Q_EMIT extractingFile(QStringLiteral("Finalizing..."));
        }
    }, Qt::DirectConnection);
    connect(process, &QProcess::readyReadStandardError, process, [process, run] {
        const QByteArray piece = process->readAllStandardError();
        qDebug() << "PowerShell stderr:" << QString::fromUtf8(piece);
        // The pieces are kept as bytes and decoded once at the end, so a UTF-8 character split
        // between two reads stays whole.
        run->standardError += piece;
    }, Qt::DirectConnection);
    connect(process, &QProcess::finished, process, [this, process, run](int exitCode, QProcess::ExitStatus exitStatus) {
        // Deferred, because this handler runs inside a signal of the very process it disposes of.
        process->deleteLater();
        stopTimer(*run);
        // The exit code means something only after a normal exit, so a crashed interpreter counts
        // as a failure whatever code it shows.
        if (exitStatus == QProcess::NormalExit && exitCode == 0) {
            Q_EMIT progress(100);
            Q_EMIT extractingFile(QStringLiteral("Extraction complete."));
            Q_EMIT finished();
            return;
        }
        Q_EMIT errorOccurred(failureText(exitCode, QString::fromUtf8(run->standardError)));
    }, Qt::DirectConnection);

    // Keeps the marker and the error text apart; failureText searches and shows standard error
    // only.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setProgram(ZipExtraction::programPath());
    process->setArguments(ZipExtraction::programArguments(zipPath, destDir));
    ZipExtraction::prepareProcess(process);
    // The extraction never outlives Halcyra: a killed Halcyra must not leave it writing on.
#ifdef Q_OS_UNIX
    const long parentId = static_cast<long>(QCoreApplication::applicationPid());
    // Runs in the child between fork and exec, so the parent's id is taken beforehand and captured
    // by value.
    process->setChildProcessModifier([parentId] { platform::endWithParent(parentId); });
#endif
    process->start();

    // Blocks for up to five seconds. A failed start brings no finished signal, so the error is
    // emitted here, before extract returns.
    if (!process->waitForStarted(StartTimeoutMs)) {
        process->deleteLater();
        Q_EMIT errorOccurred(QStringLiteral("Failed to start PowerShell.\nMake sure PowerShell is available on this system."));
        return;
    }
    // Needs the id of the started process, hence its place after the start. A failure is only
    // logged and the extraction goes on.
    if (!platform::bindChildToThisProcess(static_cast<long>(process->processId())))
        qWarning() << "PowerShell could not be tied to this process";
    qDebug() << "PowerShell started, PID:" << process->processId();
    qDebug() << "Extracting:" << zipPath << "->" << destDir;

    auto *timer = new QTimer(this);
    run->timer = timer;
    connect(timer, &QTimer::timeout, timer, [this, timer, run, destDir] {
        // Covers a process whose end was handled before the timer existed: stopTimer found nothing
        // to stop then, so the first tick removes the timer.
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
    // Integer division adds one percent per five files: 4 files give 10, 37 give 17, and from 400
    // on it stays at 90. 100 is left to the finished handler.
    return qMin(10 + fileCount / 5, 90);
}

} // namespace ZipExtraction

namespace InstallSpaceUtils {

bool looksLikeDiskSpaceError(const QString &text)
{
    // Entries must be in lower case, because they are searched in the lowered text: "Not enough
    // space" matches the second one.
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
