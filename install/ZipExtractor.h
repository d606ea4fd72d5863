#pragma once

#include <QObject>
#include <QString>

// Extracts one ZIP archive into a folder in a separate interpreter process, which first refuses
// every entry name that could leave the folder. Progress is an estimate from the files that have
// appeared; the outcome arrives through the calling thread's event loop.
class ZipExtractor : public QObject
{
    Q_OBJECT

public:
    explicit ZipExtractor(QObject *parent = nullptr);
    // An interpreter that still runs is stopped along with its process object, without reporting
    // its end to the extractor that is going away.
    ~ZipExtractor() override;

    // Returns once the interpreter runs or has failed to start (then errorOccurred has already
    // been emitted). Emits extractingFile("Extracting archive...") and progress(10) first.
    void extract(const QString &zipPath, const QString &destDir);

Q_SIGNALS:
    void progress(int percent);
    void extractingFile(const QString &filename);
    void finished();
    void errorOccurred(const QString &errorMessage);
};

namespace ZipExtraction {

// The progress shown while n files have appeared: 10 + n / 5, at most 90.
int progressForFileCount(int fileCount);

// The interpreter's entry checks and extraction: on Linux run with the paths as its arguments, on
// Windows a template whose %1, %2 and %3 take the archive, the destination and its absolute form.
QString extractionScript();

} // namespace ZipExtraction

namespace InstallSpaceUtils {

// True when an error text says that a disk ran out of space.
bool looksLikeDiskSpaceError(const QString &text);

} // namespace InstallSpaceUtils
