/*
 * Runs one extraction to its end inside a test and returns what the extractor signalled, so that
 * the order of signals can be compared as a list of strings. runExtraction() connects the four
 * signals to one log, starts the extractor and spins a local event loop until a finish or an error
 * arrives. filesUnder() gives the matching view of the disk, as sorted relative paths.
 */
#pragma once

#include "install/ZipExtractor.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

inline const QString StartFailure = QStringLiteral("Failed to start PowerShell.\nMake sure PowerShell is available on this system.");

// Every signal of one run, in order, as "progress 10", "file Extracting archive...", "finished"
// or "error <text>".
struct ExtractionLog {
    QStringList events;
    QStringList eventsBeforeReturn;

    bool finished() const { return events.contains(QStringLiteral("finished")); }
    QString error() const
    {
        for (const QString &event : events) {
            if (event.startsWith(QStringLiteral("error ")))
                return event.mid(6);
        }
        return {};
    }
};

inline ExtractionLog runExtraction(const QString &zipPath, const QString &destDir)
{
    ExtractionLog log;
    ZipExtractor extractor;
    QEventLoop loop;
    QObject::connect(&extractor, &ZipExtractor::progress, [&](int percent) { log.events << QStringLiteral("progress %1").arg(percent); });
    QObject::connect(&extractor, &ZipExtractor::extractingFile, [&](const QString &text) { log.events << QStringLiteral("file ") + text; });
    QObject::connect(&extractor, &ZipExtractor::finished, &loop, [&] { log.events << QStringLiteral("finished"); loop.quit(); });
    QObject::connect(&extractor, &ZipExtractor::errorOccurred, &loop, [&](const QString &text) { log.events << QStringLiteral("error ") + text; loop.quit(); });
    extractor.extract(zipPath, destDir);
    // Signals sent from inside extract() are kept apart here. If one of them has already ended the
    // run, the loop must not start: its quit() came before exec() and would have no effect, so the
    // wait would last until the timer fires.
    log.eventsBeforeReturn = log.events;
    if (!log.finished() && log.error().isEmpty()) {
        QTimer::singleShot(30000, &loop, &QEventLoop::quit); // guard against a hang only
        loop.exec();
    }
    return log;
}

inline QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}
