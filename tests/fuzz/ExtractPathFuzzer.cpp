// Archive entry names: the security manager's isSafeExtractPath, and the installer's extraction
// script on a one-entry archive. A name either check lets through must stay inside its folder (a
// link planted in isSafeExtractPath's folder must not carry it out), the script must refuse a name
// only with its own messages, and a name the script refuses as leaving the folder
// isSafeExtractPath refuses too.

#include "FuzzCheck.h"
#include "QtFuzzSupport.h"
#include "support/ZipArchiveBuilder.h"

#include "core/DataFolders.h"
#include "install/ZipExtractor.h"
#include "service/SecurityManager.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

struct Sandbox {
    QTemporaryDir root;
    QString linkedBase;   // holds the link "escape" to the folder beside it
    QString extractRoot;  // holds only the archive and the destination
    QString archive;
    QString destination;
    QProcess interpreter;
};

Sandbox *sandbox = nullptr;

void prepareLinkedBase()
{
    const QString outside = sandbox->root.filePath(QStringLiteral("outside"));
    sandbox->linkedBase = sandbox->root.filePath(QStringLiteral("linked"));
    FUZZ_CHECK(QDir().mkpath(outside) && QDir().mkpath(sandbox->linkedBase));
    FUZZ_CHECK(QFile::link(outside, sandbox->linkedBase + QStringLiteral("/escape")));
}

void startInterpreter()
{
    sandbox->extractRoot = sandbox->root.filePath(QStringLiteral("extract"));
    sandbox->archive = sandbox->extractRoot + QStringLiteral("/archive.zip");
    sandbox->destination = sandbox->extractRoot + QStringLiteral("/destination");
    FUZZ_CHECK(QDir().mkpath(sandbox->extractRoot));
    QProcess &process = sandbox->interpreter;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(UpdateCore::systemRootPath() + QStringLiteral("/bin/python3"),
                  {QStringLiteral("-I"), QStringLiteral(KELVANE_EXTRACTION_HARNESS), ZipExtraction::extractionScript(),
                   sandbox->archive, sandbox->destination});
    FUZZ_CHECK(process.waitForStarted(5000));
}

QString withForwardSlashes(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

void checkSafeExtractPath(const QString &entry, bool accepted)
{
    if (!accepted)
        return;
    const QString base = sandbox->linkedBase;
    const QString target = QDir::cleanPath(base + QLatin1Char('/') + withForwardSlashes(entry));
    FUZZ_CHECK(target == base || target.startsWith(base + QLatin1Char('/')));
    const QString link = base + QStringLiteral("/escape");
    FUZZ_CHECK(target != link && !target.startsWith(link + QLatin1Char('/')));
}

// The script's answer for an archive holding one entry of this name.
QByteArray extractOneEntry(const QByteArray &name)
{
    ZipArchiveBuilder archive;
    if (name.endsWith('/'))
        archive.addFolder(name);
    else
        archive.addFile(name, QByteArrayLiteral("content"));
    FUZZ_CHECK(archive.writeTo(sandbox->archive));
    QProcess &process = sandbox->interpreter;
    FUZZ_CHECK(process.write("run\n") == 4);
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(-1)) {
            std::fprintf(stderr, "extraction harness ended: %s\n", qPrintable(process.errorString()));
            std::abort();
        }
    }
    return process.readLine().trimmed();
}

// Whatever the script wrote lies in the destination.
void checkNothingOutsideDestination()
{
    const QStringList left = QDir(sandbox->extractRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : left)
        FUZZ_CHECK(name == QLatin1String("archive.zip") || name == QLatin1String("destination"));
    FUZZ_CHECK(QDir(sandbox->destination).removeRecursively());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    createFuzzApplication(argc, argv);
    sandbox = new Sandbox;
    FUZZ_CHECK(sandbox->root.isValid());
    prepareLinkedBase();
    startInterpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString entry = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const bool safe = Security::SecurityManager::isSafeExtractPath(entry, sandbox->linkedBase);
    checkSafeExtractPath(entry, safe);

    const QByteArray name = entry.toUtf8();
    if (name.size() > 0xFFFF) // more than a ZIP entry name can hold
        return 0;
    const QByteArray answer = extractOneEntry(name);
    checkNothingOutsideDestination();
    if (answer.startsWith("error ")) {
        std::fprintf(stderr, "extraction script: %s\n", answer.constData());
        FUZZ_CHECK(!"the script failed other than by refusing the name or in the file system");
    }
    FUZZ_CHECK(answer == "done" || answer == "refused Unsafe ZIP entry"
               || answer == "refused ZIP entry escapes destination" || answer.startsWith("failed "));
    if (answer == "refused Unsafe ZIP entry")
        FUZZ_CHECK(!safe);
    // The script's root carries a final separator, so the folder itself (".") counts as outside
    // there; isSafeExtractPath takes it as the folder.
    if (answer == "refused ZIP entry escapes destination")
        FUZZ_CHECK(!safe || QDir::cleanPath(withForwardSlashes(entry)) == QLatin1String("."));
    return 0;
}
