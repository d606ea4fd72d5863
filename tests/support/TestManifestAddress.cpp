/*
 * Keeps one scrambled address for the whole process behind a mutex, so that a test can set it
 * while another thread reads it through ManifestAddress::scrambledText().
 */
#include "support/TestManifestAddress.h"

#include "service/ManifestAddress.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex addressMutex;
QByteArray scrambledAddress;

} // namespace

void TestManifestAddress::set(const QUrl &address)
{
    const QByteArray scrambled = ManifestAddress::scramble(address.toString(), ManifestAddress::scrambleKey());
    QMutexLocker locker(&addressMutex);
    scrambledAddress = scrambled;
}

QByteArray ManifestAddress::scrambledText()
{
    QMutexLocker locker(&addressMutex);
    return scrambledAddress;
}
