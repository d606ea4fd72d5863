#include "core/FileSha256.h"

#include <QCryptographicHash>
#include <QIODevice>

namespace FileSha256 {

namespace {
constexpr qint64 ChunkBytes = 65536;
}

bool digestOf(QIODevice &device, QByteArray &digest)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(ChunkBytes, Qt::Uninitialized);
    while (!device.atEnd()) {
        const qint64 read = device.read(chunk.data(), ChunkBytes);
        // Nothing read short of the end is a failure too: reading again would loop forever.
        if (read <= 0)
            return false;
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    digest = hash.result();
    return true;
}

} // namespace FileSha256
