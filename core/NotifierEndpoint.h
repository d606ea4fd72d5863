#pragma once

#include <QString>

#include <optional>
#include <string>

// Where the two programs find each other: the folder of their executables, their file names, the
// notifier pipe of a session, and how each end recognises the program at the other end.
namespace UpdateCore {

// The folder of the service and notifier executables when the installation state names none:
// CommonProgramFiles (else ProgramFiles) + "/Orvessa/Kelvane/UpdaterQuistor". Neither created nor
// tested.
QString quistorBinariesRootPath();

// "\\.\pipe\Kelvane.Minstrove.<session>": the notifier pipe of one session.
QString notifierPipeName(quint32 sessionId);

// The file name of one of the system's own executables ("Halcyra", "Minstrove") on this platform.
QString programExecutableName(const QString &baseName);

// The session of this process; none when it cannot be read or the process belongs to none.
std::optional<quint32> ownSessionId();

// Where the other program's executable must lie: the installation state's UpdaterHome, else the
// default binaries folder, joined with the program's file name and normalised.
QString expectedPeerExecutablePath(const QString &baseName);

// A peer process's image path as the Windows query reports it: normalised; empty when it is
// unknown or does not fit the query's buffer of 260 UTF-16 units, its NUL included.
QString peerImagePath(const std::optional<std::u16string> &image);

// Whether a peer's image path names the expected executable, by the file system's rule: letter
// case does not matter on Windows and does here. An empty expected path matches nothing.
bool isExpectedExecutable(const QString &expectedPath, const QString &imagePath);

} // namespace UpdateCore
