#pragma once

#include <QString>

// Where the two programs find each other: the folder of their executables, their file names and
// the notifier pipe of a session.
namespace UpdateCore {

// The folder of the service and notifier executables when the installation state names none:
// CommonProgramFiles (else ProgramFiles) + "/Orvessa/Kelvane/UpdaterQuistor". Neither created nor
// tested.
QString quistorBinariesRootPath();

// "\\.\pipe\Kelvane.Minstrove.<session>": the notifier pipe of one session.
QString notifierPipeName(quint32 sessionId);

// The file name of one of the system's own executables ("Halcyra", "Minstrove") on this platform.
QString programExecutableName(const QString &baseName);

} // namespace UpdateCore
