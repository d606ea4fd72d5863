#pragma once

#include <QByteArray>

class QIODevice;

namespace FileSha256 {

// Streams an open device into a SHA-256 digest, 65536 bytes at a time, so memory use does not grow
// with the file. Gives false when a read fails before the device reports its end; a failed read
// is not repeated.
bool digestOf(QIODevice &device, QByteArray &digest);

} // namespace FileSha256
