#pragma once

#include <QString>
#include <QStringList>

class QProcess;

// What the platforms' extraction programs do not share: ZipExtractor_posix.cpp and
// ZipExtractor_win.cpp each hold one program, its script and its arguments.
namespace ZipExtraction {

QString programPath();
QStringList programArguments(const QString &zipPath, const QString &destDir);
// Settings of the process that the platform needs before the start.
void prepareProcess(QProcess *process);

} // namespace ZipExtraction
